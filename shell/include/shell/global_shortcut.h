#pragma once
// System-wide key combinations: their text form ("Ctrl+Shift+K"), the parsed value the
// shell registers, and what the shell reports for each press and release.
#include <expected>
#include <string>
#include <string_view>

namespace shell {

enum Modifier : unsigned {
    ModShift = 1u << 0,
    ModControl = 1u << 1,
    ModAlt = 1u << 2,
    ModSuper = 1u << 3, // "Cmd", "Command", "Super": the logo key on a PC keyboard
};

// A set of modifiers and exactly one key. `key` is the key's canonical name from the
// vocabulary below ("K", "5", "F5", "Space", "PageUp", "-", "Numpad7"...), so two texts
// that name the same combination parse to equal values.
struct Shortcut {
    unsigned modifiers = 0;
    std::string key;

    bool operator==(const Shortcut&) const = default;
};

enum class ShortcutState { Pressed, Released };

// Tokens separated by '+', each trimmed and compared without regard to case; modifiers
// first ("Shift", "Ctrl"/"Control", "Alt"/"Option", "Cmd"/"Command"/"Super",
// "CmdOrCtrl"…), a repeated modifier counting once, and one key last. The error says
// what is wrong and quotes the input.
std::expected<Shortcut, std::string> parse_shortcut(std::string_view text);

// Canonical name of a key token ("esc" → "Escape", "KeyK" → "K", "ArrowUp" → "Up"), or
// empty when the token names no key of the vocabulary.
std::string canonical_key_name(std::string_view token);

// "Ctrl+Alt+Shift+Super+K": for diagnostics and errors.
std::string to_string(const Shortcut& shortcut);

} // namespace shell
