/*
 * Picks the key combination for a paste by matching the focused application's names against two
 * fixed lists. choose_paste_chord obeys an explicit setting first, then asks is_terminal, and
 * consults the Shift+Insert list only for applications that passed. chord_name turns a choice back
 * into the spelling the setting uses.
 */
#include "desktop/paste_chord.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace dorima {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
    // above 0x7f become where char is signed.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// WM_CLASS instances and classes and Wayland app ids of common terminals, in lower case.
constexpr std::array<std::string_view, 52> terminal_names{
    "gnome-terminal", "gnome-terminal-server", "org.gnome.terminal", "ptyxis", "org.gnome.ptyxis",
    "org.gnome.ptyxis.devel", "kgx", "org.gnome.console", "konsole", "org.kde.konsole", "xterm", "uxterm",
    "alacritty", "kitty", "foot", "footclient", "tilix", "com.gexperts.tilix", "xfce4-terminal",
    "terminator", "wezterm", "org.wezfurlong.wezterm", "urxvt", "rxvt", "urxvt-unicode", "rxvt-unicode",
    "st", "st-256color", "stterm", "termite", "terminology", "guake", "yakuake", "org.kde.yakuake",
    "tilda", "sakura", "lxterminal", "mate-terminal", "qterminal", "deepin-terminal", "eterm",
    "cool-retro-term", "terminal", "io.elementary.terminal", "blackbox", "com.raggesilver.blackbox",
    "contour", "rio", "ghostty", "com.mitchellh.ghostty", "tabby", "hyper"};

// Terminals whose default Ctrl+Shift+V does nothing; Shift+Insert pastes the primary selection.
constexpr std::array<std::string_view, 7> shift_insert_terminals{
    "xterm", "uxterm", "urxvt", "rxvt", "urxvt-unicode", "rxvt-unicode", "eterm"};

// Only the name is lowered, so list entries must be written in lower case. Whole names are
// compared: "XTerm" finds "xterm", "xterm-2" does not. An empty `names` gives false.
bool any_in(const std::vector<std::string>& names, auto& list) {
    for (const auto& name : names)
        if (std::find(list.begin(), list.end(), lower(name)) != list.end()) return true;
    return false;
}

} // namespace

std::string_view chord_name(PasteChord chord) {
    switch (chord) {
    case PasteChord::CtrlShiftV: return "ctrl+shift+v";
    case PasteChord::ShiftInsert: return "shift+insert";
    case PasteChord::CtrlV: break;
    }
    return "ctrl+v";
}

bool is_terminal(const std::vector<std::string>& app_names) { return any_in(app_names, terminal_names); }

PasteChord choose_paste_chord(std::string_view setting, const std::optional<std::vector<std::string>>& focused_app) {
    if (setting == "ctrl+v") return PasteChord::CtrlV;
    if (setting == "ctrl+shift+v") return PasteChord::CtrlShiftV;
    if (setting == "shift+insert") return PasteChord::ShiftInsert;
    if (!focused_app || !is_terminal(*focused_app)) return PasteChord::CtrlV;
    // An entry in shift_insert_terminals takes effect only if terminal_names holds it too. On
    // auto, {"xterm", "XTerm"} gives Shift+Insert and {"kitty"} gives Ctrl+Shift+V.
    return any_in(*focused_app, shift_insert_terminals) ? PasteChord::ShiftInsert : PasteChord::CtrlShiftV;
}

} // namespace dorima
