#pragma once
// The one global hotkey: registered at start-up from the stored combination and turned into
// "hotkey-pressed" broadcasts; the main window reads and changes it through its commands.
// Main thread only.
#include "runtime/app_state.h"

#include <shell/global_shortcut.h>
#include <shell/setup.h>

#include <expected>
#include <string>

namespace dorima {

struct Core;

// Start-up: the stored combination, or "F5" when it does not parse (silently, the file is
// left as it is); a registration failure fails start-up.
std::expected<void, std::string> register_startup_hotkey(shell::App& app, Core& core);

// The global-shortcut facility's handler: each press broadcasts "hotkey-pressed"; releases
// send nothing.
void handle_hotkey_event(shell::App& app, const Hotkey& hotkey, shell::ShortcutState state);

} // namespace dorima
