#pragma once
// What the xdg-desktop-portal clients share: the session bus, request and session object paths
// predicted from our tokens, and one portal request (a call whose answer comes later as the
// Response signal of a Request object). Main thread only; every answer arrives on the GLib
// main context that was the thread's default when the request began.
#include <gio/gio.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace dorima::portal {

inline constexpr const char* bus_name = "org.freedesktop.portal.Desktop";
inline constexpr const char* object_path = "/org/freedesktop/portal/desktop";
inline constexpr const char* session_interface = "org.freedesktop.portal.Session";

// The session bus, a new reference; the cause of a failure.
std::expected<GDBusConnection*, std::string> session_bus();

// A token unique in this process, valid as a D-Bus path element.
std::string new_token();
// The paths the portal gives a request or a session made with `token` by this connection.
std::string request_path(GDBusConnection* bus, const std::string& token);
std::string session_path(GDBusConnection* bus, const std::string& token);

struct Response {
    guint32 code = 2; // 0 granted, 1 refused by the user, 2 ended otherwise
    std::shared_ptr<GVariant> results;
};
using Answered = std::function<void(std::expected<Response, std::string>)>;

// Calls `method` of `interface` on the portal with `parameters` (floating; its options carry
// "handle_token" = `token`), having subscribed to the Response on the predicted request path
// first. `done` runs exactly once: the response, or the call's error, or a timeout after
// `timeout`. Deleting nothing is needed: the request owns itself until it has answered.
void request(GDBusConnection* bus, const char* interface, const char* method, GVariant* parameters,
             const std::string& token, std::chrono::milliseconds timeout, Answered done);

// Subscribes to the portal session's Closed signal; the id for
// g_dbus_connection_signal_unsubscribe.
guint on_session_closed(GDBusConnection* bus, const std::string& session,
                        std::function<void()> closed);

// Asks the portal to close the session; does not wait.
void close_session(GDBusConnection* bus, const std::string& session);

// A string from an a{sv} dictionary, or empty.
std::string lookup_string(GVariant* dictionary, const char* key);

} // namespace dorima::portal
