#pragma once
// The clipboard and synthetic keys on wlroots compositors (sway, Hyprland, river, labwc): a
// Wayland connection of the process's own (WAYLAND_DISPLAY), opened on first use and kept, so
// the clipboard stays served after a paste. The clipboard is wlr data-control, served from the
// GLib main loop (any kinds, for giving back a snapshot; the primary selection where the
// compositor has version 2); the paste chord comes from a virtual keyboard with a US keymap of
// our own, so it does not depend on the user's layout. Data-control does not say which client
// reads: a watch for the target's read counts the first read of our text by anyone.
#include "desktop/inject.h"

#include <memory>
#include <string>

namespace dorima {

// Null members where the compositor lacks the protocol (or no compositor answers). Both share
// one connection; every call returns the same objects.
struct WaylandInput {
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<SyntheticKeys> keys;
};
WaylandInput make_wayland_input();

// What the compositor offers, over a short connection of its own (for diagnostics).
struct WaylandGlobals {
    bool connected = false;
    bool virtual_keyboard = false; // zwp_virtual_keyboard_manager_v1
    bool data_control = false;     // zwlr_data_control_manager_v1
    bool layer_shell = false;      // zwlr_layer_shell_v1
    std::string error;             // why not connected
};
WaylandGlobals probe_wayland_globals();

} // namespace dorima
