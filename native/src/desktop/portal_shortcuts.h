#pragma once
// The dictation and cancel shortcuts through the desktop portal
// (org.freedesktop.portal.GlobalShortcuts), which reaches native Wayland applications on GNOME
// and KDE Plasma. One portal session for the life of the object; binding again reuses it. Main thread only; answers and events arrive on
// the GLib main loop.
#include "desktop/desktop_shortcuts.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace dorima {

// The trigger in the portal's shortcut format: modifiers CTRL, ALT, SHIFT, LOGO in that order,
// then the key's XKB keysym name ("F5", "CTRL+SHIFT+k", "ALT+Page_Up", "KP_7").
std::string xdg_trigger(const shell::Shortcut& shortcut);

class PortalShortcuts final : public DesktopShortcuts {
  public:
    // `answer_timeout` bounds each wait for the desktop (a dialog included).
    explicit PortalShortcuts(std::chrono::milliseconds answer_timeout = std::chrono::seconds(60));
    ~PortalShortcuts() override;

    // Errors in `done`: "global shortcuts: " + the cause (no portal, no GlobalShortcuts, the
    // desktop refused, no answer in time). Without a trigger description from the desktop the
    // preferred trigger's text (shell::to_string) stands for it.
    void bind(const shell::Shortcut& preferred, Bound done, Event on_event, Cancel on_cancel) override;

    // ShortcutsChanged for the dictation shortcut, and the answer of the bind made again after
    // the desktop closed the session (with the trigger last asked for, and the cancel shortcut).
    void watch_trigger(std::function<void(const std::string&)> changed) override;


  private:
    std::function<void(const std::string&)> on_trigger_changed;
    struct State;
    std::shared_ptr<State> state_;
};

std::shared_ptr<DesktopShortcuts> make_portal_shortcuts();

} // namespace dorima
