/*
 * Chooses between a StatusNotifierItem on the session bus and an XEmbed status icon, and moves
 * between them as watchers come and go. start tries the bus first and falls back to XEmbed;
 * afterwards the item's watcher callback shows or hides the status icon. The last look is kept
 * here, so an icon made late starts out right.
 */
#include "tray_linux.h"

#include "tray_sni.h"
#include "tray_status_icon.h"

#include <glib.h>

#include <iostream>

namespace shell::detail {

namespace {

// The item on the session bus whenever there is one (a watcher may start after us), and the
// XEmbed icon only while no watcher runs but an XEmbed tray does, so one panel that speaks
// both protocols never shows the icon twice.
class LinuxTrayImpl final : public LinuxTray {
  public:
    LinuxTrayImpl(const TraySpec& tray_spec, GdkPixbuf* icon, std::string title,
                  LinuxTrayCallbacks callbacks)
        : spec_(tray_spec), icon_(icon ? GDK_PIXBUF(g_object_ref(icon)) : nullptr),
          title_(std::move(title)), callbacks_(std::move(callbacks)) {}

    // The item goes first because its watcher callback points at this object and uses
    // status_icon_.
    ~LinuxTrayImpl() override {
        sni_.reset();
        status_icon_.reset();
        if (icon_)
            g_object_unref(icon_);
    }

    std::expected<void, std::string> start() {
        auto bus = session_bus_if_running();
        if (!bus)
            std::cerr << "[tray] no session bus: " << bus.error() << "\n";
        // Asked directly here because the item's own watch reports only later, from the main loop,
        // and the choice below needs the answer now.
        bool watcher = false;
        if (bus && *bus) {
            watcher = bus_name_has_owner(*bus, sni_watcher_name);
            auto item = SniItem::create(*bus, spec_, icon_, title_, callbacks_,
                                        [this](bool present) { on_watcher(present); });
            g_object_unref(*bus);
            // A failed item ends the start only when a watcher is running; otherwise the XEmbed
            // tray can still serve.
            if (item)
                sni_ = std::move(*item);
            else if (watcher)
                return std::unexpected(item.error());
            else
                std::cerr << "[tray] StatusNotifierItem: " << item.error() << "\n";
        }
        if (watcher)
            return {};
        if (xembed_tray_present()) {
            show_status_icon(true);
            return {};
        }
        std::cerr << "[tray] no tray host ("
                  << (sni_ ? "no StatusNotifierWatcher on the session bus" : "no session bus")
                  << ", no XEmbed system tray); running without a tray icon\n";
        // Still a success: if sni_ exists it keeps watching the bus and registers with a watcher
        // that starts later.
        return {};
    }

    void set_look(const TrayLook& look) override {
        look_ = look;
        if (sni_)
            sni_->set_look(look);
        if (status_icon_)
            status_icon_->set_look(look);
    }

  private:
    void on_watcher(bool present) {
        if (present)
            show_status_icon(false);
        else if (xembed_tray_present())
            show_status_icon(true);
    }

    void show_status_icon(bool visible) {
        if (!visible) {
            if (status_icon_)
                status_icon_->set_visible(false);
            return;
        }
        // Made on first need and afterwards only hidden, so a returning watcher does not cost a
        // rebuild.
        if (!status_icon_) {
            status_icon_ = std::make_unique<StatusIconTray>(spec_, icon_, title_, callbacks_);
            status_icon_->set_look(look_);
        }
        status_icon_->set_visible(true);
    }

    TraySpec spec_;
    GdkPixbuf* icon_;
    std::string title_;
    LinuxTrayCallbacks callbacks_;
    TrayLook look_;
    std::unique_ptr<SniItem> sni_;
    std::unique_ptr<StatusIconTray> status_icon_;
};

} // namespace

std::expected<std::unique_ptr<LinuxTray>, std::string>
create_linux_tray(const TraySpec& tray_spec, GdkPixbuf* icon, LinuxTrayCallbacks callbacks) {
    // GLib may have no name to give; the tray's id then serves as the title.
    const char* name = g_get_application_name();
    auto tray =
        std::make_unique<LinuxTrayImpl>(tray_spec, icon, name ? name : tray_spec.id, std::move(callbacks));
    if (auto started = tray->start(); !started)
        return std::unexpected(started.error());
    return tray;
}

} // namespace shell::detail
