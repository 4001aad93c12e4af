/*
 * Publishes the tray icon as a StatusNotifierItem object on the session bus, with its menu
 * exported beside it by libdbusmenu. SniItem::create sets up the object, bus name, menu and
 * watcher watch in that order; the rest runs from main loop callbacks that hold a plain pointer to
 * the item. Registration with the watcher waits for two things, a watcher being present and the
 * menu answering on the bus, and whichever comes second triggers it. From then on hosts read
 * properties and send clicks, and set_look signals them to read again. The destructor has to stop
 * every callback before the item goes.
 */
#include "tray_sni.h"

#include "single_instance.h"

#include "tray_icon_pixmap.h"

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace shell::detail {

namespace {

constexpr const char* item_interface = "org.kde.StatusNotifierItem";
// GDBus learns the interface from this text, so the names and types here must agree with what
// on_get_property returns and on_method accepts.
constexpr const char* item_introspection = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

// Sizes hosts commonly draw at; each picks the nearest.
constexpr std::array<int, 5> pixmap_sizes{16, 22, 32, 48, 64};

// Frees the error as well as reading it, so the caller must not use it afterwards.
std::string take_error(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    return text;
}

// The value is floating: the tooltip tuple that takes it in, or GDBus when it is a property's
// answer, becomes its owner.
GVariant* empty_pixmaps() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// Keeps bus names apart when one process makes several items: process 4321 asks for names ending
// in -4321-1, then -4321-2.
std::atomic<int> item_counter{0};

} // namespace

// Three outcomes: a connection whose reference the caller must release, nullptr when there is no
// bus address, which is no error, and an error when an address exists but connecting fails.
std::expected<GDBusConnection*, std::string> session_bus_if_running() {
    // libdbusmenu only reaches the bus through GLib's shared session connection, so the
    // process's address must name the bus (GLib does not look at $XDG_RUNTIME_DIR/bus).
    std::string address = session_bus_address();
    if (address.empty())
        return nullptr;
    // Must come before g_bus_get_sync, since GLib reads the address when it first makes the shared
    // connection.
    g_setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), TRUE);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus)
        return std::unexpected("g_bus_get_sync: " + take_error(error));
    // The bus going away must not end the application.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

// Blocks until the bus answers. A failed call is logged and counts as no owner, so callers cannot
// tell the two apart.
bool bus_name_has_owner(GDBusConnection* bus, const char* name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, &error);
    if (!reply) {
        std::cerr << "[tray] NameHasOwner " << name << ": " << take_error(error) << "\n";
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// Any early return destroys the half-built item, which is why the destructor tests each member
// before releasing it. The item's address is handed to callbacks as user data, so it must stay at
// the same place on the heap for its whole life.
std::expected<std::unique_ptr<SniItem>, std::string>
SniItem::create(GDBusConnection* bus, const TraySpec& tray_spec, GdkPixbuf* icon,
                const std::string& title, LinuxTrayCallbacks callbacks,
                std::function<void(bool)> on_watcher) {
    std::unique_ptr<SniItem> item(new SniItem());
    item->bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    item->id_ = tray_spec.id;
    item->title_ = title;
    item->item_is_menu_ = tray_spec.menu_on_left_click;
    item->callbacks_ = std::move(callbacks);
    item->on_watcher_ = std::move(on_watcher);
    item->cancellable_ = g_cancellable_new();
    // Hosts draw these as they are: the item protocol has no monochrome template image.
    item->pixmaps_ = icon_pixmaps(icon, pixmap_sizes);
    // Both sets of images are made once here, so switching the recording look later only chooses
    // between them. Without an icon both become empty arrays.
    GdkPixbuf* recording = icon ? with_recording_dot(icon) : nullptr;
    item->recording_pixmaps_ = icon_pixmaps(recording, pixmap_sizes);
    if (recording)
        g_object_unref(recording);

    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(item_introspection, &error);
    if (!node)
        return std::unexpected("g_dbus_node_info_new_for_xml: " + take_error(error));
    static const GDBusInterfaceVTable vtable{on_method, on_get_property, nullptr, {}};
    // The object goes on the bus after its texts and images are set, because a host may read them
    // as soon as it finds the object.
    item->registration_ = g_dbus_connection_register_object(
        bus, sni_item_path, g_dbus_node_info_lookup_interface(node, item_interface), &vtable,
        item.get(), nullptr, &error);
    // The registration holds its own reference to the interface description, so the parsed node
    // can go whether or not registering worked.
    g_dbus_node_info_unref(node);
    if (!item->registration_)
        return std::unexpected("g_dbus_connection_register_object " + std::string(sni_item_path) +
                               ": " + take_error(error));

    // A name of our own, as the item protocol names them; the unique name serves otherwise.
    std::string wanted = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
                         std::to_string(++item_counter);
    // With this flag the bus refuses a name that is taken instead of queueing for it, so the reply
    // settles at once which name is used.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", wanted.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply)
        return std::unexpected("RequestName " + wanted + ": " + take_error(error));
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // Remembered so that the destructor gives back only a name it really got; with any other
    // result the connection's unique name is registered instead.
    item->owns_name_ = result == 1; // PRIMARY_OWNER
    item->bus_name_ = item->owns_name_ ? wanted : g_dbus_connection_get_unique_name(bus);

    item->menu_server_ = dbusmenu_server_new(sni_menu_path);
    // Id 0 is the menu's root, so the entries below count from 1.
    item->menu_root_ = dbusmenu_menuitem_new_with_id(0);
    int next_id = 1;
    for (const auto& entry : tray_spec.menu) {
        // Each entry has its own allocation because the signal handler keeps its address, which
        // would change if the entries lay directly in a growing vector.
        auto& data = item->menu_entries_.emplace_back(
            std::make_unique<MenuEntry>(MenuEntry{item.get(), entry.id}));
        DbusmenuMenuitem* mi = dbusmenu_menuitem_new_with_id(next_id++);
        dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, entry.label.c_str());
        g_signal_connect(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_menu_activated),
                         data.get());
        dbusmenu_menuitem_child_append(item->menu_root_, mi);
        // The root holds its own reference to the child, so this one is no longer needed.
        g_object_unref(mi);
    }
    dbusmenu_server_set_root(item->menu_server_, item->menu_root_);
    // Only starts the first check; the answer arrives through the main loop, after this method has
    // returned.
    item->check_menu_exported();

    // Set up last, so the watcher callbacks find a complete item. The watch also reports the
    // present state, so a watcher that was already running is handled like one that starts later.
    item->watch_ = g_bus_watch_name_on_connection(
        bus, sni_watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
        on_watcher_vanished, item.get(), nullptr);
    return item;
}

// Sources that call back with this pointer are stopped first, then the menu and the bus object are
// released. The connection is let go last because unregistering the object and releasing the name
// still use it.
SniItem::~SniItem() {
    if (watch_)
        g_bus_unwatch_name(watch_);
    if (menu_retry_)
        g_source_remove(menu_retry_);
    // Calls still under way finish later with a cancelled error, after the item is gone; their
    // callbacks check for that error before they use the pointer.
    if (cancellable_) {
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
    }
    // Menu items may be held elsewhere and outlive this object, so their handlers are cut off
    // before the entries they point at are freed.
    for (const auto& entry : menu_entries_)
        if (menu_root_)
            for (GList* l = dbusmenu_menuitem_get_children(menu_root_); l; l = l->next)
                g_signal_handlers_disconnect_by_data(l->data, entry.get());
    if (menu_server_)
        g_object_unref(menu_server_);
    if (menu_root_)
        g_object_unref(menu_root_);
    if (registration_)
        g_dbus_connection_unregister_object(bus_, registration_);
    // Sent without a callback or a cancellable: nothing waits for the answer, and cancellable_ has
    // already been cancelled.
    if (owns_name_)
        g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "ReleaseName",
                               g_variant_new("(s)", bus_name_.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    if (pixmaps_)
        g_variant_unref(pixmaps_);
    if (recording_pixmaps_)
        g_variant_unref(recording_pixmaps_);
    if (bus_)
        g_object_unref(bus_);
}

void SniItem::report(MouseButton button) {
    auto on_event = callbacks_.on_event; // the handler may end the tray
    if (on_event)
        on_event({TrayEvent::Kind::Click, button, ButtonState::Up});
}

void SniItem::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                        gpointer self) {
    auto* item = static_cast<SniItem*>(self);
    const std::string name = method;
    // ContextMenu and Scroll are accepted and answered though they do nothing, so a host that
    // sends them gets no error.
    if (name != "Activate" && name != "SecondaryActivate" && name != "ContextMenu" &&
        name != "Scroll") {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", ("no method " + name).c_str());
        return;
    }
    // Answer first: the host waits for the reply, and the handler may take long or end the tray.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Activate is the primary (left) click, SecondaryActivate the middle one. The host shows
    // the exported menu itself on a right click; scrolling means nothing to this icon.
    if (name == "Activate")
        item->report(MouseButton::Left);
    else if (name == "SecondaryActivate")
        item->report(MouseButton::Middle);
}

GVariant* SniItem::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer self) {
    auto* item = static_cast<SniItem*>(self);
    const std::string name = property;
    if (name == "Category")
        return g_variant_new_string("ApplicationStatus");
    if (name == "Id")
        return g_variant_new_string(item->id_.c_str());
    if (name == "Title")
        return g_variant_new_string(item->title_.c_str());
    if (name == "Status")
        return g_variant_new_string("Active");
    if (name == "WindowId")
        return g_variant_new_int32(0);
    if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
        name == "AttentionIconName" || name == "AttentionMovieName")
        return g_variant_new_string("");
    // GDBus takes over the returned reference, so an extra one is added and the item keeps its own
    // for the next read.
    if (name == "IconPixmap")
        return g_variant_ref(item->look_.recording ? item->recording_pixmaps_ : item->pixmaps_);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap")
        return empty_pixmaps();
    // An empty tooltip falls back to the title, so the host has a text to show before set_look has
    // given one.
    if (name == "ToolTip")
        return g_variant_new(
            "(s@a(iiay)ss)", "", empty_pixmaps(),
            (item->look_.tooltip.empty() ? item->title_ : item->look_.tooltip).c_str(), "");
    if (name == "ItemIsMenu")
        return g_variant_new_boolean(item->item_is_menu_);
    if (name == "Menu")
        return g_variant_new_object_path(sni_menu_path);
    // GDBus expects the error to be set whenever nullptr is returned.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

// Signals only what changed: when recording goes from false to true under the same tooltip,
// NewIcon is sent and NewToolTip is not. An equal look sends nothing.
void SniItem::set_look(const TrayLook& look) {
    if (look == look_)
        return;
    const bool icon_changed = look.recording != look_.recording;
    const bool tooltip_changed = look.tooltip != look_.tooltip;
    // Stored before the signals go out, because hosts answer them by reading the properties, which
    // come from look_.
    look_ = look;
    // The item protocol's hosts read the properties again when told.
    for (const char* signal :
         {icon_changed ? "NewIcon" : nullptr, tooltip_changed ? "NewToolTip" : nullptr}) {
        if (!signal)
            continue;
        GError* error = nullptr;
        if (!g_dbus_connection_emit_signal(bus_, nullptr, sni_item_path, item_interface, signal,
                                           nullptr, &error))
            std::cerr << "[tray] " << signal << ": " << take_error(error) << "\n";
    }
}

void SniItem::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    auto* item = static_cast<SniItem*>(self);
    item->watcher_present_ = true;
    // Every new watcher (a restarted panel too) learns of the item afresh.
    if (item->menu_exported_)
        item->register_with_watcher();
    if (item->on_watcher_)
        item->on_watcher_(true);
}

// The item stays on the bus and keeps its name; only the flag changes, and the next watcher
// triggers a new registration.
void SniItem::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* item = static_cast<SniItem*>(self);
    item->watcher_present_ = false;
    if (item->on_watcher_)
        item->on_watcher_(false);
}

// Asynchronous, so a watcher that is slow to answer does not hold up the main loop. It passes the
// name settled in create, either the item's own or the connection's unique one.
void SniItem::register_with_watcher() {
    g_dbus_connection_call(bus_, sni_watcher_name, "/StatusNotifierWatcher", sni_watcher_name,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, on_registered, this);
}

// libdbusmenu exports the menu only once its own request for the bus completes, which may be
// after a watcher appears; a host reads the menu as soon as the item registers. So the item
// registers only once the menu answers on the bus.
void SniItem::check_menu_exported() {
    // The process calls its own unique name, so the question reaches the menu object by the way a
    // host's would.
    g_dbus_connection_call(bus_, g_dbus_connection_get_unique_name(bus_), sni_menu_path,
                           "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                           G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
                           on_menu_introspected, this);
}

void SniItem::on_menu_introspected(GObject* source, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // This check must come before self is used: the destructor cancels the call, so here the item
    // may no longer exist.
    if (!reply && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(error);
        return;
    }
    auto* item = static_cast<SniItem*>(self);
    bool exported = false;
    if (reply) {
        const gchar* xml = nullptr;
        g_variant_get(reply, "(&s)", &xml);
        // An error reply and a description that lacks the menu interface both count as not ready,
        // and lead to another try.
        exported = std::string(xml).find("com.canonical.dbusmenu") != std::string::npos;
        g_variant_unref(reply);
    }
    const std::string why = error ? error->message : "the menu is not exported";
    if (error)
        g_error_free(error);
    if (exported)
        return item->menu_exported();
    // The first check runs at once and 199 more follow 10 ms apart, which makes about 2 s, plus
    // the time the calls take.
    if (++item->menu_checks_ >= 200) {
        // Better an icon whose menu is late than no icon.
        std::cerr << "[tray] menu not on the bus after 2 s (" << why << "); registering anyway\n";
        return item->menu_exported();
    }
    // The id is kept so that the destructor can remove a retry that is still waiting.
    item->menu_retry_ = g_timeout_add(10, on_menu_retry, item);
}

gboolean SniItem::on_menu_retry(gpointer self) {
    auto* item = static_cast<SniItem*>(self);
    // Returning G_SOURCE_REMOVE ends this source, so its id is cleared; otherwise the destructor
    // would try to remove a source that is gone.
    item->menu_retry_ = 0;
    item->check_menu_exported();
    return G_SOURCE_REMOVE;
}

// Runs once the checks succeed or are given up. With no watcher present it only sets the flag, and
// on_watcher_appeared registers later.
void SniItem::menu_exported() {
    menu_exported_ = true;
    if (watcher_present_)
        register_with_watcher();
}

// Only logs a failure and ignores the item pointer, so it may run after the item is destroyed. A
// refused registration is not retried until a watcher next appears.
void SniItem::on_registered(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
        g_variant_unref(reply);
        return;
    }
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(error);
        return;
    }
    std::cerr << "[tray] RegisterStatusNotifierItem: " << take_error(error) << "\n";
}

void SniItem::on_menu_activated(DbusmenuMenuitem*, guint, gpointer data) {
    auto* entry = static_cast<MenuEntry*>(data);
    // The callback is copied, and the id below as well, because the handler may destroy the item
    // and with it this entry while it is still running.
    auto on_menu = entry->owner->callbacks_.on_menu;
    if (on_menu)
        on_menu(std::string(entry->id));
}

} // namespace shell::detail
