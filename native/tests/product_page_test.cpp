// The product as a user meets it: the real shell, the real pages, the real secret store and
// the local stand-in service over real HTTP.
#include "gtk_harness.h"
#include "stand_in_service.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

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

bool visible(shell::App& app, const std::string& id) {
    auto r = eval_js(app, "main", "const e = document.getElementById('" + id + "'); return !!e && !e.hidden && e.offsetParent !== null;");
    return r && *r == true;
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
        eval_ok(app, "const i = document.getElementById('auth-email'); i.value = '" + email +
                         "'; i.dispatchEvent(new Event('input', {bubbles: true}));"
                         "document.getElementById('auth-email-submit').click(); return null;");
        ASSERT_TRUE(wait_until([&] { return visible(app, "auth-step-code"); }, std::chrono::seconds(15)));
        // The code the stand-in "mailed".
        Json code = eval_ok(app, "const r = await fetch('http://127.0.0.1:8787/dev/last-code?email=" + email +
                                     "'); return (await r.json()).code;");
        ASSERT_TRUE(code.is_string());
        eval_ok(app, "const i = document.getElementById('auth-code'); i.value = '" + code.get<std::string>() +
                         "'; i.dispatchEvent(new Event('input', {bubbles: true}));"
                         "document.getElementById('auth-code-submit').click(); return null;");
        ASSERT_TRUE(wait_until([&] { return visible(app, "app-main"); }, std::chrono::seconds(15)));
        EXPECT_EQ(eval_ok(app, "return document.getElementById('account-email').textContent;"), email);
    });
    ASSERT_EQ(status, 0);

    // A new start of the application, a process of its own, adopts the stored session.
    pid_t child = 0;
    const char* argv[] = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                          "--gtest_filter=ProductPage.DISABLED_AStartAdoptsTheStoredSession", nullptr};
    ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int child_status = 0;
    waitpid(child, &child_status, 0);
    EXPECT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0);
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
    SilentPort silent;
    SilentPort refusing(false); // bound but not listening: connections are refused
    ASSERT_GT(silent.port, 0);
    ASSERT_GT(refusing.port, 0);
    int status = run_real_shell(linux_platform(), startup_steps(), [&](shell::App& app) {
        ASSERT_TRUE(wait_for_page(app, "main"));
        ASSERT_TRUE(wait_until([&] {
            auto r = eval_js(app, "main", "return typeof window.__dorimaMain === 'object';");
            return r && *r == true;
        }));
        // A refused connection and our own time limit, as WebKit reports them after translation.
        std::string script = R"(
            const s = window.__dorimaMain.service;
            const out = [];
            try { await s.httpFetch('http://127.0.0.1:REFUSED/'); out.push('resolved'); }
            catch (e) { out.push(s.errorText(e)); }
            const limit = s.createTimeLimit(300);
            try { await s.httpFetch('http://127.0.0.1:SILENT/', {signal: limit.signal}); out.push('resolved'); }
            catch (e) { out.push(s.errorText(e)); }
            return out.map((t) => [t, s.isNetworkError(t)]);)";
        script.replace(script.find("SILENT"), 6, std::to_string(silent.port));
        script.replace(script.find("REFUSED"), 7, std::to_string(refusing.port));
        Json texts = eval_ok(app, script);
        ASSERT_EQ(texts.size(), 2u) << texts.dump();
        EXPECT_TRUE(texts[0][1].get<bool>()) << texts.dump();
        EXPECT_TRUE(texts[0][0].get<std::string>().starts_with("Failed to fetch")) << texts.dump();
        EXPECT_TRUE(texts[1][1].get<bool>()) << texts.dump();
        EXPECT_TRUE(texts[1][0].get<std::string>().starts_with("TimeoutError")) << texts.dump();
    });
    EXPECT_EQ(status, 0);
}

TEST(ProductPage, ASecondLaunchWithASignInLinkSignsInTheRunningInstancesPage) {
    if (!std::getenv("DORIMA_TEST_ENV")) GTEST_SKIP() << "needs scripts/test-env";
    int status = run_real_shell(linux_platform(), startup_steps(), [&](shell::App& app) {
        ASSERT_TRUE(wait_for_page(app, "main"));
        ASSERT_TRUE(wait_until([&] { return visible(app, "auth-step-email") || visible(app, "app-main"); }));
        app.hide_window("main");
        // The real executable, launched again with a link: it hands over to this instance.
        pid_t second = 0;
        const char* argv[] = {DORIMA_BIN, "dorima://auth?token=link-token&email=link.user%40dorima.app", nullptr};
        ASSERT_EQ(posix_spawn(&second, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        int second_status = -1;
        ASSERT_TRUE(wait_until([&] { return waitpid(second, &second_status, WNOHANG) == second; },
                               std::chrono::seconds(15)));
        EXPECT_TRUE(WIFEXITED(second_status) && WEXITSTATUS(second_status) == 0);
        ASSERT_TRUE(wait_until([&] { return visible(app, "app-main"); }));
        EXPECT_EQ(eval_ok(app, "return document.getElementById('account-email').textContent;"),
                  "link.user@dorima.app");
        EXPECT_TRUE(app.is_window_visible("main")) << "the link brings the window to the front";
    });
    EXPECT_EQ(status, 0);
}
