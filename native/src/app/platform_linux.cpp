#include "runtime/platform.h"

#include "app/lib.h"
#include "desktop/caret_atspi.h"
#include "desktop/inject_linux.h"
#include "desktop/portal_remote_desktop.h"
#include "desktop/portal_shortcuts.h"
#include "desktop/sway_ipc.h"
#include "desktop/wayland_input.h"
#include "records/keystore.h"

#include <shell/paths.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace dorima {

namespace {

// Wayland: the desktop's portal where it offers a service (GNOME, KDE Plasma), our own
// Wayland client where the compositor offers the protocol (data-control on wlroots and KDE
// Plasma, the virtual keyboard on wlroots), and XWayland's X11 clipboard as the last resort
// (GNOME hands it to native applications whichever window has the focus; KDE Plasma and sway
// only while an X11 window is active).
void choose_wayland_routes(Platform& platform, X11InputPair x11) {
    platform.wayland = true;
    const PortalOffer offer = probe_portal(std::chrono::milliseconds(800));
    WaylandInput own = make_wayland_input();

    platform.clipboard = own.clipboard ? own.clipboard : x11.clipboard;
    if (offer.remote_desktop) {
        auto keys = make_portal_keys(shell::user_data_dir(embedded_config().identifier) / "remote-desktop-token");
        platform.keys = keys;
        platform.ask_paste_permission = [keys](auto done) { keys->ask_permission(std::move(done)); };
    } else {
        platform.keys = own.keys ? own.keys : x11.keys;
    }
    if (offer.global_shortcuts) platform.desktop_shortcuts = make_portal_shortcuts();
    if (std::getenv("SWAYSOCK")) {
        platform.focused_output = []() -> std::optional<std::array<int, 4>> {
            auto outputs = sway_request(sway_get_outputs);
            auto rect = outputs ? focused_output(*outputs) : std::nullopt;
            if (!rect) return std::nullopt;
            return std::array{rect->x, rect->y, rect->width, rect->height};
        };
        // sway knows native windows too, where XWayland sees only its own.
        platform.focused_app = []() -> std::optional<std::vector<std::string>> {
            auto tree = sway_request(sway_get_tree);
            return tree ? focused_app_names(*tree) : std::nullopt;
        };
        platform.focused_target = []() -> std::optional<std::string> {
            auto tree = sway_request(sway_get_tree);
            auto id = tree ? focused_window_id(*tree) : std::nullopt;
            return id ? std::optional("sway:" + std::to_string(*id)) : std::nullopt;
        };
    }

    std::cerr << "[perms] Wayland session: hotkey through "
              << (offer.global_shortcuts ? "the desktop's shortcut portal" : "a compositor key binding")
              << ", paste keys through "
              << (offer.remote_desktop ? "the remote-desktop portal"
                  : own.keys           ? "a virtual keyboard"
                                       : "nothing (texts stay on the clipboard)")
              << ", clipboard through " << (own.clipboard ? "data-control" : "X11 (XWayland's, where the desktop hands it on)") << "\n";
}

} // namespace

Platform linux_platform() {
    Platform platform;
    platform.secrets = make_platform_secret_store();
    platform.audio_host = make_portaudio_host();
    const SessionType session = session_type(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"));
    auto input = make_x11_input(session);
    platform.clipboard = input.clipboard;
    platform.keys = input.keys;
    // XWayland's focus says nothing about native Wayland windows: there only a route of the
    // compositor's own can tell.
    if (session == SessionType::X11) {
        platform.focused_app = input.focused_app;
        platform.focused_target = input.focused_target;
        platform.user_inputs = input.user_inputs;
    }
    if (session == SessionType::Wayland) choose_wayland_routes(platform, input);
    platform.text_before_caret = make_caret_reader(std::chrono::milliseconds(150));
    return platform;
}

} // namespace dorima
