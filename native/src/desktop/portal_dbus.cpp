/*
 * Turns the portal's call-then-signal protocol into one callback per request. A request subscribes
 * to the Response signal on a path worked out from its token, starts a timer and makes the call.
 * Whichever ends it first, the signal, the timer or a call error, goes through Pending::finish,
 * which tears down the rest and runs the callback. The remaining helpers build tokens and paths,
 * watch or close a session, and read strings from results.
 */
#include "desktop/portal_dbus.h"

#include <unistd.h>

#include <atomic>

namespace dorima::portal {
namespace {

// The portal's form of the connection name in object paths: ":1.42" becomes "1_42", since a path
// element may hold neither colon nor dot.
std::string sender_element(GDBusConnection* bus) {
    std::string name = g_dbus_connection_get_unique_name(bus);
    if (!name.empty() && name[0] == ':')
        name.erase(0, 1);
    for (char& c : name)
        if (c == '.')
            c = '_';
    return name;
}

// Changes the error's message in place but does not free it; that stays with the caller.
std::string error_text(GError* error) {
    if (!error)
        return "unknown error";
    // The remote error's D-Bus name says nothing a user could act on.
    g_dbus_error_strip_remote_error(error);
    return error->message;
}

// One request in flight. It keeps itself alive through the shared pointer held by the call's
// callback and by `self` until it has answered.
struct Pending : std::enable_shared_from_this<Pending> {
    GDBusConnection* bus = nullptr;
    std::string path;
    Answered done;
    guint subscription = 0;
    // Holds a reference of its own besides the context's, so finish must both destroy and unref
    // it.
    GSource* timer = nullptr;
    std::shared_ptr<Pending> self;

    ~Pending() { g_object_unref(bus); }

    // The first answer wins. An empty `done` marks the request as answered, so a late signal,
    // timeout or call error does nothing.
    void finish(std::expected<Response, std::string> answer) {
        if (!done)
            return;
        if (subscription)
            g_dbus_connection_signal_unsubscribe(bus, subscription);
        subscription = 0;
        if (timer) {
            g_source_destroy(timer);
            g_source_unref(timer);
            timer = nullptr;
        }
        Answered callback = std::move(done);
        // A moved-from std::function has no guaranteed state, so it is emptied explicitly; the
        // check at the top of finish depends on that, also if the callback leads back here.
        done = nullptr;
        auto keep = std::move(self); // released after the callback returns
        callback(std::move(answer));
    }

    void subscribe(const std::string& on_path) {
        if (subscription)
            g_dbus_connection_signal_unsubscribe(bus, subscription);
        path = on_path;
        // The signal carries a bare `this` without a reference. That holds because finish
        // unsubscribes before it lets go of `self`.
        subscription = g_dbus_connection_signal_subscribe(
            bus, bus_name, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_response, this, nullptr);
    }

    static void on_response(GDBusConnection*, const char*, const char*, const char*, const char*,
                            GVariant* parameters, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        // A reply of another shape is ignored, and the request stays open until a proper one or
        // the timeout.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})")))
            return;
        guint32 code = 2;
        GVariant* results = nullptr;
        // The @ format hands over a new reference to the dictionary, which the shared pointer in
        // Response releases.
        g_variant_get(parameters, "(u@a{sv})", &code, &results);
        pending->finish(Response{code, std::shared_ptr<GVariant>(results, g_variant_unref)});
    }

    static gboolean on_timeout(gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        pending->finish(std::unexpected(std::string("the desktop did not answer in time")));
        return G_SOURCE_REMOVE;
    }

    static void on_called(GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the heap-allocated shared pointer made in request(), so it is freed on every
        // return. It also keeps Pending alive when the Response came before the call's own reply
        // and `self` is already gone.
        auto holder =
            std::unique_ptr<std::shared_ptr<Pending>>(static_cast<std::shared_ptr<Pending>*>(data));
        Pending& pending = **holder;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
            std::string cause = error_text(error);
            g_error_free(error);
            pending.finish(std::unexpected(cause));
            return;
        }
        // The handle points into `reply`, so the reply is released only after the last use of it.
        const char* handle = nullptr;
        g_variant_get(reply, "(&o)", &handle);
        // Portals older than the handle_token option answer on a path of their choosing.
        if (pending.done && handle && pending.path != handle)
            pending.subscribe(handle);
        g_variant_unref(reply);
    }
};

} // namespace

std::expected<GDBusConnection*, std::string> session_bus() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string cause = error_text(error);
        g_error_free(error);
        return std::unexpected("no session bus: " + cause);
    }
    return bus;
}

// The counter is raised before use: process 4711 gets dorima_4711_1, then dorima_4711_2. The
// atomic keeps tokens distinct even across threads.
std::string new_token() {
    static std::atomic<unsigned> counter{0};
    return "dorima_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

std::string request_path(GDBusConnection* bus, const std::string& token) {
    return std::string(object_path) + "/request/" + sender_element(bus) + "/" + token;
}

std::string session_path(GDBusConnection* bus, const std::string& token) {
    return std::string(object_path) + "/session/" + sender_element(bus) + "/" + token;
}

void request(GDBusConnection* bus, const char* interface, const char* method, GVariant* parameters,
             const std::string& token, std::chrono::milliseconds timeout, Answered done) {
    auto pending = std::make_shared<Pending>();
    pending->bus = G_DBUS_CONNECTION(g_object_ref(bus));
    pending->done = std::move(done);
    // A deliberate ownership cycle that keeps the request alive with no outside owner; finish
    // breaks it.
    pending->self = pending;
    // Subscribing comes before the call, or a quick Response could be sent while nobody listens.
    pending->subscribe(request_path(bus, token));
    pending->timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(pending->timer, Pending::on_timeout, pending.get(), nullptr);
    // Attached to the caller's thread-default context, where the signal and the call's reply also
    // arrive; null means the global default context.
    g_source_attach(pending->timer, g_main_context_get_thread_default());
    g_dbus_connection_call(bus, bus_name, object_path, interface, method, parameters,
                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                           static_cast<int>(timeout.count()), nullptr, Pending::on_called,
                           new std::shared_ptr<Pending>(pending));
}

// The callback is copied to the heap because it must outlive this call. GLib deletes it through
// the last argument once the subscription is removed.
guint on_session_closed(GDBusConnection* bus, const std::string& session,
                        std::function<void()> closed) {
    return g_dbus_connection_signal_subscribe(
        bus, bus_name, session_interface, "Closed", session.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
           gpointer data) { (*static_cast<std::function<void()>*>(data))(); },
        new std::function<void()>(std::move(closed)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Passes no reply callback, so a failure to close goes unnoticed.
void close_session(GDBusConnection* bus, const std::string& session) {
    g_dbus_connection_call(bus, bus_name, session.c_str(), session_interface, "Close", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr, nullptr);
}

// Accepts a value typed as a string or as an object path. The borrowed text is copied into the
// result, so it may outlive the dictionary.
std::string lookup_string(GVariant* dictionary, const char* key) {
    if (!dictionary)
        return {};
    const char* value = nullptr;
    if (g_variant_lookup(dictionary, key, "&s", &value) && value)
        return value;
    if (g_variant_lookup(dictionary, key, "&o", &value) && value)
        return value;
    return {};
}

} // namespace dorima::portal
