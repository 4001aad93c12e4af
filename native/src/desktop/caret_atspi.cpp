/*
 * Finds the character before the caret from two sources. libatspi delivers focus events on the
 * main loop, and on_focus keeps the bus name and path of the focused object; the reader later
 * questions that object through GDBus, on a connection of its own, with all its calls drawing on
 * one deadline. make_caret_reader has to set up both before a read can succeed. The shared state
 * is plain globals without a lock, hence the main thread only.
 */
#include "desktop/caret_atspi.h"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace dorima {
namespace {

// The accessibility bus, for the reads, and the object that last took the focus: its
// application's name on that bus and its path (main thread only).
GDBusConnection* a11y_bus = nullptr;
std::string focused_name, focused_path;

// libatspi tells us of the focus (it asks the applications to send those events at all).
void on_focus(AtspiEvent* event, void*) {
    AtspiObject* source = event->source ? ATSPI_OBJECT(event->source) : nullptr;
    if (source && source->app && source->app->bus_name && source->path) {
        // detail1 is nonzero when the focus is gained and 0 when it is lost. A loss clears the
        // record only if it names the object on record: if the new field's gain arrives before the
        // old field's loss, the late loss must not wipe the new focus.
        if (event->detail1) {
            focused_name = source->app->bus_name;
            focused_path = source->path;
        } else if (focused_name == source->app->bus_name && focused_path == source->path) {
            focused_name.clear(), focused_path.clear();
        }
    }
    // The callback owns the event and has to free it; the name and path kept above are copies and
    // outlive it.
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

// libatspi looks the bus up without a time limit and would start a session bus of its own
// where none is set; ask with one first, and only where a session bus exists.
std::string accessibility_bus_address(std::chrono::milliseconds limit) {
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code error;
    // With the error_code overload, a runtime directory that cannot be examined counts as no bus
    // instead of throwing.
    if (!(session && *session) && !(runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", error)))
        return {};
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return {};
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                  nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                                  static_cast<int>(limit.count()), nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return {};
    const gchar* address = nullptr;
    // "&s" lends a pointer into the reply, so the text is copied before the unref.
    g_variant_get(reply, "(&s)", &address);
    std::string out = address ? address : "";
    g_variant_unref(reply);
    return out;
}

using Clock = std::chrono::steady_clock;

// One call on the accessibility bus with what is left of the budget: libatspi's own calls
// overrun their time limit on an application's direct connection, GDBus keeps to it.
GVariant* call(Clock::time_point deadline, const std::string& name, const std::string& path, const char* interface,
               const char* method, GVariant* args, const char* reply_type) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A spent budget must not reach GDBus, which reads a timeout of -1 as its own default, a
    // matter of many seconds. The arguments are still floating here; the call below would have
    // consumed them, so this path sinks and releases them itself.
    if (left <= 0) {
        if (args) g_variant_unref(g_variant_ref_sink(args));
        return nullptr;
    }
    // Null on an error, a timeout or a reply of another type than reply_type, so callers can
    // unpack a non-null reply without checking its shape.
    return g_dbus_connection_call_sync(a11y_bus, name.c_str(), path.c_str(), interface, method, args,
                                       G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                       static_cast<int>(left), nullptr, nullptr);
}

// The states arrive as an array of 32-bit words with one bit per state: state 40 is bit 8 of word
// 1. A state beyond the words received counts as not set.
bool has_state(GVariant* states, AtspiStateType state) {
    GVariant* words = g_variant_get_child_value(states, 0);
    gsize count = 0;
    const auto* bits = static_cast<const guint32*>(g_variant_get_fixed_array(words, &count, sizeof(guint32)));
    const auto index = static_cast<gsize>(state);
    const bool set = index / 32 < count && (bits[index / 32] >> (index % 32) & 1u);
    g_variant_unref(words);
    return set;
}

// Consumes the reply, so the result of call() can be passed straight in, null included. A property
// read wraps its number in a variant, "(v)"; a method answers with a bare "(i)".
std::optional<gint32> single_int(GVariant* reply) {
    if (!reply) return std::nullopt;
    gint32 value = 0;
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)"))) {
        GVariant* inner = nullptr;
        g_variant_get(reply, "(v)", &inner);
        if (g_variant_is_of_type(inner, G_VARIANT_TYPE_INT32)) value = g_variant_get_int32(inner);
        g_variant_unref(inner);
    } else {
        g_variant_get(reply, "(i)", &value);
    }
    g_variant_unref(reply);
    return value;
}

std::optional<std::string> read_before_caret(std::chrono::milliseconds budget) {
    if (focused_name.empty()) return std::nullopt;
    const std::string name = focused_name, path = focused_path;
    // One deadline for the whole exchange: with a budget of 200 ms, a first answer after 150 ms
    // leaves 50 ms for all the remaining calls together.
    const auto deadline = Clock::now() + budget;
    constexpr const char* text = "org.a11y.atspi.Text";

    // Our own widgets would answer from the main loop this call blocks.
    GVariant* pid = call(deadline, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
    if (!pid) return std::nullopt;
    guint32 owner = 0;
    g_variant_get(pid, "(u)", &owner);
    g_variant_unref(pid);
    if (owner == static_cast<guint32>(getpid())) return std::nullopt;

    GVariant* states = call(deadline, name, path, "org.a11y.atspi.Accessible", "GetState", nullptr, "(au)");
    if (!states) return std::nullopt;
    // The record of the focus comes from an earlier event and may be out of date, so the object
    // itself is asked again; the editable state rules out read-only text.
    const bool editable_focus = has_state(states, ATSPI_STATE_FOCUSED) && has_state(states, ATSPI_STATE_EDITABLE);
    g_variant_unref(states);
    if (!editable_focus) return std::nullopt;

    auto caret = single_int(call(deadline, name, path, "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", text, "CaretOffset"), "(v)"));
    auto selections = caret ? single_int(call(deadline, name, path, text, "GetNSelections", nullptr, "(i)")) : std::nullopt;
    if (!caret || !selections) return std::nullopt;
    // A paste replaces the selection: what precedes it counts.
    if (*selections > 0) {
        GVariant* range = call(deadline, name, path, text, "GetSelection", g_variant_new("(i)", 0), "(ii)");
        if (!range) return std::nullopt;
        gint32 start = 0, end = 0;
        g_variant_get(range, "(ii)", &start, &end);
        g_variant_unref(range);
        // The caret may stand at either end of the selection, so the smallest offset is its start:
        // caret 9 with a selection from 4 to 9 gives 4, and the character at offset 3 is read.
        caret = std::min({*caret, start, end});
    }
    if (*caret < 0) return std::nullopt;
    // Nothing precedes offset 0, and the request below would start at -1. The empty string is an
    // answer, unlike nullopt.
    if (*caret == 0) return std::string();
    // AT-SPI offsets count characters, not bytes, so this one character can be several bytes of
    // UTF-8.
    GVariant* got = call(deadline, name, path, text, "GetText", g_variant_new("(ii)", *caret - 1, *caret), "(s)");
    if (!got) return std::nullopt;
    const gchar* before = nullptr;
    g_variant_get(got, "(&s)", &before);
    std::string out = before ? before : "";
    g_variant_unref(got);
    return out;
}

} // namespace

// The setup happens once; after it has succeeded, a further call only makes another reader with
// its own budget. A failed setup returns an empty function, which the caller must test for before
// calling it.
std::function<std::optional<std::string>()> make_caret_reader(std::chrono::milliseconds budget) {
    static bool started = false;
    if (!started) {
        const std::string address = accessibility_bus_address(std::chrono::milliseconds(500));
        GError* error = nullptr;
        if (!address.empty())
            a11y_bus = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
        if (error) g_clear_error(&error);
        // The order matters: atspi_init is reached only when the bus has already been found and
        // connected to, because libatspi's own lookup has no time limit.
        if (!a11y_bus || atspi_init() != 0) {
            std::cerr << "[inject] no accessibility bus: dictations follow on only within the same window\n";
            return {};
        }
        // libatspi would give the registry 15 s while it is new.
        atspi_set_timeout(500, 0);
        AtspiEventListener* listener = atspi_event_listener_new(on_focus, nullptr, nullptr);
        // Only changes of focus are reported, so a field focused before this point stays unknown
        // until the focus moves.
        if (!atspi_event_listener_register(listener, "object:state-changed:focused", &error)) {
            std::cerr << "[inject] accessibility focus events unavailable: " << (error ? error->message : "?") << "\n";
            if (error) g_error_free(error);
            g_object_unref(listener);
            return {};
        }
        started = true;
    }
    // The budget starts anew at each call of the reader, not here.
    return [budget] { return read_before_caret(budget); };
}

} // namespace dorima
