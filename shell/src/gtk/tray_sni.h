#pragma once
// The tray icon as a StatusNotifierItem of our own on the session bus, with its menu exported
// through libdbusmenu. Hosts call `Activate` for a left click, which a menu-only indicator
// never reports.
#include "tray_linux.h"

#include <gio/gio.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _DbusmenuServer DbusmenuServer;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace shell::detail {

inline constexpr const char* sni_watcher_name = "org.kde.StatusNotifierWatcher";
inline constexpr const char* sni_item_path = "/StatusNotifierItem";
inline constexpr const char* sni_menu_path = "/MenuBar";

// GLib's shared session-bus connection, or nullptr when no session bus runs. GLib is never left
// to launch one: the bus is used only when DBUS_SESSION_BUS_ADDRESS is set or
// $XDG_RUNTIME_DIR/bus is a socket. A full reference.
std::expected<GDBusConnection*, std::string> session_bus_if_running();

// Whether `name` has an owner on `bus` (false when the bus cannot tell).
bool bus_name_has_owner(GDBusConnection* bus, const char* name);

class SniItem {
  public:
    // Exports the item and its menu on `bus` under a bus name of its own and registers it with
    // every StatusNotifierWatcher that appears, now or later. `on_watcher` hears a watcher
    // appear (true) or vanish (false).
    static std::expected<std::unique_ptr<SniItem>, std::string>
    create(GDBusConnection* bus, const TraySpec& tray_spec, GdkPixbuf* icon, const std::string& title,
           LinuxTrayCallbacks callbacks, std::function<void(bool)> on_watcher);
    ~SniItem();
    SniItem(const SniItem&) = delete;
    SniItem& operator=(const SniItem&) = delete;

    // The name the item registers under.
    const std::string& bus_name() const { return bus_name_; }

    // Hosts hear NewIcon and NewToolTip and read the icon and tooltip of `look` from then on.
    void set_look(const TrayLook& look);

  private:
    struct MenuEntry {
        SniItem* owner;
        std::string id;
    };
    SniItem() = default;

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                          gpointer self);
    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* property, GError** error, gpointer self);
    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self);
    static void on_registered(GObject* source, GAsyncResult* result, gpointer self);
    static void on_menu_introspected(GObject* source, GAsyncResult* result, gpointer self);
    static gboolean on_menu_retry(gpointer self);
    static void on_menu_activated(DbusmenuMenuitem*, guint, gpointer entry);

    void report(MouseButton button);
    void check_menu_exported();
    void menu_exported();
    void register_with_watcher();

    GDBusConnection* bus_ = nullptr;
    guint registration_ = 0;
    guint watch_ = 0;
    bool owns_name_ = false;
    std::string bus_name_;
    std::string id_;
    std::string title_;
    bool item_is_menu_ = false;
    GVariant* pixmaps_ = nullptr;
    GVariant* recording_pixmaps_ = nullptr;
    TrayLook look_;
    GCancellable* cancellable_ = nullptr;
    bool watcher_present_ = false;
    bool menu_exported_ = false;
    int menu_checks_ = 0;
    guint menu_retry_ = 0;
    DbusmenuServer* menu_server_ = nullptr;
    DbusmenuMenuitem* menu_root_ = nullptr;
    std::vector<std::unique_ptr<MenuEntry>> menu_entries_;
    LinuxTrayCallbacks callbacks_;
    std::function<void(bool)> on_watcher_;
};

} // namespace shell::detail
