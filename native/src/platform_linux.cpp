#include "platform.h"

namespace dorima {

Platform linux_platform() {
    Platform platform;
    platform.audio_host = make_portaudio_host();
    return platform;
}

} // namespace dorima
