#pragma once
// Commands and start-up steps of the local state: style, session and the queue of unsent
// recordings, the history of recent texts. All run on the main thread and re-read disk and secret
// store every time.
#include "commands/commands.h"

namespace dorima {

shell::CommandResult get_style_command(CommandContext& ctx, const Json& args);
shell::CommandResult set_style_command(CommandContext& ctx, const Json& args);

shell::CommandResult get_auth_token_command(CommandContext& ctx, const Json& args);
shell::CommandResult get_auth_email_command(CommandContext& ctx, const Json& args);
shell::CommandResult set_auth_session_command(CommandContext& ctx, const Json& args);
shell::CommandResult clear_auth_session_command(CommandContext& ctx, const Json& args);

shell::CommandResult pending_save_command(CommandContext& ctx, const Json& args);
shell::CommandResult pending_list_command(CommandContext& ctx, const Json& args);
shell::CommandResult pending_load_command(CommandContext& ctx, const Json& args);
shell::CommandResult pending_bump_retry_command(CommandContext& ctx, const Json& args);
shell::CommandResult pending_discard_command(CommandContext& ctx, const Json& args);
shell::CommandResult pending_set_text_command(CommandContext& ctx, const Json& args);

shell::CommandResult history_add_command(CommandContext& ctx, const Json& args);
shell::CommandResult history_list_command(CommandContext& ctx, const Json& args);
shell::CommandResult history_clear_command(CommandContext& ctx, const Json& args);

// Start-up: copy the session mirror into the secret store (never fails).
std::expected<void, std::string> keychain_migration_step(shell::App& app, Core& core);
// Start-up: read the settings and log the stored hotkey (never fails).
std::expected<void, std::string> settings_step(shell::App& app, Core& core);

} // namespace dorima
