#pragma once
// The core's only in-memory state; settings, session and queue live on disk.
#include "audio/audio.h"
#include "audio/take_journal.h"
#include "records/takes.h"

#include <shell/global_shortcut.h>

#include <memory>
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

// The last take, from its start until it is staged in the queue or dropped.
struct LastTake {
    // Present while its files are on disk; absent when the disk could not take them.
    std::optional<takes::TakeRecord> record;
    std::unique_ptr<TakeJournal> journal; // while the take runs
    bool stopped = false;                 // ended, and still in the recorder's buffer
    bool whole_on_disk = false;           // its WAV on disk holds all of it
};

struct AppState {
    // Lock order: `recorder_lock` first, then the recorder's buffer lock. Never held together
    // with `hotkey_lock`.
    std::mutex recorder_lock;
    Recorder recorder;
    // Destroyed before the recorder: a take running at exit is left on disk, to be recovered.
    LastTake last_take; // under recorder_lock
    std::mutex hotkey_lock;
    std::optional<Hotkey> registered_hotkey;
    HotkeyRoute hotkey_route; // under hotkey_lock
    bool cancel_key_taken = false; // under hotkey_lock: Escape is grabbed while a take runs
    // The desktop's answer to the paste permission: "", "asking", "granted", "refused".
    std::string paste_permission; // main thread only
};

} // namespace dorima
