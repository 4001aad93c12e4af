#pragma once
// The core's only in-memory state; settings, session and queue live on disk.
#include "audio/audio.h"

#include <shell/global_shortcut.h>

#include <mutex>
#include <optional>

namespace dorima {

// A parsed combination, as registered with the shell's global-shortcut facility.
using Hotkey = shell::Shortcut;

struct AppState {
    // Lock order: `recorder_lock` first, then the recorder's buffer lock. Never held together
    // with `hotkey_lock`.
    std::mutex recorder_lock;
    Recorder recorder;
    std::mutex hotkey_lock;
    std::optional<Hotkey> registered_hotkey;
};

} // namespace dorima
