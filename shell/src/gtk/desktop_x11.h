#pragma once
// The X11 parts of the GTK backend: global shortcuts grabbed on the root window, and the
// floating panel settings of a window. Main thread only, like everything GTK.
#include <shell/global_shortcut.h>
#include <shell/panel.h>

#include <gtk/gtk.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace shell::x11 {

// Grabs combinations on the root window of GDK's display; presses and releases arrive through
// a GDK event filter, so the callback runs on the main thread from the GTK main loop.
class GlobalShortcuts {
public:
    using Callback = std::function<void(const Shortcut&, ShortcutState)>;
    explicit GlobalShortcuts(Callback callback);
    ~GlobalShortcuts();
    GlobalShortcuts(const GlobalShortcuts&) = delete;
    GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

    // Fails when the key is not on the keyboard or another client holds the combination
    // (nothing stays grabbed then).
    std::expected<void, std::string> add(const Shortcut& shortcut);
    std::expected<void, std::string> remove(const Shortcut& shortcut);

    struct State;

private:
    std::unique_ptr<State> state_;
};

std::expected<Monitor, std::string> primary_monitor();

// Applies the panel settings to a realized (or shown) GTK window, raises it if it is shown,
// and reads the values back from the X server.
std::expected<PanelReport, std::string> apply_panel(GtkWidget* window, PanelContent content);

} // namespace shell::x11
