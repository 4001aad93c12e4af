#pragma once
// Global shortcuts that the desktop owns (Wayland): the dictation shortcut, for which we offer a
// preferred trigger, and a cancel shortcut; the desktop decides the final triggers and reports
// each press and release. Main thread only; answers arrive on the GLib main loop.
#include <shell/global_shortcut.h>

#include <expected>
#include <functional>
#include <string>

namespace dorima {

class DesktopShortcuts {
public:
    virtual ~DesktopShortcuts() = default;
    // The trigger as the desktop describes it ("F5", "Ctrl+Shift+K"), or why it bound nothing.
    using Bound = std::function<void(std::expected<std::string, std::string>)>;
    using Event = std::function<void(shell::ShortcutState)>;
    using Cancel = std::function<void()>;
    // Binds, or binds again, the dictation shortcut with `preferred` as the preferred trigger,
    // and the cancel shortcut with none: a desktop-wide Escape would take the key from every
    // application, so the user gives it one in the desktop's settings if they want it. `done`
    // runs once, for the dictation shortcut; `on_event` runs for every press (Activated) and
    // release (Deactivated) of it from then on, `on_cancel` for every press of the cancel
    // shortcut, replacing the handlers of an earlier bind.
    virtual void bind(const shell::Shortcut& preferred, Bound done, Event on_event, Cancel on_cancel) = 0;
    // Runs whenever the desktop later reports another trigger for the shortcut (the user
    // changed it in the desktop's settings, or it was bound again after the desktop closed
    // its session).
    virtual void watch_trigger(std::function<void(const std::string&)> changed) = 0;
};

} // namespace dorima
