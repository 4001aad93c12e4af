#include "platform.h"

#include "keystore.h"

namespace dorima {

Platform linux_platform() {
    Platform platform;
    platform.secrets = make_platform_secret_store();
    platform.audio_host = make_portaudio_host();
    return platform;
}

} // namespace dorima
