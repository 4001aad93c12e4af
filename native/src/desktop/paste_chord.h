#pragma once
// Which key combination pastes into the focused application: the user's setting, or, set to
// "auto", Ctrl+V except in terminals, which take Ctrl+V as a control character.
#include "desktop/inject.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorima {

std::string_view chord_name(PasteChord chord);

// Whether one of the focused application's names (X11 WM_CLASS instance and class, a Wayland
// app id) is a known terminal; compared without regard to case.
bool is_terminal(const std::vector<std::string>& app_names);

// `focused_app`: the names of the application that has the focus, nothing where the route cannot
// tell. Auto: Shift+Insert for the X terminals that paste the primary selection with it and have
// no Ctrl+Shift+V by default (xterm, urxvt), Ctrl+Shift+V for other terminals, Ctrl+V elsewhere
// and wherever the focused application is unknown. An unknown setting counts as auto.
PasteChord choose_paste_chord(std::string_view setting, const std::optional<std::vector<std::string>>& focused_app);

} // namespace dorima
