// The doctor's probes of this session. Each looks only: a connection opened and closed, a
// property read, one HTTP request; no instance claimed, no stream started, no secret read.
#include "app/doctor.h"

#include "app/lib.h"
#include "audio/audio_host.h"
#include "desktop/inject_linux.h"
#include "desktop/portal_remote_desktop.h"
#include "desktop/sway_ipc.h"
#include "desktop/wayland_input.h"
#include "records/settings.h"

#include <shell/instance.h>
#include <shell/paths.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <curl/curl.h>
#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace dorima::doctor {

namespace {

namespace fs = std::filesystem;

std::string env(const char* name) {
    // Building a std::string from a null pointer is undefined, so an unset variable becomes an
    // empty string, the same as one set to nothing.
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Never launches a bus: only the one the session names.
GDBusConnection* session_bus() {
    std::string address = shell::session_bus_address();
    if (address.empty()) return nullptr;
    // A private connection, which the caller must unref. The message-bus flag makes GIO send the
    // opening Hello that a bus demands before other calls. Errors are dropped: failure is simply
    // null.
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// A service counts when it is running or when the bus could start it on demand. A keyring that is
// installed but idle fails the first question and passes the second. Neither question starts it,
// and each waits at most a second.
bool name_available(GDBusConnection* bus, const char* name) {
    for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
        bool has = std::strcmp(method, "NameHasOwner") == 0;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
            has ? g_variant_new("(s)", name) : nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        // A failed or timed-out call is no answer, so the next method still gets its turn.
        if (!reply) continue;
        bool found = false;
        if (has) {
            // GVariant writes a gboolean, which is an int and wider than bool, so it cannot be
            // read straight into found.
            gboolean owned = FALSE;
            g_variant_get(reply, "(b)", &owned);
            found = owned;
        } else {
            GVariantIter* names = nullptr;
            const gchar* each = nullptr;
            g_variant_get(reply, "(as)", &names);
            while (g_variant_iter_next(names, "&s", &each)) found = found || std::strcmp(each, name) == 0;
            g_variant_iter_free(names);
        }
        g_variant_unref(reply);
        if (found) return true;
    }
    return false;
}

// Returns nullopt when the server answered, otherwise the reason as text for the report.
std::optional<std::string> reach(const std::string& url) {
    CURL* curl = curl_easy_init();
    if (!curl) return "curl";
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Asks for headers only. Without CURLOPT_FAILONERROR even a 404 or 500 ends as CURLE_OK.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 3000L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    // Any HTTP answer will do: the service is there.
    if (code == CURLE_OK) return std::nullopt;
    // The buffer starts empty, so a failure for which curl wrote no detail falls back to the
    // general text of its code.
    return *error ? std::string(error) : std::string(curl_easy_strerror(code));
}

std::optional<std::string> data_dir_problem(const fs::path& dir) {
    struct stat st{};
    // lstat does not follow links, so a symlink to a folder is reported as not a folder.
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::string("недоступна: ") + std::strerror(errno);
        return std::nullopt; // made private at the first start
    }
    if (!S_ISDIR(st.st_mode)) return std::string("не папка — уберите этот файл");
    if (st.st_uid != getuid()) return "принадлежит другому пользователю — chown " + std::to_string(getuid()) + " " + dir.string();
    // Any group or other permission bit counts: 0700 passes, while 0750 leaves 050 and is
    // reported.
    if (st.st_mode & 077) return "открыта другим пользователям — chmod 700 " + dir.string();
    return std::nullopt;
}

} // namespace

// Facts start out as absent or false, so a probe that is skipped or fails reads as "not there".
// Order matters: the folder check comes before the settings are read, and the bus before the
// portals.
Facts probe() {
    Facts f;
    f.wayland = session_type(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY")) == SessionType::Wayland;
    f.desktop = env("XDG_CURRENT_DESKTOP");
    if (Display* display = XOpenDisplay(nullptr)) {
        f.display = true;
        int event, error, major, minor;
        f.xtest = XTestQueryExtension(display, &event, &error, &major, &minor);
        XCloseDisplay(display);
    }
    const auto config = embedded_config();
    const fs::path data = shell::user_data_dir(config.identifier);
    f.data_dir = data.string();
    f.data_dir_problem = data_dir_problem(data);
    // With a folder problem the settings are not read and the hotkey keeps its default, F5. A
    // folder that does not exist yet is no problem, so load runs then too.
    if (!f.data_dir_problem) f.hotkey = settings::load(data).hotkey;

    if (GDBusConnection* bus = session_bus()) {
        f.bus = true;
        f.secret_store = name_available(bus, "org.freedesktop.secrets");
        g_object_unref(bus);
    }
    // On X11 lines() uses none of these facts, so the portal and Wayland probes are not run there.
    if (f.wayland) {
        if (f.bus) {
            PortalOffer offer = probe_portal(std::chrono::milliseconds(1500));
            f.portal_shortcuts = offer.global_shortcuts;
            f.portal_remote_desktop = offer.remote_desktop;
            // Only the file's presence is checked; its content is not read.
            f.portal_token = fs::exists(data / "remote-desktop-token");
        }
        WaylandGlobals globals = probe_wayland_globals();
        f.wayland_connected = globals.connected;
        f.virtual_keyboard = globals.virtual_keyboard;
        f.data_control = globals.data_control;
        // Without SWAYSOCK the value stays empty, which is distinct from a sway whose
        // configuration lacks the binding.
        if (std::getenv("SWAYSOCK")) f.sway_binding = sway_binds_toggle();
    }
    // A device that gives no default configuration leaves the microphone empty, just as having no
    // device does.
    if (auto device = make_portaudio_host()->default_input_device()) {
        if (auto input = device->default_input_config())
            f.microphone = "устройство ввода по умолчанию, " + std::to_string(input->sample_rate) + " Гц, " +
                           std::to_string(input->channels) + " кан.";
    }
    f.service_url = config.service_url;
    f.service_error = reach(config.service_url);
    return f;
}

// The session is probed once, so the printed lines and the exit status come from the same
// findings.
int run() {
    auto found = lines(probe());
    std::cout << render(found) << std::flush;
    return status(found);
}

} // namespace dorima::doctor
