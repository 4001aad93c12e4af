/*
 * Runs the real GTK shell inside a test process and lets a scenario talk to its pages.
 * run_real_shell() posts the scenario to the main loop; the scenario then calls the page helpers,
 * which go through eval_js() and wait in wait_until(). That wait iterates the same main loop from
 * within, so page answers, timers and window events are handled while a helper appears to block.
 * The helpers therefore belong on the main thread, and other callbacks may run during any of them.
 */
#include "gtk_harness.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <memory>
#include <optional>

namespace dorima::testing {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so one that is already true returns without
    // running the loop, and one that becomes true in the last iteration still counts.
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
    // The pointer holds an optional, which holds the script's result: two stars reach the result
    // and a third its text.
    if (!**answer) return std::unexpected((*answer)->error());
    // Exceptions are off, so text that is not JSON gives a discarded value instead of throwing
    // through the main loop.
    return shell::Json::parse(***answer, nullptr, false);
}

bool wait_for_page(shell::App& app, const std::string& label) {
    return wait_until([&] {
        // The short limit lets a question that got no answer, as while the page is loading, be
        // asked again. The outer deadline is looked at between attempts, so the whole wait can
        // pass 20 seconds by about one attempt.
        auto ready = eval_js(app, label, "return typeof window.__dorimaBridge === 'object';",
                             std::chrono::seconds(2));
        // A script error counts as not ready yet and leads to another attempt.
        return ready && *ready == true;
    }, std::chrono::seconds(20));
}

// Adds the scenario as the last start-up step, so the caller's own steps have run before it, and
// returns the status the application ended with.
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
                             // The five seconds start when the scenario returns, not at launch.
                             // The raw pointer stays valid because this function holds `limit`
                             // until the timer has fired or been removed.
                             limit->source = g_timeout_add_seconds(
                                 5,
                                 [](gpointer data) -> gboolean {
                                     auto* l = static_cast<Limit*>(data);
                                     // The source is gone once this callback returns, so its id is
                                     // cleared to keep the clean-up after the run from removing it
                                     // again.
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

// The failure is recorded without stopping the scenario, so a caller goes on with a null value.
shell::Json page(shell::App& app, const std::string& body, const std::string& label) {
    auto result = eval_js(app, label, body);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : shell::Json();
}

shell::Json invoke(shell::App& app, const std::string& cmd, const shell::Json& args) {
    // Dumping the command as JSON yields a quoted and escaped script literal: history_list with no
    // arguments becomes invoke("history_list", {}).
    return page(app, "return await window.__dorimaBridge.invoke(" + shell::Json(cmd).dump() + ", " + args.dump() + ");");
}

shell::Json reply_of(shell::App& app, const std::string& cmd, const shell::Json& args) {
    // The refusal is caught inside the page, so it comes back as an ordinary value and does not
    // fail the test in page().
    return page(app, "try { return {value: await window.__dorimaBridge.invoke(" + shell::Json(cmd).dump() + ", " +
                         args.dump() + ")}; } catch (e) { return {error: `${e}`}; }");
}

std::string page_log(shell::App& app) {
    shell::Json text = page(app, "return document.getElementById('log').textContent;");
    return text.is_string() ? text.get<std::string>() : "";
}

void settle(std::chrono::milliseconds time) {
    auto until = std::chrono::steady_clock::now() + time;
    // The time-out is a second longer than the wait, so the condition ends it and not the
    // deadline.
    wait_until([&] { return std::chrono::steady_clock::now() >= until; }, time + std::chrono::seconds(1));
}

void show_test_panel(shell::App& app) {
    page(app, R"(
        document.documentElement.style.background = 'transparent';
        document.body.style.background = 'transparent';
        // Styled through the CSSOM: the pages' security policy refuses style attributes.
        const panel = document.createElement('div');
        Object.assign(panel.style, {position: 'fixed', inset: '0', background: '#14151a', borderRadius: '24px'});
        document.body.replaceChildren(panel);
        return true;)", "overlay");
    // The panel is drawn first, then the window is hidden and shown again with time for the hiding
    // to take effect. Configuring comes last because it is meant for a window already on screen.
    app.hide_window("overlay");
    settle(std::chrono::milliseconds(200));
    app.show_window("overlay");
    EXPECT_EQ(reply_of(app, "configure_overlay"), (shell::Json{{"value", nullptr}}));
}

} // namespace dorima::testing
