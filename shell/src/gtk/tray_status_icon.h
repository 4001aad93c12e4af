#pragma once
// The tray icon on XEmbed system trays (GtkStatusIcon), used only where no StatusNotifierItem
// host runs: such trays report clicks by button, which the item protocol's hosts do not.
#include "tray_linux.h"

#include <gtk/gtk.h>

#include <memory>
#include <string>

namespace shell::detail {

// Whether an XEmbed system tray runs on the default display: the `_NET_SYSTEM_TRAY_S<screen>`
// selection has an owner. False on displays other than X11.
bool xembed_tray_present();

class StatusIconTray {
  public:
    StatusIconTray(const TraySpec& tray_spec, GdkPixbuf* icon, const std::string& title,
                   LinuxTrayCallbacks callbacks);
    ~StatusIconTray();
    StatusIconTray(const StatusIconTray&) = delete;
    StatusIconTray& operator=(const StatusIconTray&) = delete;

    void set_visible(bool visible);
    void set_look(const TrayLook& look);

  private:
    struct Item {
        StatusIconTray* owner;
        std::string id;
    };
    static gboolean on_button_release(GObject*, GdkEventButton* event, gpointer self);
    static void on_popup_menu(GObject*, guint button, guint time, gpointer self);
    static void on_item_activate(GtkMenuItem*, gpointer item);
    void popup_menu();

    GObject* icon_ = nullptr; // the GtkStatusIcon
    GdkPixbuf* picture_ = nullptr;
    GdkPixbuf* recording_picture_ = nullptr;
    std::string title_;
    GtkWidget* menu_ = nullptr;
    bool menu_on_left_click_ = false;
    LinuxTrayCallbacks callbacks_;
    std::vector<std::unique_ptr<Item>> items_;
};

} // namespace shell::detail
