/*
 * Lists the start-up steps and runs them in list order against one application and one core. The
 * startup hook in run_with makes the call, and on an error it stops the workers that earlier steps
 * may have started.
 */
#include "app/startup.h"

#include "desktop/deep_link.h"
#include "desktop/lifecycle.h"
#include "desktop/hotkey.h"
#include "app/pending_ticker.h"
#include "desktop/perms.h"
#include "commands/persistence_commands.h"
#include "commands/recording_commands.h"

namespace dorima {

std::vector<StartupStep> startup_steps() {
    return {
        {"keychain-migration", keychain_migration_step},
        {"deep-link-subscription",
         [](shell::App& app, Core&) -> std::expected<void, std::string> {
             app.on_open_urls(handle_deep_link);
             return {};
         }},
        {"accessibility-probe", accessibility_probe_step},
        {"paste-permission", paste_permission_step},
        {"settings", settings_step},
        {"global-hotkey", register_startup_hotkey},
        {"overlay-window", create_overlay_step},
        {"recover-takes", recover_takes_step},
        {"pending-ticker",
         [](shell::App& app, Core& core) { return start_pending_ticker(app, core.workers); }},
        {"tray", create_tray},
    };
}

std::expected<void, std::string> run_startup(const std::vector<StartupStep>& steps,
                                             shell::App& app, Core& core) {
    for (const auto& step : steps) {
        // Later steps do not run, and finished ones are not undone here. The step's name leads the
        // error, so a ticker that cannot start reads "pending-ticker: pending ticker: ...".
        if (auto done = step.run(app, core); !done) return std::unexpected(step.name + ": " + done.error());
    }
    return {};
}

} // namespace dorima
