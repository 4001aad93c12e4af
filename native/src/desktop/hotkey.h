#pragma once
// The one global hotkey: registered at start-up from the stored combination and turned into
// "hotkey-pressed" broadcasts; the main window reads and changes it through its commands.
// Main thread only.
#include "runtime/app_state.h"

#include <shell/global_shortcut.h>
#include <shell/setup.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dorima {

struct Core;

// Start-up: the stored combination, or "F5" when it does not parse (silently, the file is
// left as it is); a registration failure fails start-up.
std::expected<void, std::string> register_startup_hotkey(shell::App& app, Core& core);

// Why `hotkey` cannot be the global hotkey, or none: a key that types or edits text, alone or
// with Shift only, would be taken from every application ("banana" typed as "bnn"). The text is
// the line the main window shows; its picker refuses the same keys.
std::optional<std::string> hotkey_refusal(const Hotkey& hotkey);

// On a Wayland session: binds `hotkey` through the desktop's shortcut service, whose answer
// (the trigger it chose, or the hint for a key binding by hand) comes later as a "hotkey-route"
// broadcast; without the service the route is a compositor key binding at once. Never fails:
// a desktop that refuses is no reason to stop.
void bind_desktop_hotkey(shell::App& app, Core& core, const Hotkey& hotkey);

// One line for the window: how to bind the key by hand to `dorima --toggle` on this desktop.
std::string binding_hint(std::string_view desktop, const Hotkey& hotkey);

shell::Json hotkey_route_json(const HotkeyRoute& route);

// The key that cancels a recording, taken only while one runs.
inline const Hotkey cancel_key{0, "Escape"};

// The global-shortcut facility's handler: each press of the dictation hotkey broadcasts
// "hotkey-pressed" and each release "hotkey-released" (the window decides what they mean, by
// its hold-to-talk setting); a press of the cancel key broadcasts "hotkey-cancel".
void handle_hotkey_event(shell::App& app, const Hotkey& hotkey, shell::ShortcutState state);

// While a take runs (X11): Escape is grabbed so that it cancels the take, and let go at once
// when the take ends, so no application loses it for longer. A grab that fails (another client
// holds Escape) is logged and leaves the take running without the key.
void take_cancel_key(shell::App& app, Core& core);
void give_back_cancel_key(shell::App& app, Core& core);

// A cancel from outside the key grab (a desktop shortcut, `dorima --cancel`).
void handle_cancel_event(shell::App& app);

} // namespace dorima
