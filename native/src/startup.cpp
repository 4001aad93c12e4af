/*
 * Lists the start-up steps in their order and runs them one after another on the same app and
 * core. startup_steps() pairs each name with a function, and run_startup() goes through whatever
 * list it is handed.
 */
#include "startup.h"

#include "deep_link.h"
#include "lifecycle.h"
#include "pending_ticker.h"
#include "persistence_commands.h"

namespace dorima {

namespace {
std::expected<void, std::string> succeed(shell::App&, Core&) { return {}; }
} // namespace

std::vector<StartupStep> startup_steps() {
    return {
        {"keychain-migration", keychain_migration_step},
        {"deep-link-subscription",
         [](shell::App& app, Core& core) -> std::expected<void, std::string> {
             // The handler keeps a reference to the core, which must therefore outlive any call
             // the app makes to it.
             app.on_open_urls([&core](shell::App& a, const std::vector<std::string>& urls) {
                 handle_deep_link(a, core, urls);
             });
             return {};
         }},
        // Placeholder until accessibility trust is probed.
        {"accessibility-probe", succeed},
        {"settings", settings_step},
        // Placeholder until the global hotkey is registered.
        {"global-hotkey", succeed},
        // Placeholder until the overlay window exists.
        {"overlay-window", succeed},
        {"pending-ticker", [](shell::App& app, Core&) { return start_pending_ticker(app); }},
        {"tray", create_tray},
    };
}

// The first failure ends the run: later steps are not run, earlier ones not undone. If "settings"
// fails with "x", the error is "settings: x".
std::expected<void, std::string> run_startup(const std::vector<StartupStep>& steps,
                                             shell::App& app, Core& core) {
    for (const auto& step : steps) {
        if (auto done = step.run(app, core); !done) return std::unexpected(step.name + ": " + done.error());
    }
    return {};
}

} // namespace dorima
