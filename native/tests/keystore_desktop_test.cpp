// The session against the real Secret Service of scripts/test-env (a private D-Bus session
// with gnome-keyring unlocked): items survive the process that stored them, other tools'
// items are found, a missing service fails at once, and a locked keyring whose unlock
// prompt nobody answers costs one time limit, not one per call.
//
// The same binary is also the "next process": `--read-session DIR` and `--operations`.
#include "records/keystore.h"
#include "persistence_test_support.h"
#include "records/session.h"
#include "records/settings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace dorima;
using namespace dorima::testing;
using Json = nlohmann::json;

namespace {

const std::string token = "жетон-🔑-b7c1e0";
const std::string email = "пользователь@example.org";

std::string self_path() {
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a shell command line; stdout and stderr apart.
Outcome run(const std::string& command, const std::string& input = "") {
    TempDir scratch;
    auto err_path = scratch.root() / "stderr";
    auto in_path = scratch.root() / "stdin";
    put_file(in_path, input);
    Outcome outcome;
    FILE* pipe =
        ::popen(("(" + command + ") <" + quote(in_path) + " 2>" + quote(err_path)).c_str(), "r");
    if (!pipe)
        return outcome;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        outcome.out.append(buffer, n);
    int status = ::pclose(pipe);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.err = file_text(err_path);
    return outcome;
}

Json child(const std::string& env, const std::string& args, std::string* log = nullptr) {
    Outcome o = run(env + " " + quote(self_path()) + " " + args);
    if (log)
        *log = o.err;
    try {
        return Json::parse(o.out);
    } catch (const std::exception&) {
        ADD_FAILURE() << "child said: " << o.out << "\n" << o.err;
        return nullptr;
    }
}

Json text_or_null(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// --read-session DIR: what a freshly started product reads for the session.
int read_session(const std::string& dir) {
    auto store = make_platform_secret_store();
    Json out = {{"token", text_or_null(session::get_auth_token(store.get(), dir))},
                {"email", text_or_null(session::get_auth_email(store.get(), dir))}};
    std::cout << out.dump() << std::flush;
    return 0;
}

// --operations LIMIT_MS: one read, write and delete with their results and durations.
int operations(long limit_ms) {
    auto store = make_platform_secret_store(std::chrono::milliseconds(limit_ms));
    Json out = Json::array();
    auto timed = [&](const char* name, auto fn) {
        auto start = std::chrono::steady_clock::now();
        auto result = fn();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
        out.push_back({{"op", name},
                       {"ok", bool(result)},
                       {"error", result ? "" : result.error()},
                       {"ms", ms}});
    };
    timed("get", [&] { return keystore::read(store.get(), "auth_token"); });
    timed("set", [&] { return keystore::write(store.get(), "auth_email", "x@example.org"); });
    timed("delete", [&] { return keystore::remove(store.get(), "auth_email"); });
    std::cout << out.dump() << std::flush;
    return 0;
}

bool in_test_env() {
    const char* flag = std::getenv("DORIMA_TEST_ENV");
    return flag && std::string(flag) == "1";
}

// Never touch the keyring of a real user: only the private desktop of scripts/test-env.
#define REQUIRE_TEST_ENV()                                                                         \
    if (!in_test_env())                                                                            \
    GTEST_SKIP() << "runs only under scripts/test-env"

std::string secret_tool(const std::string& args, const std::string& input = "") {
    return run("secret-tool " + args, input).out;
}

// A session bus of its own, for conditions the shared one must not be put in.
class PrivateBus {
  public:
    // With `keyring`, a gnome-keyring serves the bus; its prompts can reach the display.
    explicit PrivateBus(bool keyring) {
        auto config = dir_.root() / "bus.conf";
        put_file(
            config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:path=" +
                (dir_.root() / "bus").string() + "</listen>" +
                (keyring ? "<standard_session_servicedirs/>" : "") +
                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        Outcome bus =
            run("dbus-daemon --config-file=" + quote(config) + " --fork --print-pid=1 --nopidfile");
        bus_pid_ = std::atoi(bus.out.c_str());
        address_ = "unix:path=" + (dir_.root() / "bus").string();
        for (int i = 0; i < 100 && !std::filesystem::exists(dir_.root() / "bus"); ++i)
            ::usleep(20000);
        if (keyring) {
            for (auto sub : {"home", "run", "data"})
                std::filesystem::create_directories(dir_.root() / sub);
            std::filesystem::permissions(dir_.root() / "run", std::filesystem::perms::owner_all);
            Outcome daemon =
                run(env() + " sh -c " +
                    quote("printf throwaway | gnome-keyring-daemon --foreground --unlock "
                          "--components=secrets >/dev/null 2>&1 & echo $!"));
            keyring_pid_ = std::atoi(daemon.out.c_str());
            for (int i = 0; i < 100; ++i) {
                if (run(env() + " dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                                "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "
                                "string:org.freedesktop.secrets")
                        .out.find("boolean true") != std::string::npos)
                    break;
                ::usleep(50000);
            }
        }
    }
    ~PrivateBus() {
        if (keyring_pid_ > 0)
            ::kill(keyring_pid_, SIGTERM);
        if (bus_pid_ > 0)
            ::kill(bus_pid_, SIGTERM);
    }
    std::string env() const {
        return "env DBUS_SESSION_BUS_ADDRESS=" + quote(address_) +
               " HOME=" + quote((dir_.root() / "home").string()) +
               " XDG_RUNTIME_DIR=" + quote((dir_.root() / "run").string()) +
               " XDG_DATA_HOME=" + quote((dir_.root() / "data").string());
    }

  private:
    TempDir dir_;
    std::string address_;
    int bus_pid_ = 0;
    int keyring_pid_ = 0;
};

} // namespace

TEST(SecretServiceSession, AStoredSessionIsFoundAgainByTheNextProcess) {
    REQUIRE_TEST_ENV();
    TempDir first, next;
    auto store = make_platform_secret_store();
    std::string log = stderr_of(
        [&] { ASSERT_TRUE(session::set_auth_session(store.get(), first.data(), token, email)); });
    EXPECT_EQ(log, "[auth] session stored (keychain + settings.json mirror)\n");

    // A new process with an empty data directory: only the secret store can answer.
    std::string child_log;
    Json read = child("", "--read-session " + quote(next.data().string()), &child_log);
    EXPECT_EQ(read, (Json{{"token", token}, {"email", email}}));
    EXPECT_EQ(child_log, "[auth] token from keychain\n");
    // And any other client of the Secret Service sees the same items.
    EXPECT_EQ(secret_tool("lookup service app.dorima account auth_token"), token);
    EXPECT_EQ(secret_tool("lookup service app.dorima account auth_email"), email);

    log = stderr_of([&] { ASSERT_TRUE(session::clear_auth_session(store.get(), first.data())); });
    EXPECT_EQ(log, "[auth] session cleared\n");
    read = child("", "--read-session " + quote(next.data().string()), &child_log);
    EXPECT_EQ(read, (Json{{"token", nullptr}, {"email", nullptr}}));
    EXPECT_EQ(child_log, "[auth] no token (neither keychain nor settings)\n");
}

TEST(SecretServiceSession, ItemsOfOtherToolsAreFoundAndReplacedInPlace) {
    REQUIRE_TEST_ENV();
    auto store = make_platform_secret_store();
    secret_tool("store --label other service app.dorima account auth_email", "other@example.org");
    EXPECT_EQ(keystore::read(store.get(), "auth_email").value(), "other@example.org");

    ASSERT_TRUE(keystore::write(store.get(), "auth_email", email));
    ASSERT_TRUE(keystore::write(store.get(), "auth_email", "second@example.org"));
    EXPECT_EQ(keystore::read(store.get(), "auth_email").value(), "second@example.org");
    std::string items =
        run("secret-tool search --all service app.dorima account auth_email 2>&1").out;
    std::size_t count = 0;
    for (auto at = items.find("[/"); at != std::string::npos; at = items.find("[/", at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << "one item, replaced\n" << items;

    ASSERT_TRUE(keystore::remove(store.get(), "auth_email"));
    EXPECT_EQ(keystore::read(store.get(), "auth_email").value(), std::nullopt);
    EXPECT_TRUE(keystore::remove(store.get(), "auth_email")) << "nothing to delete is fine";

    // Data that is not UTF-8 is a read error, whoever stored it.
    secret_tool("store --label other service app.dorima account auth_token", "\xff\xfe");
    auto bad = keystore::read(store.get(), "auth_token");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "keyring get (auth_token): the stored data is not valid UTF-8");
    ASSERT_TRUE(keystore::remove(store.get(), "auth_token"));
}

TEST(SecretServiceSession, WithoutAServiceEveryOperationFailsAtOnce) {
    REQUIRE_TEST_ENV();
    PrivateBus no_provider(false);
    TempDir empty_runtime;
    struct Case {
        const char* name;
        std::string env;
        const char* cause;
    };
    const Case cases[] = {
        {"a bus without a secret service", no_provider.env(),
         "org.freedesktop.secrets was not provided by any .service files"},
        // A display but no bus: GLib must not start a bus of its own.
        {"no bus at all",
         "env -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR=" + quote(empty_runtime.root().string()),
         "no D-Bus session bus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json ops = child(c.env, "--operations 3000");
        ASSERT_EQ(ops.size(), 3u) << ops;
        for (const auto& op : ops) {
            SCOPED_TRACE(op.dump());
            EXPECT_FALSE(op["ok"].get<bool>());
            std::string error = op["error"];
            EXPECT_NE(error.find(c.cause), std::string::npos);
            EXPECT_EQ(error.find("no answer"), std::string::npos)
                << "it did not wait for the limit";
            std::cerr << "[measured] " << c.name << " " << op["op"].get<std::string>() << ": "
                      << op["ms"].get<long>() << " ms\n";
        }

        // The product keeps working from the mirror.
        TempDir dir;
        ASSERT_TRUE(settings::save(dir.data(), settings::Settings{"F5", "clean", token, email}));
        std::string log;
        Json read = child(c.env, "--read-session " + quote(dir.data().string()), &log);
        EXPECT_EQ(read, (Json{{"token", token}, {"email", email}}));
        EXPECT_TRUE(log.starts_with("[auth] keychain read failed (keyring get (auth_token): "))
            << log;
    }
}

TEST(SecretServiceSession, ALockedKeyringWhosePromptNobodyAnswersCostsOneTimeLimitOnly) {
    REQUIRE_TEST_ENV();
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the prompt needs a display to wait on";
    PrivateBus locked(true);
    run(locked.env() + " secret-tool store --label t service app.dorima account auth_token", "t");
    run(locked.env() + " dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                       "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                       "array:objpath:/org/freedesktop/secrets/collection/login");
    Json ops = child(locked.env(), "--operations 1500");
    ASSERT_EQ(ops.size(), 3u) << ops;
    // Reading needs the unlock prompt, which waits for a user who is not there. What the
    // service does with the later calls varies (another prompt, a refusal, a restarted
    // daemon); none of them may hold the caller past the limit and the short grace after it.
    for (const auto& op : ops) {
        SCOPED_TRACE(op.dump());
        std::cerr << "[measured] locked keyring " << op["op"].get<std::string>() << ": "
                  << op["ms"].get<long>() << " ms\n";
        EXPECT_FALSE(op["ok"].get<bool>());
        EXPECT_LT(op["ms"].get<long>(), 1500 + 500 + 1000) << "the call hung on the prompt";
    }
    EXPECT_EQ(ops[0]["error"], "keyring get (auth_token): no answer from the Secret Service within "
                               "1500 ms (a locked keyring waiting for its unlock prompt?)");
    // After that first wait, the calls right after it do not wait again.
    EXPECT_EQ(ops[1]["error"], "keyring set (auth_email): not asked: the Secret Service gave no "
                               "answer within 1500 ms less than 15 s ago");
    EXPECT_EQ(ops[2]["error"], "keyring delete (auth_email): not asked: the Secret Service gave "
                               "no answer within 1500 ms less than 15 s ago");
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--read-session")
        return read_session(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "--operations")
        return operations(std::atol(argv[2]));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
