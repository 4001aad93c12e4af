/*
 * Shows the tray icon on an XEmbed tray through GtkStatusIcon, with a GTK menu built once from the
 * tray spec. The constructor connects the GTK signals to static handlers, which find their object
 * again through the user-data pointer. Button releases become click events or open the menu, and
 * menu activations reach the callbacks as entry ids. Look changes choose between two pictures
 * prepared at construction.
 */
#include "tray_status_icon.h"

#include "tray_icon_pixmap.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xlib.h>

// GtkStatusIcon is deprecated, yet it is the only GTK 3 way onto an XEmbed tray.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace shell::detail {

bool xembed_tray_present() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return false;
    Display* x = gdk_x11_display_get_xdisplay(display);
    // The tray selection is per screen: on screen 0 the name is "_NET_SYSTEM_TRAY_S0".
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(XDefaultScreen(x));
    Atom selection = XInternAtom(x, name.c_str(), False);
    return XGetSelectionOwner(x, selection) != None;
}

StatusIconTray::StatusIconTray(const TraySpec& tray_spec, GdkPixbuf* icon, const std::string& title,
                               LinuxTrayCallbacks callbacks)
    : title_(title), menu_on_left_click_(tray_spec.menu_on_left_click),
      callbacks_(std::move(callbacks)) {
    if (icon) {
        // Both pictures are references this object owns until its destructor. Without an icon both
        // stay null, and set_look then changes the tooltip only.
        picture_ = GDK_PIXBUF(g_object_ref(icon));
        recording_picture_ = with_recording_dot(icon);
    }
    GtkStatusIcon* status_icon =
        icon ? gtk_status_icon_new_from_pixbuf(icon) : gtk_status_icon_new();
    icon_ = G_OBJECT(status_icon);
    gtk_status_icon_set_name(status_icon, tray_spec.id.c_str());
    gtk_status_icon_set_title(status_icon, title.c_str());
    gtk_status_icon_set_tooltip_text(status_icon, title.c_str());

    menu_ = gtk_menu_new();
    // A reference of our own keeps the pointer valid through gtk_widget_destroy, up to the
    // matching unref in the destructor.
    g_object_ref_sink(menu_);
    for (const auto& entry : tray_spec.menu) {
        // Each Item has its own allocation, so the pointer given to the signal stays valid when
        // items_ grows.
        auto& item = items_.emplace_back(std::make_unique<Item>(Item{this, entry.id}));
        GtkWidget* widget = gtk_menu_item_new_with_label(entry.label.c_str());
        g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), item.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    }
    gtk_widget_show_all(menu_);

    // Clicks are taken from the button releases: `activate` comes on the press.
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button_release), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup_menu), this);
}

StatusIconTray::~StatusIconTray() {
    // Disconnected first, so that nothing emitted during the teardown calls back into this object.
    g_signal_handlers_disconnect_by_data(icon_, this);
    gtk_status_icon_set_visible(GTK_STATUS_ICON(icon_), FALSE);
    g_object_unref(icon_);
    // The menu goes while items_ still exists, since its entries' handlers point into it.
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    if (picture_)
        g_object_unref(picture_);
    if (recording_picture_)
        g_object_unref(recording_picture_);
}

void StatusIconTray::set_visible(bool visible) {
    gtk_status_icon_set_visible(GTK_STATUS_ICON(icon_), visible);
}

void StatusIconTray::set_look(const TrayLook& look) {
    GtkStatusIcon* status_icon = GTK_STATUS_ICON(icon_);
    if (GdkPixbuf* picture = look.recording ? recording_picture_ : picture_)
        gtk_status_icon_set_from_pixbuf(status_icon, picture);
    gtk_status_icon_set_tooltip_text(status_icon,
                                     (look.tooltip.empty() ? title_ : look.tooltip).c_str());
}

gboolean StatusIconTray::on_button_release(GObject*, GdkEventButton* event, gpointer self) {
    auto* tray = static_cast<StatusIconTray*>(self);
    // Here the left button opens the menu and no click is reported.
    if (event->button == GDK_BUTTON_PRIMARY && tray->menu_on_left_click_) {
        tray->popup_menu();
        return TRUE;
    }
    if (event->button == GDK_BUTTON_PRIMARY || event->button == GDK_BUTTON_MIDDLE) {
        auto on_event = tray->callbacks_.on_event; // the handler may end the tray
        if (on_event)
            on_event({TrayEvent::Kind::Click,
                      event->button == GDK_BUTTON_PRIMARY ? MouseButton::Left : MouseButton::Middle,
                      ButtonState::Up});
        return TRUE;
    }
    // Other buttons are left to GTK; its popup-menu signal opens the menu.
    return FALSE;
}

void StatusIconTray::on_popup_menu(GObject*, guint, guint, gpointer self) {
    static_cast<StatusIconTray*>(self)->popup_menu();
}

void StatusIconTray::popup_menu() {
    // This is a copy of the event, or null when none is being handled, and the copy must be freed.
    GdkEvent* trigger = gtk_get_current_event();
    gtk_menu_popup_at_pointer(GTK_MENU(menu_), trigger);
    if (trigger)
        gdk_event_free(trigger);
}

void StatusIconTray::on_item_activate(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<Item*>(data);
    // The callback and the id are both copied, because the handler may destroy the tray and this
    // Item with it.
    auto on_menu = item->owner->callbacks_.on_menu;
    if (on_menu)
        on_menu(std::string(item->id));
}

} // namespace shell::detail

G_GNUC_END_IGNORE_DEPRECATIONS
