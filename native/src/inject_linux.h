#pragma once
// The X11 clipboard and synthetic keys: one connection of the process's own, opened on first
// use and kept for the life of the process (the clipboard must stay served after a paste).
#include "inject.h"

#include <memory>

namespace dorima {

struct X11InputPair {
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<SyntheticKeys> keys;
};

X11InputPair make_x11_input();

} // namespace dorima
