#include "runtime/platform.h"

#include "desktop/inject_linux.h"
#include "records/keystore.h"

#include <cstdlib>
#include <iostream>

namespace dorima {

Platform linux_platform() {
    Platform platform;
    platform.secrets = make_platform_secret_store();
    platform.audio_host = make_portaudio_host();
    const SessionType session = session_type(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"));
    if (session == SessionType::Wayland)
        std::cerr << "[perms] Wayland session: synthetic input reaches only X11 windows; texts stay on the clipboard\n";
    auto input = make_x11_input(session);
    platform.clipboard = input.clipboard;
    platform.keys = input.keys;
    return platform;
}

} // namespace dorima
