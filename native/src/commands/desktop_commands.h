#pragma once
// Commands of the desktop integration: paste and clipboard, accessibility trust, the overlay
// panel, the global hotkey. Main thread only.
#include "commands/commands.h"

namespace dorima {

// {keys, watching, id, chord, space}: whether the paste keys went out, whether the target's read
// of the text will be reported (as "paste-result" {id, confirmed, ms} to the main window), which
// keys were used, and whether a space went in ahead of the text (desktop/paste_join.h) so it
// does not run into the text before it.
shell::CommandResult paste_command(CommandContext& ctx, const Json& args);
// {hotkey_mode, paste_chord, restore_clipboard}; set takes any of them in `options` and answers
// all. Errors: "unknown hotkey mode '…'", "unknown paste chord '…'", the settings save error.
shell::CommandResult get_input_options_command(CommandContext& ctx, const Json& args);
shell::CommandResult set_input_options_command(CommandContext& ctx, const Json& args);
shell::CommandResult clipboard_set_command(CommandContext& ctx, const Json& args);
// True when the clipboard holds the last text we put there, nobody having taken it since (not the
// user's contents a paste gave back), or holds nothing: a delivery the user did not ask for at
// this moment may replace it then, and only then.
shell::CommandResult clipboard_is_ours_command(CommandContext& ctx, const Json& args);

shell::CommandResult check_accessibility_command(CommandContext& ctx, const Json& args);
shell::CommandResult request_accessibility_command(CommandContext& ctx, const Json& args);

// Error "overlay window not found", or the shell's error text. Also tells the overlay the
// hotkey (see send_overlay_hotkey).
shell::CommandResult configure_overlay_command(CommandContext& ctx, const Json& args);

// What the overlay's hint shows of the hotkey: {keys: its caps ("Ctrl", "Shift", "Space"),
// mode: "toggle" | "hold", cancel: "Esc" or null}. On route "x11" the caps are `combo`'s (none
// when it does not parse); on "portal" those of the trigger the desktop reported (its text as
// one cap when it does not parse, none before it has answered); on "binding" none, as the user
// bound a key of their own. Only our own key grab has Escape for a cancel.
Json overlay_hotkey_payload(std::string_view combo, std::string_view mode, const HotkeyRoute& route);
// Emits "overlay-hotkey" with that payload to the overlay window, from the current settings,
// the registered hotkey and the route.
void send_overlay_hotkey(CommandContext& ctx);

shell::CommandResult get_hotkey_command(CommandContext& ctx, const Json& args);
// {route: "x11" | "portal" | "binding", trigger: the desktop's description, hint: one line}.
shell::CommandResult get_hotkey_route_command(CommandContext& ctx, const Json& args);
// The desktop's answer to the paste permission: "", "asking", "granted", "refused".
shell::CommandResult get_paste_permission_command(CommandContext& ctx, const Json& args);
// Errors: "invalid shortcut '<combo>': …", "register '<combo>': …", or the settings save error.
shell::CommandResult set_hotkey_command(CommandContext& ctx, const Json& args);

} // namespace dorima
