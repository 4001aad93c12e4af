#include "tray_linux.h"

#include <iostream>

namespace shell::detail {

std::expected<std::unique_ptr<LinuxTray>, std::string>
create_linux_tray(const TraySpec&, GdkPixbuf*, LinuxTrayCallbacks) {
    std::cerr << "[tray] no tray host found; running without a tray icon\n";
    return std::unique_ptr<LinuxTray>{};
}

} // namespace shell::detail
