#pragma once
// The one global hotkey: registered at start-up from the stored combination, read and
// changed by the main window, and turned into "hotkey-pressed" broadcasts. Main thread only.
#include <shell/global_shortcut.h>
#include <shell/setup.h>

#include <expected>
#include <string>

namespace dorima {

// A parsed combination, as registered with the shell's global-shortcut facility.
using Hotkey = shell::Shortcut;

struct Core;
struct CommandContext;

// Start-up: the stored combination, or "F5" when it does not parse (silently, the file is
// left as it is); a registration failure fails start-up.
std::expected<void, std::string> register_startup_hotkey(shell::App& app, Core& core);

// The global-shortcut facility's handler: each press broadcasts "hotkey-pressed"; releases
// send nothing.
void handle_hotkey_event(shell::App& app, const Hotkey& hotkey, shell::ShortcutState state);

shell::CommandResult get_hotkey_command(CommandContext& ctx, const shell::Json& args);
// Errors: "invalid shortcut '<combo>': …", "register '<combo>': …", or the settings save error.
shell::CommandResult set_hotkey_command(CommandContext& ctx, const shell::Json& args);

} // namespace dorima
