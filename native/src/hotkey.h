#pragma once
#include <string>

namespace dorima {

// A parsed global key combination, as registered with the shell.
struct Hotkey {
    std::string combo;
};

} // namespace dorima
