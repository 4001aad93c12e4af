#pragma once
// The core's only in-memory state; settings, session and queue live on disk.
#include "audio.h"
#include "hotkey.h"

#include <mutex>
#include <optional>

namespace dorima {

struct AppState {
    // Lock order: `recorder_lock` first, then the recorder's buffer lock. Never held together
    // with `hotkey_lock`.
    std::mutex recorder_lock;
    Recorder recorder;
    std::mutex hotkey_lock;
    std::optional<Hotkey> registered_hotkey;
};

} // namespace dorima
