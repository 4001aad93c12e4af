#include "startup.h"

#include "pending_ticker.h"
#include "persistence_commands.h"

namespace dorima {

namespace {
std::expected<void, std::string> succeed(shell::App&, Core&) { return {}; }
} // namespace

std::vector<StartupStep> startup_steps() {
    return {
        {"keychain-migration", keychain_migration_step},
        // Placeholder until sign-in links are handled.
        {"deep-link-subscription", succeed},
        // Placeholder until accessibility trust is probed.
        {"accessibility-probe", succeed},
        {"settings", settings_step},
        // Placeholder until the global hotkey is registered.
        {"global-hotkey", succeed},
        // Placeholder until the overlay window exists.
        {"overlay-window", succeed},
        {"pending-ticker", [](shell::App& app, Core&) { return start_pending_ticker(app); }},
        // Placeholder until the tray icon exists.
        {"tray", succeed},
    };
}

std::expected<void, std::string> run_startup(const std::vector<StartupStep>& steps,
                                             shell::App& app, Core& core) {
    for (const auto& step : steps) {
        if (auto done = step.run(app, core); !done) return std::unexpected(step.name + ": " + done.error());
    }
    return {};
}

} // namespace dorima
