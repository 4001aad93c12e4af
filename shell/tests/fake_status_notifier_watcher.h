/*
 * Gives tray tests a watcher they can inspect. The constructor opens the connection, exports the
 * object and only then requests the name, so a client that sees the name finds the object behind
 * it. Registrations arrive in on_method and are appended to registrations_, which on_property
 * reports over the bus and the test reads directly; item_call goes the other way, to the item.
 * GDBus runs both callbacks in the main context that was the thread's default at construction, so
 * that context has to be iterated for calls to be answered.
 */
#pragma once
// A StatusNotifierWatcher and host of the test's own, on a connection of its own to the test's
// session bus, as a desktop panel would be.
#include "tray_test_support.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace tray_test {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_xml = R"(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
 </interface>
</node>)";

// A watcher and host on a connection of its own, as a panel would be.
class FakeWatcher {
  public:
    // `sender` is the caller's unique name as the bus reports it, while `service` is whatever text
    // the caller passed, so a test can compare the two.
    struct Registration {
        std::string sender;
        std::string service;
    };

    explicit FakeWatcher(std::string address = env_address()) {
        GError* error = nullptr;
        if (address.empty())
            throw std::runtime_error("no DBUS_SESSION_BUS_ADDRESS; run under scripts/test-env");
        // A separate connection and not GLib's shared one, so closing it in the destructor leaves
        // other users of the bus alone. The message-bus flag makes GDBus introduce itself to the
        // bus, without which it would have no unique name and could not request another.
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus_)
            throw std::runtime_error(error->message);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
        static const GDBusInterfaceVTable vtable{on_method, on_property, nullptr, {}};
        // `this` becomes the callbacks' `self`, so the object must stay at its address while
        // registered.
        registration_ = g_dbus_connection_register_object(
            bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, &error);
        // The registration holds its own reference to the interface description, so the parsed
        // node can go.
        g_dbus_node_info_unref(node);
        if (!registration_)
            throw std::runtime_error(error->message);
        // Flag 4 asks the bus not to queue the request: a name that is taken yields a result other
        // than 1 at once, and the constructor throws instead of waiting as second in line.
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", watcher_name, 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply)
            throw std::runtime_error(error->message);
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        if (result != 1)
            throw std::runtime_error("another StatusNotifierWatcher runs on the bus");
    }

    ~FakeWatcher() {
        g_dbus_connection_unregister_object(bus_, registration_);
        // Closing the connection drops the name, as a panel that quits does.
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }

    // Borrowed: the watcher keeps the reference and closes the connection when it is destroyed.
    GDBusConnection* bus() const { return bus_; }
    const std::vector<Registration>& registrations() const { return registrations_; }

    // What a host does with a registered item: the service is a bus name whose object sits at
    // the item's path.
    std::expected<Variant, std::string> item_call(const std::string& service, const char* method,
                                                  GVariant* params) {
        return call(bus_, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                    method, params);
    }

  private:
    static std::string env_address() {
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        return address ? address : "";
    }
    static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                          const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                          gpointer self) {
        auto* watcher = static_cast<FakeWatcher*>(self);
        if (std::string(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            // `service` points into `params`; the Registration's strings copy it, so the entry
            // outlives the call.
            watcher->registrations_.push_back({sender, service});
        }
        // Both methods are answered here, a host registration without being recorded. A null value
        // means an empty reply, which fits because neither method declares an output.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* property, GError**, gpointer self) {
        auto* watcher = static_cast<FakeWatcher*>(self);
        std::string name = property;
        if (name == "IsStatusNotifierHostRegistered")
            return g_variant_new_boolean(TRUE);
        if (name == "ProtocolVersion")
            return g_variant_new_int32(0);
        // What is left is RegisteredStatusNotifierItems. A property added to watcher_xml needs its
        // own branch above, or it would be answered with this string array.
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        for (const auto& r : watcher->registrations_)
            g_variant_builder_add(&items, "s", r.service.c_str());
        return g_variant_builder_end(&items);
    }

    GDBusConnection* bus_ = nullptr;
    guint registration_ = 0;
    std::vector<Registration> registrations_;
};

} // namespace tray_test
