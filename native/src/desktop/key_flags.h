#pragma once
// The flags a compositor's key binding launches us with, standing for the hotkey: "--toggle"
// and "--press" are a press, "--release" a release (for bindings that report it).
#include <shell/global_shortcut.h>

#include <optional>
#include <string>
#include <vector>

namespace dorima {

inline std::optional<shell::ShortcutState> key_flag(const std::vector<std::string>& args) {
    if (args.size() != 1) return std::nullopt;
    if (args[0] == "--toggle" || args[0] == "--press") return shell::ShortcutState::Pressed;
    if (args[0] == "--release") return shell::ShortcutState::Released;
    return std::nullopt;
}

} // namespace dorima
