// The text form of a global key combination: pure parsing, no display needed.
#include <shell/global_shortcut.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace shell {
namespace {

// The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
// 127 are where char is signed.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Returns a view into the caller's text, not a copy, so it lives only as long as that text.
// All-blank input gives an empty view.
std::string_view trim(std::string_view text) {
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// "Cmd or Ctrl" means the platform's usual shortcut modifier: Command on a Mac, Control here.
#ifdef __APPLE__
constexpr unsigned command_or_control = ModSuper;
#else
constexpr unsigned command_or_control = ModControl;
#endif

// Expects a lower-case token. 0 means "not a modifier", and parse_shortcut then tries the token as
// a key, so a table entry whose value is 0 would be missed.
unsigned modifier_of(const std::string& token) {
    static const std::array<std::pair<const char*, unsigned>, 13> table{{
        {"shift", ModShift},
        {"ctrl", ModControl},
        {"control", ModControl},
        {"alt", ModAlt},
        {"option", ModAlt},
        {"cmd", ModSuper},
        {"command", ModSuper},
        {"super", ModSuper},
        {"cmdorctrl", command_or_control},
        {"cmdorcontrol", command_or_control},
        {"commandorctrl", command_or_control},
        {"commandorcontrol", command_or_control},
        {"meta", ModSuper},
    }};
    for (const auto& [name, mod] : table)
        if (token == name) return mod;
    return 0;
}

// Lower-case spelling → canonical name, for every key that is not a letter, a digit or
// a function key. Web key codes ("ArrowUp", "Minus", "Numpad7") are accepted too, since the
// picker passes unknown codes through unchanged.
const std::vector<std::pair<std::string, std::string>>& named_keys() {
    // Built once, on the first call, and shared by later ones.
    static const std::vector<std::pair<std::string, std::string>> table = [] {
        std::vector<std::pair<std::string, std::string>> t{
            {"space", "Space"},         {"enter", "Enter"},           {"return", "Enter"},
            {"tab", "Tab"},             {"escape", "Escape"},         {"esc", "Escape"},
            {"backspace", "Backspace"}, {"delete", "Delete"},         {"del", "Delete"},
            {"insert", "Insert"},       {"up", "Up"},                 {"arrowup", "Up"},
            {"down", "Down"},           {"arrowdown", "Down"},        {"left", "Left"},
            {"arrowleft", "Left"},      {"right", "Right"},           {"arrowright", "Right"},
            {"home", "Home"},           {"end", "End"},               {"pageup", "PageUp"},
            {"pagedown", "PageDown"},   {"printscreen", "PrintScreen"}, {"scrolllock", "ScrollLock"},
            {"pause", "Pause"},
            {"-", "-"},  {"minus", "-"},         {"=", "="},  {"equal", "="},
            {"[", "["},  {"bracketleft", "["},   {"]", "]"},  {"bracketright", "]"},
            {";", ";"},  {"semicolon", ";"},     {"'", "'"},  {"quote", "'"},
            {"`", "`"},  {"backquote", "`"},     {",", ","},  {"comma", ","},
            {".", "."},  {"period", "."},        {"/", "/"},  {"slash", "/"},
            {"\\", "\\"}, {"backslash", "\\"},
            {"numpadadd", "NumpadAdd"},           {"numpadsubtract", "NumpadSubtract"},
            {"numpadmultiply", "NumpadMultiply"}, {"numpaddivide", "NumpadDivide"},
            {"numpaddecimal", "NumpadDecimal"},   {"numpadenter", "NumpadEnter"},
        };
        // Adds "numpad0" to "numpad9", which map to "Numpad0" to "Numpad9".
        for (char d = '0'; d <= '9'; ++d) t.emplace_back(std::string("numpad") + d, std::string("Numpad") + d);
        return t;
    }();
    return table;
}

// Empty text is not a number here, although all_of alone would accept it.
bool all_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

// Reduces the token to a lower-case form and tries the kinds of key in turn: letter, digit,
// function key, then the table. An empty result means the key is unknown.
std::string canonical_key_name(std::string_view token) {
    std::string t = lower(trim(token));
    // Web codes lose their prefix here and then go the way of plain characters: "KeyA" becomes "a"
    // and then "A", "Digit5" becomes "5".
    if (t.size() == 4 && t.starts_with("key") && t[3] >= 'a' && t[3] <= 'z') t = t.substr(3);
    if (t.size() == 6 && t.starts_with("digit") && t[5] >= '0' && t[5] <= '9') t = t.substr(5);
    if (t.size() == 1 && t[0] >= 'a' && t[0] <= 'z') return std::string(1, static_cast<char>(t[0] - 'a' + 'A'));
    if (t.size() == 1 && t[0] >= '0' && t[0] <= '9') return t;
    // F1 to F35: the function keys an X keyboard can have.
    if (t.size() >= 2 && t.size() <= 3 && t[0] == 'f' && all_digits(t.substr(1)) && t[1] != '0') {
        // The length check leaves at most two digits, so stoi can't overflow. "F05" is stopped by
        // its leading zero, and "F36" falls through to the table, which has no such name.
        int n = std::stoi(t.substr(1));
        if (n >= 1 && n <= 35) return "F" + std::to_string(n);
    }
    for (const auto& [spelling, name] : named_keys())
        if (t == spelling) return name;
    return {};
}

// Splits at every '+', then reads the parts from left to right: modifiers collect in a bit mask
// until one key ends the list. The first part that doesn't fit decides the error text.
std::expected<Shortcut, std::string> parse_shortcut(std::string_view text) {
    const std::string quoted = "'" + std::string(text) + "'";
    if (trim(text).empty()) return std::unexpected("empty combination " + quoted);
    std::vector<std::string_view> tokens;
    // "Ctrl+Shift+A" gives three tokens. A trailing '+' leaves an empty last token, so "Ctrl+" is
    // refused below, and '+' itself can't be written as a key.
    for (std::size_t start = 0;;) {
        std::size_t plus = text.find('+', start);
        tokens.push_back(trim(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    Shortcut shortcut;
    std::string_view key_token;
    for (std::string_view token : tokens) {
        if (token.empty()) return std::unexpected("empty key name in " + quoted);
        // `key_token` is set once the key is found, so whatever comes after it is an error:
        // "A+Ctrl" reports that 'Ctrl' follows the key 'A'.
        if (!key_token.empty())
            return std::unexpected("'" + std::string(token) + "' follows the key '" + std::string(key_token) +
                                   "' in " + quoted + "; the key must come last");
        if (unsigned mod = modifier_of(lower(token))) {
            // Repeating a modifier does no harm, as "Ctrl+Control+A" sets the same bit twice.
            shortcut.modifiers |= mod;
            continue;
        }
        std::string key = canonical_key_name(token);
        if (key.empty()) return std::unexpected("unknown key '" + std::string(token) + "' in " + quoted);
        shortcut.key = std::move(key);
        key_token = token;
    }
    // Reached with modifiers alone, as in "Ctrl+Shift".
    if (shortcut.key.empty()) return std::unexpected("no key after the modifiers in " + quoted);
    return shortcut;
}

// The order of modifiers is fixed, so equal combinations give equal text: "shift+ctrl+a" parses
// and comes back as "Ctrl+Shift+A". For a parsed shortcut the result can be parsed again.
std::string to_string(const Shortcut& shortcut) {
    std::string out;
    if (shortcut.modifiers & ModControl) out += "Ctrl+";
    if (shortcut.modifiers & ModAlt) out += "Alt+";
    if (shortcut.modifiers & ModShift) out += "Shift+";
    if (shortcut.modifiers & ModSuper) out += "Super+";
    return out + shortcut.key;
}

} // namespace shell
