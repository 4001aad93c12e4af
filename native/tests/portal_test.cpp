// The portal clients against the real xdg-desktop-portal front end, with a desktop of the tests'
// own behind it (portal_backend/). Run inside scripts/test-env: its private session bus carries
// both. Each test starts its own back end and front end.
#include "desktop/portal_remote_desktop.h"
#include "desktop/portal_shortcuts.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* backend_name = "org.dorima.TestPortalBackend";
constexpr const char* front_end = "/usr/libexec/xdg-desktop-portal";

GDBusConnection* bus() {
    static GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return connection;
}

// Runs the main loop until `done` holds, 10 s at most.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::optional<guint32> owner_pid(const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (!reply) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return pid;
}

GPid spawn(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    gchar** environment = g_get_environ();
    for (auto& e : env) {
        auto eq = e.find('=');
        environment = g_environ_setenv(environment, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), TRUE);
    }
    GPid pid = 0;
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, args.data(), environment, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &error)) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << error->message;
        g_error_free(error);
    }
    g_strfreev(environment);
    return pid;
}

void stop(GPid& pid) {
    if (!pid) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    g_spawn_close_pid(pid);
    pid = 0;
}

// A bus-activated system front end would own the portal name without our back end: stray calls
// find this service file first and fail at once.
void block_portal_activation() {
    const char* data = g_getenv("XDG_DATA_HOME");
    ASSERT_TRUE(data && g_getenv("DORIMA_TEST_ENV")) << "run inside scripts/test-env";
    fs::path dir = fs::path(data) / "dbus-1" / "services";
    fs::create_directories(dir);
    std::ofstream(dir / "org.freedesktop.portal.Desktop.service")
        << "[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=/bin/false\n";
    GVariant* reply = g_dbus_connection_call_sync(bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ReloadConfig", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
}

class Portal : public ::testing::Test {
protected:
    void SetUp() override {
        block_portal_activation();
        char pattern[] = "/tmp/dorima-portal-test.XXXXXX";
        ASSERT_TRUE(g_mkdtemp(pattern));
        dir_ = pattern;
        fs::create_directories(dir_ / "portals");
        fs::copy_file(fs::path(PORTAL_BACKEND_DIR) / "dorima-test.portal", dir_ / "portals" / "dorima-test.portal");
        backend_ = spawn({"/usr/bin/python3", PORTAL_BACKEND_DIR "/portal_backend.py", (dir_ / "record.jsonl").string()});
        ASSERT_TRUE(wait_until([&] { return owner_pid(backend_name) == guint32(backend_); }));
        start_front_end();
    }

    void TearDown() override {
        stop(front_);
        stop(backend_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    void start_front_end() {
        front_ = spawn({front_end, "--replace"}, {"XDG_DESKTOP_PORTAL_DIR=" + (dir_ / "portals").string(),
                                                  "XDG_CURRENT_DESKTOP=dorima-test"});
        ASSERT_TRUE(wait_until([&] { return owner_pid("org.freedesktop.portal.Desktop") == guint32(front_); }));
    }

    std::vector<json> records(const std::string& event) const {
        std::vector<json> found;
        std::ifstream in(dir_ / "record.jsonl");
        for (std::string line; std::getline(in, line);) {
            json record = json::parse(line, nullptr, false);
            if (!record.is_discarded() && record.value("event", "") == event) found.push_back(record);
        }
        return found;
    }

    guint32 control(const char* method, GVariant* parameters = nullptr) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus(), backend_name, "/control", "org.dorima.TestPortalBackend.Control",
                                                      method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                      nullptr, &error);
        if (!reply) {
            ADD_FAILURE() << method << ": " << error->message;
            g_error_free(error);
            return 0;
        }
        guint32 value = 0;
        if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(u)"))) g_variant_get(reply, "(u)", &value);
        g_variant_unref(reply);
        return value;
    }

    // Whether this front end hands restore tokens through (RemoteDesktop version 2 and later);
    // 1.16 has version 1 and drops persist_mode and restore_token from SelectDevices.
    bool front_end_persists() {
        GVariant* reply = g_dbus_connection_call_sync(
            bus(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties",
            "Get", g_variant_new("(ss)", "org.freedesktop.portal.RemoteDesktop", "version"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (!reply) return false;
        GVariant* version = nullptr;
        g_variant_get(reply, "(v)", &version);
        const bool persists = g_variant_get_uint32(version) >= 2;
        g_variant_unref(version);
        g_variant_unref(reply);
        return persists;
    }

    std::vector<std::pair<int, int>> keycodes() const {
        std::vector<std::pair<int, int>> keys;
        for (auto& r : records("keycode")) keys.emplace_back(r["keycode"].get<int>(), r["state"].get<int>());
        return keys;
    }

    std::expected<void, std::string> ask(dorima::PortalKeys& keys) {
        std::optional<std::expected<void, std::string>> answer;
        keys.ask_permission([&](std::expected<void, std::string> a) { answer = std::move(a); });
        if (!wait_until([&] { return answer.has_value(); })) return std::unexpected(std::string("no answer"));
        return *answer;
    }

    fs::path token_file() const { return dir_ / "state" / "remote-desktop-token"; }

    fs::path dir_;
    GPid backend_ = 0;
    GPid front_ = 0;
};

const std::vector<std::pair<int, int>> chord{{29, 1}, {47, 1}, {47, 0}, {29, 0}};

shell::Shortcut parsed(const char* text) {
    auto shortcut = shell::parse_shortcut(text);
    EXPECT_TRUE(shortcut) << text;
    return shortcut.value_or(shell::Shortcut{});
}

TEST(PortalTrigger, ShortcutsInThePortalFormat) {
    const struct {
        const char* shortcut;
        const char* trigger;
    } cases[] = {
        {"F5", "F5"},
        {"Ctrl+Shift+K", "CTRL+SHIFT+k"},
        {"Shift+Super+Alt+Ctrl+Space", "CTRL+ALT+SHIFT+LOGO+space"},
        {"Alt+PageUp", "ALT+Page_Up"},
        {"Super+Numpad7", "LOGO+KP_7"},
        {"Ctrl+-", "CTRL+minus"},
        {"Ctrl+5", "CTRL+5"},
        {"Enter", "Return"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shortcut);
        EXPECT_EQ(dorima::xdg_trigger(parsed(c.shortcut)), c.trigger);
    }
}

TEST_F(Portal, ShortcutBindsReportsPressesAndRebindsInTheSameSession) {
    dorima::PortalShortcuts shortcuts(5s);
    std::vector<std::string> changed;
    shortcuts.on_trigger_changed = [&](const std::string& d) { changed.push_back(d); };
    std::vector<shell::ShortcutState> events;
    std::optional<std::expected<std::string, std::string>> bound;
    shortcuts.bind(parsed("F5"), [&](auto b) { bound = b; }, [&](shell::ShortcutState s) { events.push_back(s); });
    ASSERT_TRUE(wait_until([&] { return bound.has_value(); }));
    ASSERT_TRUE(*bound) << bound->error();
    EXPECT_EQ(**bound, "F5");
    auto binds = records("bind");
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_EQ(binds[0]["shortcuts"], json::parse(R"([["dictation", {"description": "Начать или закончить диктовку",
                                                                     "preferred_trigger": "F5"}]])"));

    // Presses of another shortcut and of our own, in order.
    control("Activate", g_variant_new("(s)", "other"));
    control("Activate", g_variant_new("(s)", "dictation"));
    control("Deactivate", g_variant_new("(s)", "dictation"));
    ASSERT_TRUE(wait_until([&] { return events.size() >= 2; }));
    EXPECT_EQ(events, (std::vector{shell::ShortcutState::Pressed, shell::ShortcutState::Released}));

    bound.reset();
    shortcuts.bind(parsed("Ctrl+Shift+K"), [&](auto b) { bound = b; }, [&](shell::ShortcutState s) { events.push_back(s); });
    ASSERT_TRUE(wait_until([&] { return bound.has_value(); }));
    ASSERT_TRUE(*bound) << bound->error();
    EXPECT_EQ(**bound, "CTRL+SHIFT+k"); // the back end describes a trigger by its preferred one
    binds = records("bind");
    ASSERT_EQ(binds.size(), 2u);
    EXPECT_EQ(binds[1]["shortcuts"][0][1]["preferred_trigger"], "CTRL+SHIFT+k");
    EXPECT_EQ(binds[1]["session"], binds[0]["session"]);
    EXPECT_EQ(records("shortcuts-create-session").size(), 1u);

    control("ChangeTrigger", g_variant_new("(s)", "Ctrl+Alt+D"));
    ASSERT_TRUE(wait_until([&] { return !changed.empty(); }));
    EXPECT_EQ(changed, std::vector<std::string>{"Ctrl+Alt+D"});
}

TEST_F(Portal, RefusedShortcutIsAnError) {
    control("RefuseNext");
    dorima::PortalShortcuts shortcuts(5s);
    std::optional<std::expected<std::string, std::string>> bound;
    shortcuts.bind(parsed("F5"), [&](auto b) { bound = b; }, [](shell::ShortcutState) {});
    ASSERT_TRUE(wait_until([&] { return bound.has_value(); }));
    ASSERT_FALSE(*bound);
    EXPECT_NE(bound->error().find("refused"), std::string::npos) << bound->error();
}

TEST_F(Portal, KeysAskOnceSendTheChordByKeyCodeAndKeepTheToken) {
    const bool persists = front_end_persists();
    {
        dorima::PortalKeys keys(token_file(), 5s, 3s);
        EXPECT_FALSE(keys.available()); // nothing granted yet, no token
        auto granted = ask(keys);
        ASSERT_TRUE(granted) << granted.error();
        EXPECT_TRUE(keys.available());
        EXPECT_EQ(control("Dialogs"), 1u);
        auto selected = records("select-devices");
        ASSERT_EQ(selected.size(), 1u);
        EXPECT_EQ(selected[0]["options"]["types"], 1);
        EXPECT_EQ(selected[0]["app_id"], ""); // an unsandboxed caller outside a systemd app scope

        EXPECT_TRUE(keys.paste_down());
        EXPECT_TRUE(keys.paste_up());
        EXPECT_EQ(keycodes(), chord);
    }
    struct stat st {};
    ASSERT_EQ(stat(token_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(token_file().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string stored;
    std::getline(std::ifstream(token_file()), stored);
    EXPECT_EQ(stored, records("start").back()["token"]);

    // A later start: the stored token opens the session on the first paste.
    dorima::PortalKeys later(token_file(), 5s, 3s);
    EXPECT_TRUE(later.available());
    EXPECT_TRUE(later.paste_down());
    EXPECT_TRUE(later.paste_up());
    auto twice = chord;
    twice.insert(twice.end(), chord.begin(), chord.end());
    EXPECT_EQ(keycodes(), twice);
    EXPECT_EQ(records("remote-create-session").size(), 2u);
    // A front end that carries the token starts without a dialog; 1.16 asks again.
    EXPECT_EQ(control("Dialogs"), persists ? 1u : 2u);
    std::getline(std::ifstream(token_file()), stored);
    EXPECT_EQ(stored, records("start").back()["token"]); // the desktop's new token replaced the old
}

TEST_F(Portal, SessionClosedByTheDesktopIsOpenedAgainOnTheNextPaste) {
    const bool persists = front_end_persists();
    dorima::PortalKeys keys(token_file(), 5s, 3s);
    auto granted = ask(keys);
    ASSERT_TRUE(granted) << granted.error();
    const std::string first = records("start").back()["session"];

    ASSERT_EQ(control("CloseSessions"), 1u);
    EXPECT_TRUE(keys.available());
    EXPECT_TRUE(keys.paste_down());
    EXPECT_TRUE(keys.paste_up());
    EXPECT_EQ(keycodes(), chord);
    for (auto& k : records("keycode")) EXPECT_NE(k["session"], first);
    EXPECT_EQ(records("remote-create-session").size(), 2u);
    EXPECT_EQ(control("Dialogs"), persists ? 1u : 2u);
}

TEST_F(Portal, RefusedKeyboardSendsNothing) {
    control("RefuseNext");
    dorima::PortalKeys keys(token_file(), 5s, 3s);
    auto granted = ask(keys);
    ASSERT_FALSE(granted);
    EXPECT_NE(granted.error().find("refused"), std::string::npos) << granted.error();
    EXPECT_FALSE(keys.available());
    EXPECT_FALSE(keys.open_event_source());
    EXPECT_FALSE(keys.paste_down());
    EXPECT_FALSE(keys.paste_up());
    EXPECT_TRUE(keycodes().empty());
    EXPECT_FALSE(fs::exists(token_file()));
}

TEST_F(Portal, WithoutAPortalEverythingFailsInsteadOfWaiting) {
    {
        auto offer = dorima::probe_portal(2s);
        EXPECT_TRUE(offer.bus && offer.global_shortcuts && offer.remote_desktop) << offer.error;
    }
    stop(front_);
    ASSERT_TRUE(wait_until([] { return !owner_pid("org.freedesktop.portal.Desktop"); }));

    const auto began = std::chrono::steady_clock::now();
    auto offer = dorima::probe_portal(2s);
    EXPECT_TRUE(offer.bus);
    EXPECT_FALSE(offer.global_shortcuts);
    EXPECT_FALSE(offer.remote_desktop);
    EXPECT_FALSE(offer.error.empty());

    dorima::PortalShortcuts shortcuts(2s);
    std::optional<std::expected<std::string, std::string>> bound;
    shortcuts.bind(parsed("F5"), [&](auto b) { bound = b; }, [](shell::ShortcutState) {});
    dorima::PortalKeys keys(token_file(), 2s, 2s);
    std::optional<std::expected<void, std::string>> granted;
    keys.ask_permission([&](auto a) { granted = a; });
    ASSERT_TRUE(wait_until([&] { return bound.has_value() && granted.has_value(); }));
    EXPECT_FALSE(*bound);
    EXPECT_FALSE(*granted);
    EXPECT_FALSE(keys.available());
    EXPECT_FALSE(keys.paste_down());
    std::cerr << "[test] without a portal everything answered after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
              << " ms\n";
}

} // namespace
