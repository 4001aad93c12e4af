#pragma once
// The flags a compositor's key binding launches us with, standing for the hotkey: "--toggle"
// and "--press" are a press, "--release" a release (for bindings that report it, so holding
// the key can work), "--cancel" the key that cancels a take.
#include <optional>
#include <string>
#include <vector>

namespace dorima {

enum class KeyFlag { Press, Release, Cancel };

inline std::optional<KeyFlag> key_flag(const std::vector<std::string>& args) {
    if (args.size() != 1) return std::nullopt;
    if (args[0] == "--toggle" || args[0] == "--press") return KeyFlag::Press;
    if (args[0] == "--release") return KeyFlag::Release;
    if (args[0] == "--cancel") return KeyFlag::Cancel;
    return std::nullopt;
}

} // namespace dorima
