#pragma once
// The X11 clipboard and synthetic keys: one connection of the process's own, opened on first
// use and kept for the life of the process (the clipboard must stay served after a paste).
#include "desktop/inject.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

namespace dorima {

enum class SessionType { X11, Wayland };

// The graphical session we run in, from XDG_SESSION_TYPE, or where that is unset or empty from
// whether WAYLAND_DISPLAY names a display. Null stands for an unset variable.
inline SessionType session_type(const char* xdg_session_type, const char* wayland_display) {
    std::string_view declared = xdg_session_type ? xdg_session_type : "";
    if (!declared.empty()) return declared == "wayland" ? SessionType::Wayland : SessionType::X11;
    return wayland_display && *wayland_display ? SessionType::Wayland : SessionType::X11;
}

struct X11InputPair {
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<SyntheticKeys> keys;
    // WM_CLASS instance and class of the window with the keyboard focus; nothing when no
    // window has it or the display cannot be opened.
    std::function<std::optional<std::vector<std::string>>()> focused_app;
    // For the space between two dictations (paste_join.h): the focused top-level window, and
    // the count of the user's own typing keys, clicks and changes of the active window.
    // Nothing in a Wayland session, where XWayland sees only its own windows and keys.
    std::function<std::optional<std::string>()> focused_target;
    std::function<std::optional<unsigned long>()> user_inputs;
};

// In a Wayland session XTest reaches only XWayland windows, so synthetic input counts as
// unavailable there and pasted texts stay on the clipboard.
X11InputPair make_x11_input(SessionType session);

} // namespace dorima
