#include "gtk_harness.h"

#include <glib.h>

#include <memory>
#include <optional>

namespace dorima::testing {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Non-blocking so the deadline is honoured even when nothing happens.
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return true;
}

std::expected<shell::Json, std::string> eval_js(shell::App& app, const std::string& label,
                                                const std::string& body,
                                                std::chrono::milliseconds timeout) {
    // Shared: an answer that comes after the time-out must not write into a finished call.
    auto answer = std::make_shared<std::optional<std::expected<std::string, std::string>>>();
    app.run_script(label, body, [answer](std::expected<std::string, std::string> r) { *answer = std::move(r); });
    if (!wait_until([&] { return answer->has_value(); }, timeout))
        return std::unexpected(std::string("script timed out"));
    if (!**answer) return std::unexpected((*answer)->error());
    return shell::Json::parse(***answer, nullptr, false);
}

bool wait_for_page(shell::App& app, const std::string& label) {
    return wait_until([&] {
        auto ready = eval_js(app, label, "return typeof window.__dorimaBridge === 'object';",
                             std::chrono::seconds(2));
        return ready && *ready == true;
    }, std::chrono::seconds(20));
}

int run_real_shell(Platform platform, std::vector<StartupStep> steps, Scenario scenario,
                   std::function<void(shell::Setup&)> adjust, bool ends_itself) {
    auto backend = shell::make_gtk_backend();
    // The time limit of a scenario that ends the application itself. Removed after the run:
    // a later run in this process must not meet it with this app gone.
    struct Limit {
        shell::App* app = nullptr;
        guint source = 0;
    };
    auto limit = std::make_shared<Limit>();
    // The scenario runs after the start-up hook has returned, as page commands do.
    steps.push_back({"test-scenario",
                     [scenario, ends_itself, limit](shell::App& app,
                                                    Core&) -> std::expected<void, std::string> {
                         app.post([&app, scenario, ends_itself, limit] {
                             scenario(app);
                             if (!ends_itself) {
                                 app.exit(0);
                                 return;
                             }
                             limit->app = &app;
                             limit->source = g_timeout_add_seconds(
                                 5,
                                 [](gpointer data) -> gboolean {
                                     auto* l = static_cast<Limit*>(data);
                                     l->source = 0;
                                     l->app->exit(3);
                                     return G_SOURCE_REMOVE;
                                 },
                                 limit.get());
                         });
                         return {};
                     }});
    int status = run_with(std::move(platform), *backend, std::move(steps), std::move(adjust));
    if (limit->source)
        g_source_remove(limit->source);
    return status;
}

} // namespace dorima::testing
