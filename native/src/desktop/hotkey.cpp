#include "desktop/hotkey.h"

#include "runtime/core.h"
#include "records/settings.h"

#include <iostream>
#include <optional>

namespace dorima {

std::expected<void, std::string> register_startup_hotkey(shell::App& app, Core& core) {
    auto parsed = shell::parse_shortcut(settings::load(app.data_dir()).hotkey);
    if (!parsed) parsed = shell::parse_shortcut("F5");
    if (auto registered = app.register_shortcut(*parsed); !registered) return registered;
    std::lock_guard lock(core.state.hotkey_lock);
    core.state.registered_hotkey = *parsed;
    return {};
}

void handle_hotkey_event(shell::App& app, const Hotkey&, shell::ShortcutState state) {
    if (state == shell::ShortcutState::Pressed) app.emit("hotkey-pressed", nullptr);
}

} // namespace dorima
