#pragma once
// Drives the real GTK/WebKitGTK shell from a test: builds it with the embedded configuration
// and pages, then runs a scenario on the main thread once start-up is done. The scenario can
// evaluate scripts in the real pages and wait, while the event loop keeps running.
#include "app/lib.h"

#include <shell/setup.h>

#include <chrono>
#include <functional>
#include <string>

namespace dorima::testing {

using Scenario = std::function<void(shell::App&)>;

// Runs the shell until the scenario returns (then exits with status 0). `adjust` may change the
// setup (router, start-up hook) before the shell is built. With `ends_itself`, the scenario is
// expected to have made the application end on its own: if it has not within 5 s, the run
// ends with status 3.
int run_real_shell(Platform platform, std::vector<StartupStep> steps, Scenario scenario,
                   std::function<void(shell::Setup&)> adjust = {}, bool ends_itself = false);

// Iterates the main loop until `done` is true or the timeout passes; answers `done()`.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Evaluates an async function body in a page and answers its JSON result, or the error.
std::expected<shell::Json, std::string> eval_js(shell::App& app, const std::string& label,
                                                const std::string& body,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Waits until the page of a window has its bridge loaded.
bool wait_for_page(shell::App& app, const std::string& label);

// A script's result in a page; an error fails the test and answers null.
shell::Json page(shell::App& app, const std::string& body, const std::string& label = "main");

// A command as the main page calls it: its value (a refusal fails the test and answers null).
shell::Json invoke(shell::App& app, const std::string& cmd, const shell::Json& args = shell::Json::object());

// The same, answered as {"value": …} or {"error": text}, for tests that look at refusals.
shell::Json reply_of(shell::App& app, const std::string& cmd, const shell::Json& args = shell::Json::object());

// The main page's own diagnostic log, newest line first.
std::string page_log(shell::App& app);

// Lets the main loop run for `time`.
void settle(std::chrono::milliseconds time);

// The overlay as a dictation shows it, drawing a plain dark rounded panel (#14151a) where the
// real page draws its own: shown, then configured.
void show_test_panel(shell::App& app);
inline constexpr unsigned long test_panel_colour = 0x14151a;

} // namespace dorima::testing
