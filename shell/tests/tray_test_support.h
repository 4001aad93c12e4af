#pragma once
// Shared pieces of the tray tests: GTK on the test display and a main loop that runs until
// something has happened.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace tray_test {

inline void init_gtk_once() {
    static const bool ok = [] {
        g_set_application_name("ДОРИМА");
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    ASSERT_TRUE(ok) << "gtk_init_check failed; run under scripts/test-env";
}

// Runs the default main context until `done` holds; false after a generous deadline, which only
// guards against hanging forever.
inline bool spin_until(const std::function<bool()>& done, int seconds = 10) {
    const gint64 deadline = g_get_monotonic_time() + gint64(seconds) * G_USEC_PER_SEC;
    guint wake = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && g_get_monotonic_time() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(wake);
    return done();
}

inline void spin_for(int milliseconds) {
    const gint64 until = g_get_monotonic_time() + gint64(milliseconds) * 1000;
    spin_until([&] { return g_get_monotonic_time() >= until; });
}

struct VariantDeleter {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

// A D-Bus call made without blocking the main context, which also serves the callee when it
// lives in this process.
inline std::expected<Variant, std::string> call(GDBusConnection* bus, const char* dest,
                                                const char* path, const char* iface,
                                                const char* method, GVariant* params,
                                                const GVariantType* reply_type = nullptr) {
    struct Result {
        bool done = false;
        GVariant* reply = nullptr;
        std::string error;
    } result;
    g_dbus_connection_call(
        bus, dest, path, iface, method, params, reply_type, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* r = static_cast<Result*>(data);
            GError* error = nullptr;
            r->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
            if (!r->reply) {
                r->error = error ? error->message : "unknown error";
                g_clear_error(&error);
            }
            r->done = true;
        },
        &result);
    spin_until([&] { return result.done; });
    if (!result.done)
        return std::unexpected(std::string(method) + ": no reply");
    if (!result.reply)
        return std::unexpected(std::string(method) + ": " + result.error);
    return Variant(result.reply);
}

} // namespace tray_test
