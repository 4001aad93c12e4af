/*
 * Starts a test back end and the real portal front end as child processes, and lets tests steer
 * them and see what reached the desktop. `start` blocks bus activation, then brings up the back
 * end and after it the front end, waiting each time until the bus names the new process as owner.
 * Orders go out through `control` over D-Bus, and what happened comes back through a file of JSON
 * lines that `records` reads afresh on each call. `wait_until` runs the default main context, so
 * callbacks of clients in the test process are delivered while a test waits.
 */
#pragma once
// The real xdg-desktop-portal front end with the tests' own desktop behind it (portal_backend/),
// on the session bus of scripts/test-env, for the portal tests and the bench.
#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace portal_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

inline constexpr const char* backend_name = "org.dorima.TestPortalBackend";
inline constexpr const char* portal_name = "org.freedesktop.portal.Desktop";

// Opened on the first call and held until the process ends; the helpers below share this one
// connection.
inline GDBusConnection* bus() {
    static GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return connection;
}

// Whether this front end hands restore tokens through (RemoteDesktop version 2 and later);
// 1.16 has version 1 and drops persist_mode and restore_token from SelectDevices, so its
// desktop asks again every session.
inline bool front_end_persists() {
    // No answer within two seconds, or an error, counts as a front end that doesn't persist.
    GVariant* reply = g_dbus_connection_call_sync(
        bus(), portal_name, "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.portal.RemoteDesktop", "version"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!reply) return false;
    // The property arrives as a variant inside a tuple. Unpacking it gives a reference of its own,
    // so the inner value and the reply are both released.
    GVariant* version = nullptr;
    g_variant_get(reply, "(v)", &version);
    const bool persists = g_variant_get_uint32(version) >= 2;
    g_variant_unref(version);
    g_variant_unref(reply);
    return persists;
}

// Runs the main loop until `done` holds, `limit` at most.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so one that already holds returns true without
    // running the loop at all.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Doesn't block. The pause comes only when nothing was dispatched, so a burst of events is
        // handled without delay and an idle wait doesn't spin.
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The process behind a bus name. A name without an owner is answered with an error, which becomes
// an empty result here, as does a timeout.
inline std::optional<guint32> owner_pid(const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (!reply)
        return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return pid;
}

// Owns a temporary directory and up to two child processes. A pid of 0 or an empty path means
// there is none, which is why `stop` may run again after an explicit call.
class PortalDesktop {
  public:
    ~PortalDesktop() { stop(); }

    // If a step fails, whatever has already started stays in the members, and the destructor ends
    // it.
    std::expected<void, std::string> start() {
        if (auto blocked = block_activation(); !blocked)
            return blocked;
        // A writable array, because g_mkdtemp puts the chosen name into the string itself.
        char pattern[] = "/tmp/dorima-portal-test.XXXXXX";
        if (!g_mkdtemp(pattern))
            return std::unexpected(std::string("no temporary directory"));
        dir_ = pattern;
        fs::create_directories(dir_ / "portals");
        fs::copy_file(fs::path(PORTAL_BACKEND_DIR) / "dorima-test.portal",
                      dir_ / "portals" / "dorima-test.portal");
        backend_ = spawn({"/usr/bin/python3", PORTAL_BACKEND_DIR "/portal_backend.py",
                          (dir_ / "record.jsonl").string()});
        // Compares the pid instead of asking whether the name is owned, so another process holding
        // the name isn't taken for the child just started.
        if (!backend_ || !wait_until([&] { return owner_pid(backend_name) == guint32(backend_); }))
            return std::unexpected(std::string("the back end did not come up"));
        return start_front_end();
    }

    // The real front end, finding our back end through its test-only portals directory and
    // choosing it by the desktop name; --replace takes the name from any stray instance.
    std::expected<void, std::string> start_front_end() {
        front_ = spawn({"/usr/libexec/xdg-desktop-portal", "--replace"},
                       {"XDG_DESKTOP_PORTAL_DIR=" + (dir_ / "portals").string(),
                        "XDG_CURRENT_DESKTOP=dorima-test"});
        if (!front_ || !wait_until([&] { return owner_pid(portal_name) == guint32(front_); }))
            return std::unexpected(std::string("the front end did not come up"));
        return {};
    }

    void stop_front_end() {
        end(front_);
        // The child is already gone here, but the bus drops its name in its own time. Waiting
        // keeps a later call from still finding an owner.
        wait_until([] { return !owner_pid(portal_name); });
    }

    void stop() {
        end(front_);
        end(backend_);
        if (!dir_.empty()) {
            std::error_code ignored;
            fs::remove_all(dir_, ignored);
            dir_.clear();
        }
    }

    const fs::path& dir() const { return dir_; }

    // A line that doesn't parse, such as one still being written, is skipped without an exception
    // and can be found by a later call. A file that doesn't exist yet gives an empty list.
    std::vector<json> records(const std::string& event) const {
        std::vector<json> found;
        std::ifstream in(dir_ / "record.jsonl");
        for (std::string line; std::getline(in, line);) {
            json record = json::parse(line, nullptr, false);
            if (!record.is_discarded() && record.value("event", "") == event)
                found.push_back(record);
        }
        return found;
    }

    // A method of the back end's control interface; its unsigned answer, or the error.
    std::expected<guint32, std::string> control(const char* method,
                                                GVariant* parameters = nullptr) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus(), backend_name, "/control", "org.dorima.TestPortalBackend.Control", method,
            parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply) {
            std::string cause = error->message;
            g_error_free(error);
            return std::unexpected(cause);
        }
        // A reply that isn't a single unsigned number counts as success with the value 0.
        guint32 value = 0;
        if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(u)")))
            g_variant_get(reply, "(u)", &value);
        g_variant_unref(reply);
        return value;
    }

  private:
    // Takes the strings by value because the argument array points into them. Returns 0 when the
    // process could not be started.
    static GPid spawn(std::vector<std::string> argv, std::vector<std::string> env = {}) {
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        // A copy of the environment, so the overrides reach the child and not the test process.
        // Each entry is split at its first equals sign; later ones belong to the value.
        gchar** environment = g_get_environ();
        for (auto& e : env) {
            auto eq = e.find('=');
            environment = g_environ_setenv(environment, e.substr(0, eq).c_str(),
                                           e.substr(eq + 1).c_str(), TRUE);
        }
        GPid pid = 0;
        // Without this flag GLib would reap the child itself, and `end` could not wait for it.
        if (!g_spawn_async(nullptr, args.data(), environment, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                           nullptr, &pid, nullptr))
            pid = 0;
        g_strfreev(environment);
        return pid;
    }

    // Takes the pid by reference and zeroes it, so a second call does nothing. On return the child
    // has exited and been reaped.
    static void end(GPid& pid) {
        if (!pid)
            return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        g_spawn_close_pid(pid);
        pid = 0;
    }

    // A bus-activated system front end would own the portal name without our back end: this
    // service file is found first, so stray calls fail at once instead.
    static std::expected<void, std::string> block_activation() {
        const char* data = g_getenv("XDG_DATA_HOME");
        // Both variables are required, so that the service file below isn't written into a user's
        // ordinary data directory.
        if (!data || !g_getenv("DORIMA_TEST_ENV"))
            return std::unexpected(std::string("run inside scripts/test-env"));
        fs::path dir = fs::path(data) / "dbus-1" / "services";
        fs::create_directories(dir);
        std::ofstream(dir / "org.freedesktop.portal.Desktop.service")
            << "[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=/bin/false\n";
        // Makes the running bus read its service files again, so the new one counts from now on.
        GVariant* reply = g_dbus_connection_call_sync(
            bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ReloadConfig", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply)
            g_variant_unref(reply);
        return {};
    }

    fs::path dir_;
    GPid backend_ = 0;
    GPid front_ = 0;
};

} // namespace portal_test
