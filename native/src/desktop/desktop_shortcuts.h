#pragma once
// A global shortcut that the desktop owns (Wayland): we offer a preferred trigger, the desktop
// decides the final one and reports each press and release. Main thread only; answers arrive
// on the GLib main loop.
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
    // Binds, or binds again, the one dictation shortcut with `preferred` as the preferred
    // trigger. `done` runs once; `on_event` runs for every press (Activated) and release
    // (Deactivated) from then on, replacing the handler of an earlier bind.
    virtual void bind(const shell::Shortcut& preferred, Bound done, Event on_event) = 0;
    // Runs whenever the desktop later reports another trigger for the shortcut (the user
    // changed it in the desktop's settings, or it was bound again after the desktop closed
    // its session).
    virtual void watch_trigger(std::function<void(const std::string&)> changed) = 0;
};

} // namespace dorima
