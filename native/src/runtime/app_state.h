#pragma once
// The core's only in-memory state; settings, session and queue live on disk.
#include "audio/audio.h"

#include <shell/global_shortcut.h>

#include <mutex>
#include <optional>
#include <string>

namespace dorima {

// A parsed combination, as registered with the shell's global-shortcut facility.
using Hotkey = shell::Shortcut;

// How the hotkey reaches us: "x11", our own key grab; "portal", the desktop's shortcut, whose
// trigger the desktop reports; "binding", a compositor key binding running `dorima --toggle`,
// which `hint` tells the user how to make.
struct HotkeyRoute {
    std::string kind = "x11";
    std::string trigger;
    std::string hint;
};

struct AppState {
    // Lock order: `recorder_lock` first, then the recorder's buffer lock. Never held together
    // with `hotkey_lock`.
    std::mutex recorder_lock;
    Recorder recorder;
    std::mutex hotkey_lock;
    std::optional<Hotkey> registered_hotkey;
    HotkeyRoute hotkey_route; // under hotkey_lock
    bool cancel_key_taken = false; // under hotkey_lock: Escape is grabbed while a take runs
    // The desktop's answer to the paste permission: "", "asking", "granted", "refused".
    std::string paste_permission; // main thread only
};

} // namespace dorima
