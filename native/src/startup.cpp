#include "startup.h"

#include "pending_ticker.h"

namespace dorima {

namespace {
std::expected<void, std::string> succeed(shell::App&, Core&) { return {}; }
} // namespace

std::vector<StartupStep> startup_steps() {
    return {
        // Placeholder until the session moves into the secret store.
        {"keychain-migration", succeed},
        // Placeholder until sign-in links are handled.
        {"deep-link-subscription", succeed},
        // Placeholder until accessibility trust is probed.
        {"accessibility-probe", succeed},
        // Placeholder until the settings file is read.
        {"settings", succeed},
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
