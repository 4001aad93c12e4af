/*
 * Fills the platform bundle; clipboard and keys come from one make_x11_input call, so they belong
 * to the same pair.
 */
#include "platform.h"

#include "inject_linux.h"
#include "keystore.h"

namespace dorima {

Platform linux_platform() {
    Platform platform;
    platform.secrets = make_platform_secret_store();
    platform.audio_host = make_portaudio_host();
    auto input = make_x11_input();
    platform.clipboard = input.clipboard;
    platform.keys = input.keys;
    return platform;
}

} // namespace dorima
