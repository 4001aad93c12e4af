#pragma once
// Keys by their place on the keyboard (XKB names such as "AB04", where V sits on a US layout),
// so a key stays the same whatever layout the user has active. For X11 code only.
#include <X11/XKBlib.h>

#include <cstring>

namespace shell::x11 {

// The key code of the key with this XKB name, or 0.
inline KeyCode keycode_by_xkb_name(Display* display, const char* name) {
    XkbDescPtr desc = XkbGetMap(display, 0, XkbUseCoreKbd);
    if (!desc) return 0;
    KeyCode found = 0;
    if (XkbGetNames(display, XkbKeyNamesMask, desc) == Success && desc->names && desc->names->keys) {
        for (int code = desc->min_key_code; code <= desc->max_key_code && !found; ++code)
            if (std::strncmp(desc->names->keys[code].name, name, XkbKeyNameLength) == 0)
                found = static_cast<KeyCode>(code);
    }
    XkbFreeKeyboard(desc, 0, True);
    return found;
}

} // namespace shell::x11
