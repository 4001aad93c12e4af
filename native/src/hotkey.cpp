/*
 * Keeps one shortcut registered with the shell and mirrors it in registered_hotkey, which is read
 * and written under hotkey_lock. Start-up registers the stored combination. The set command swaps
 * the registration first and saves the text only after that has succeeded, while the get command
 * answers from the settings file and not from the registered state.
 */
#include "hotkey.h"

#include "commands.h"
#include "settings.h"

#include <iostream>
#include <optional>

namespace dorima {

std::expected<void, std::string> register_startup_hotkey(shell::App& app, Core& core) {
    auto parsed = shell::parse_shortcut(settings::load(app.data_dir()).hotkey);
    if (!parsed) parsed = shell::parse_shortcut("F5");
    if (auto registered = app.register_shortcut(*parsed); !registered) return registered;
    std::lock_guard lock(core.state.hotkey_lock);
    core.state.registered_hotkey = *parsed;
    return {};
}

void handle_hotkey_event(shell::App& app, const Hotkey&, shell::ShortcutState state) {
    if (state == shell::ShortcutState::Pressed) app.emit("hotkey-pressed", nullptr);
}

shell::CommandResult get_hotkey_command(CommandContext& ctx, const Json&) {
    return Json(settings::load(ctx.app.data_dir()).hotkey);
}

shell::CommandResult set_hotkey_command(CommandContext& ctx, const Json& args) {
    const std::string combo = args.at("combo").get<std::string>();
    auto parsed = shell::parse_shortcut(combo);
    // Parsing comes before any change, so a bad combination leaves the active one registered.
    if (!parsed) return std::unexpected("invalid shortcut '" + combo + "': " + parsed.error());

    AppState& state = ctx.core.state;
    std::optional<Hotkey> previous;
    {
        std::lock_guard lock(state.hotkey_lock);
        // The state is emptied along with the registration. Releasing the old shortcut first also
        // lets the same combination be set again without meeting itself.
        previous = std::exchange(state.registered_hotkey, std::nullopt);
        if (previous) (void)ctx.app.unregister_shortcut(*previous);
    }
    if (auto registered = ctx.app.register_shortcut(*parsed); !registered) {
        // The previous combination stays the active one.
        if (previous && ctx.app.register_shortcut(*previous)) {
            std::lock_guard lock(state.hotkey_lock);
            state.registered_hotkey = previous;
        }
        return std::unexpected("register '" + combo + "': " + registered.error());
    }
    {
        std::lock_guard lock(state.hotkey_lock);
        state.registered_hotkey = *parsed;
    }
    // Loaded afresh so that saving changes the hotkey and keeps the other stored settings.
    settings::Settings stored = settings::load(ctx.app.data_dir());
    stored.hotkey = combo;
    if (auto saved = settings::save(ctx.app.data_dir(), stored); !saved) return std::unexpected(saved.error());
    std::cerr << "[settings] hotkey set to " << combo << "\n";
    return Json(nullptr);
}

} // namespace dorima
