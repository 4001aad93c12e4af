#include "desktop/caret_atspi.h"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace dorima {
namespace {

// The object that last took the focus (main thread only).
AtspiAccessible* focused = nullptr;

void on_focus(AtspiEvent* event, void*) {
    if (event->source && event->detail1) {
        if (focused) g_object_unref(focused);
        focused = ATSPI_ACCESSIBLE(g_object_ref(event->source));
    } else if (event->source == focused && focused) {
        g_object_unref(focused);
        focused = nullptr;
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

// libatspi looks the bus up without a time limit and would start a session bus of its own
// where none is set; ask with one first, and only where a session bus exists.
bool accessibility_bus_answers(std::chrono::milliseconds limit) {
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code error;
    if (!(session && *session) && !(runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", error)))
        return false;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                  nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                                  static_cast<int>(limit.count()), nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

using Clock = std::chrono::steady_clock;

// Each call gets what is left of the budget; nothing once it is spent.
bool arm(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    atspi_set_timeout(static_cast<gint>(left), 0);
    return true;
}

std::optional<std::string> read_before_caret(std::chrono::milliseconds budget) {
    if (!focused) return std::nullopt;
    const auto deadline = Clock::now() + budget;
    AtspiAccessible* object = ATSPI_ACCESSIBLE(g_object_ref(focused));
    std::optional<std::string> before;
    GError* error = nullptr;
    AtspiText* text = nullptr;
    // Our own widgets answer from the main loop this call blocks.
    if (arm(deadline) && atspi_accessible_get_process_id(object, &error) != static_cast<guint>(getpid()) && !error) {
        atspi_accessible_clear_cache(object);
        AtspiStateSet* states = arm(deadline) ? atspi_accessible_get_state_set(object) : nullptr;
        const bool editable_focus = states && atspi_state_set_contains(states, ATSPI_STATE_FOCUSED) &&
                                    atspi_state_set_contains(states, ATSPI_STATE_EDITABLE);
        if (states) g_object_unref(states);
        if (editable_focus && arm(deadline)) text = atspi_accessible_get_text_iface(object);
    }
    if (text && arm(deadline)) {
        const gint caret = atspi_text_get_caret_offset(text, &error);
        if (!error && caret == 0) before = std::string();
        if (!error && caret > 0 && arm(deadline)) {
            gchar* got = atspi_text_get_text(text, caret - 1, caret, &error);
            if (!error && got) before = std::string(got);
            g_free(got);
        }
    }
    if (text) g_object_unref(text);
    if (error) g_error_free(error);
    g_object_unref(object);
    return before;
}

} // namespace

std::function<std::optional<std::string>()> make_caret_reader(std::chrono::milliseconds budget) {
    static bool started = false;
    if (!started) {
        if (!accessibility_bus_answers(std::chrono::milliseconds(500)) || atspi_init() != 0) {
            std::cerr << "[inject] no accessibility bus: dictations follow on only within the same window\n";
            return {};
        }
        AtspiEventListener* listener = atspi_event_listener_new(on_focus, nullptr, nullptr);
        GError* error = nullptr;
        if (!atspi_event_listener_register(listener, "object:state-changed:focused", &error)) {
            std::cerr << "[inject] accessibility focus events unavailable: " << (error ? error->message : "?") << "\n";
            if (error) g_error_free(error);
            g_object_unref(listener);
            return {};
        }
        started = true;
    }
    return [budget] { return read_before_caret(budget); };
}

} // namespace dorima
