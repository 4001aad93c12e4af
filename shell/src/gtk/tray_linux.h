#pragma once
// The tray icon on Linux desktops. Runs on the main thread.
#include <shell/tray.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace shell::detail {

class LinuxTray {
public:
    virtual ~LinuxTray() = default;
    // Redraws the icon and its tooltip wherever it is shown, and remembers the look for a host
    // that appears later.
    virtual void set_look(const TrayLook& look) = 0;
};

struct LinuxTrayCallbacks {
    std::function<void(const TrayEvent&)> on_event;
    std::function<void(const std::string& item_id)> on_menu;
};

// Creates the icon on the best host available: a StatusNotifierItem of our own when a watcher
// runs on the session bus, a GtkStatusIcon where only an XEmbed tray exists, and none (logged,
// not an error) where no tray host runs. `icon` is the application's icon.
std::expected<std::unique_ptr<LinuxTray>, std::string>
create_linux_tray(const TraySpec& tray_spec, GdkPixbuf* icon, LinuxTrayCallbacks callbacks);

} // namespace shell::detail
