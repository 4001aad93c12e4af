// The product as a user meets it: the real shell, the real pages, the real secret store and
// the local stand-in service over real HTTP.
#include "gtk_harness.h"
#include "stand_in_service.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace dorima;
using namespace dorima::testing;
using shell::Json;

namespace {

// A loopback port that takes connections and never answers.
struct SilentPort {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    explicit SilentPort(bool listening = true) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && (!listening || listen(fd, 8) == 0) &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
    }
    ~SilentPort() { close(fd); }
};

// The body of a GET to the stand-in, asked from this process: its /dev/ endpoints refuse pages.
std::string stand_in_get(const std::string& path) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8787);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nConnection: close\r\n\r\n";
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
            answer.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    auto body = answer.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

bool visible(shell::App& app, const std::string& id) {
    auto r = eval_js(app, "main", "const e = document.getElementById('" + id + "'); return !!e && !e.hidden && e.offsetParent !== null;");
    return r && *r == true;
}

// "<test>: <result>, <n> failures" for the one test a child process's JSON report holds.
std::string restart_outcome(const std::string& report_path) {
    std::ifstream in(report_path);
    Json report = Json::parse(in, nullptr, false);
    if (report.is_discarded())
        return "no report";
    if (report.value("tests", 0) != 1)
        return report.value("tests", 0) == 0 ? "no test ran" : "several tests ran";
    const Json& test = report["testsuites"][0]["testsuite"][0];
    return test.value("name", std::string()) + ": " + test.value("result", std::string()) + ", " +
           std::to_string(report.value("failures", -1)) + " failures";
}

Json eval_ok(shell::App& app, const std::string& body) {
    auto r = eval_js(app, "main", body);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
}

} // namespace

TEST(ProductPage, SignsInByCodeAndTheSessionSurvivesARestart) {
    if (!std::getenv("DORIMA_TEST_ENV")) GTEST_SKIP() << "needs scripts/test-env";
    StandInService service;
    ASSERT_TRUE(service.started());
    const std::string email = "first.user@dorima.app";

    SilentPort silent;
    SilentPort refusing(false); // bound but not listening: connections are refused
    ASSERT_GT(silent.port, 0);
    ASSERT_GT(refusing.port, 0);
    int status = run_real_shell(linux_platform(), startup_steps(), [&](shell::App& app) {
        ASSERT_TRUE(wait_for_page(app, "main"));
        ASSERT_TRUE(wait_until([&] { return visible(app, "auth-step-email"); }, std::chrono::seconds(15)));
        // The hotkey before any sign-in records nothing and says why in the window.
        ASSERT_EQ(std::system("xdotool key F5"), 0);
        const auto told = [&] {
            auto r = eval_js(app, "main",
                             "return [...document.querySelectorAll('#toast-container .toast__title')]"
                             ".some((t) => t.textContent === 'Войдите, чтобы диктовать');");
            return r && *r == true;
        };
        ASSERT_TRUE(wait_until(told, std::chrono::seconds(10)));
        const std::string before = eval_ok(app, "return document.getElementById('log').textContent;");
        EXPECT_NE(before.find("hotkey pressed while signed out"), std::string::npos) << before;
        EXPECT_EQ(before.find("recording started"), std::string::npos) << before;
        eval_ok(app, "const i = document.getElementById('auth-email'); i.value = '" + email +
                         "'; i.dispatchEvent(new Event('input', {bubbles: true}));"
                         "document.getElementById('auth-email-submit').click(); return null;");
        ASSERT_TRUE(wait_until([&] { return visible(app, "auth-step-code"); }, std::chrono::seconds(15)));
        // The code the stand-in "mailed".
        Json last = Json::parse(stand_in_get("/dev/last-code?email=" + email), nullptr, false);
        ASSERT_TRUE(last.is_object() && last["code"].is_string()) << last.dump();
        Json code = last["code"];
        eval_ok(app, "const i = document.getElementById('auth-code'); i.value = '" + code.get<std::string>() +
                         "'; i.dispatchEvent(new Event('input', {bubbles: true}));"
                         "document.getElementById('auth-code-submit').click(); return null;");
        ASSERT_TRUE(wait_until([&] { return visible(app, "app-main"); }, std::chrono::seconds(15)));
        EXPECT_EQ(eval_ok(app, "return document.getElementById('account-email').textContent;"), email);
        // The first sign-in fetches the plan through WebKit's own network stack.
        ASSERT_TRUE(
            wait_until([&] { return visible(app, "billing-row"); }, std::chrono::seconds(15)));
        EXPECT_EQ(eval_ok(app, "return document.getElementById('billing-plan').textContent;"),
                  "Free");
        EXPECT_EQ(eval_ok(app, "return document.getElementById('billing-quota').textContent;"),
                  "Использовано 0:00 из 20:00 в этом месяце");
    });
    ASSERT_EQ(status, 0);

    // A new start of the application, a process of its own, adopts the stored session. Its
    // report must show that test run and pass: a filter that matches nothing also exits 0.
    const std::string report = "/tmp/dorima-restart-" + std::to_string(getpid()) + ".json";
    const std::string output = "--gtest_output=json:" + report;
    pid_t child = 0;
    const char* argv[] = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                          "--gtest_filter=ProductPage.DISABLED_AStartAdoptsTheStoredSession",
                          output.c_str(), nullptr};
    ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int child_status = 0;
    waitpid(child, &child_status, 0);
    EXPECT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0);
    EXPECT_EQ(restart_outcome(report),
              "DISABLED_AStartAdoptsTheStoredSession: COMPLETED, 0 failures");
    std::remove(report.c_str());
}

// The second half of the test above, run by it in a new process.
TEST(ProductPage, DISABLED_AStartAdoptsTheStoredSession) {
    int status = run_real_shell(linux_platform(), startup_steps(), [&](shell::App& app) {
        ASSERT_TRUE(wait_for_page(app, "main"));
        ASSERT_TRUE(wait_until([&] { return visible(app, "app-main"); }, std::chrono::seconds(15)));
        EXPECT_FALSE(visible(app, "auth-gate"));
        EXPECT_EQ(eval_ok(app, "return document.getElementById('account-email').textContent;"),
                  "first.user@dorima.app");
    });
    EXPECT_EQ(status, 0);
}

TEST(ProductPage, WebKitNetworkFailuresReadAsNetworkErrors) {
    if (!std::getenv("DORIMA_TEST_ENV")) GTEST_SKIP() << "needs scripts/test-env";
    // The pages may reach nothing but the service: nothing listens on its port (ours under the
    // desktop-test lock), and our time limit has run out before the request starts.
    ASSERT_FALSE(StandInService::port_answers()) << "something already listens on 127.0.0.1:8787";
    int status = run_real_shell(linux_platform(), startup_steps(), [&](shell::App& app) {
        ASSERT_TRUE(wait_for_page(app, "main"));
        ASSERT_TRUE(wait_until([&] {
            auto r = eval_js(app, "main", "return typeof window.__dorimaMain === 'object';");
            return r && *r == true;
        }));
        // A refused connection and our own time limit, as WebKit reports them after translation.
        const std::string url = app.config().service_url + "/";
        ASSERT_EQ(url, "http://127.0.0.1:8787/");
        auto attempt = [&](const std::string& init) {
            return eval_ok(app, R"(
                const s = window.__dorimaMain.service;
                try { await s.httpFetch(')" + url + "', " + init + R"(); return ['resolved', false]; }
                catch (e) { return [s.errorText(e), s.isNetworkError(s.errorText(e))]; })");
        };
        Json texts = Json::array({attempt("{}"),
                      attempt("{signal: await (async () => { const limit = s.createTimeLimit(1);"
                              " await new Promise((r) => setTimeout(r, 50)); return limit.signal; })()}")});
        EXPECT_TRUE(texts[0][1].get<bool>()) << texts.dump();
        EXPECT_TRUE(texts[0][0].get<std::string>().starts_with("Failed to fetch")) << texts.dump();
        EXPECT_TRUE(texts[1][1].get<bool>()) << texts.dump();
        EXPECT_TRUE(texts[1][0].get<std::string>().starts_with("TimeoutError")) << texts.dump();
    });
    EXPECT_EQ(status, 0);
}

// A link says which account it is for, but only the service can tell whose token it holds.
TEST(ProductPage, ASecondLaunchWithASignInLinkSignsInTheRunningInstancesPage) {
    if (!std::getenv("DORIMA_TEST_ENV")) GTEST_SKIP() << "needs scripts/test-env";
    StandInService service;
    ASSERT_TRUE(service.started());
    const std::string token = StandInService::session_token("link.user@dorima.app");
    const std::string other = StandInService::session_token("other.user@dorima.app");
    ASSERT_FALSE(token.empty());
    int status = run_real_shell(linux_platform(), startup_steps(), [&](shell::App& app) {
        ASSERT_TRUE(wait_for_page(app, "main"));
        ASSERT_TRUE(
            wait_until([&] { return visible(app, "auth-step-email") || visible(app, "app-main"); },
                       std::chrono::seconds(15)));
        // Signed out, whatever an earlier test left in the secret store.
        if (visible(app, "app-main")) {
            eval_ok(app, "document.getElementById('logout-btn').click(); return null;");
            ASSERT_TRUE(wait_until([&] { return visible(app, "auth-step-email"); },
                                   std::chrono::seconds(15)));
        }
        app.hide_window("main");
        // The real executable, launched again with a link: it hands over to this instance.
        auto second_launch = [&](const std::string& link) {
            pid_t second = 0;
            const char* argv[] = {DORIMA_BIN, link.c_str(), nullptr};
            ASSERT_EQ(
                posix_spawn(&second, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ),
                0);
            int second_status = -1;
            ASSERT_TRUE(
                wait_until([&] { return waitpid(second, &second_status, WNOHANG) == second; },
                           std::chrono::seconds(15)));
            EXPECT_TRUE(WIFEXITED(second_status) && WEXITSTATUS(second_status) == 0);
        };
        auto stored = [&] {
            return eval_ok(
                app,
                "const b = window.__dorimaBridge;"
                "return [await b.invoke('get_auth_token'), await b.invoke('get_auth_email')];");
        };
        second_launch("dorima://auth?token=" + token + "&email=not.me%40dorima.app");
        ASSERT_TRUE(wait_until([&] { return visible(app, "app-main"); }, std::chrono::seconds(15)));
        EXPECT_EQ(eval_ok(app, "return document.getElementById('account-email').textContent;"),
                  "link.user@dorima.app");
        EXPECT_EQ(stored(), Json::array({token, "link.user@dorima.app"}));
        EXPECT_TRUE(app.is_window_visible("main")) << "the link brings the window to the front";

        // Signed in now: a link of another account only asks.
        second_launch("dorima://auth?token=" + other + "&email=link.user%40dorima.app");
        ASSERT_TRUE(
            wait_until([&] { return visible(app, "link-sign-in"); }, std::chrono::seconds(15)));
        EXPECT_EQ(eval_ok(app, "return document.getElementById('link-sign-in-text').textContent;"),
                  "Войти как other.user@dorima.app?");
        EXPECT_EQ(eval_ok(app, "return document.getElementById('account-email').textContent;"),
                  "link.user@dorima.app");
        EXPECT_EQ(stored(), Json::array({token, "link.user@dorima.app"}));
    });
    EXPECT_EQ(status, 0);
}
