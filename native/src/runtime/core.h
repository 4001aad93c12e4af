#pragma once
// What the core runs with: its in-memory state, the platform services and its threads, in
// one bundle that start-up creates and every command and start-up step is handed.
#include "runtime/app_state.h"
#include "runtime/platform.h"
#include "runtime/workers.h"

#include <shell/setup.h>

namespace dorima {

using shell::Json;

// Commands and start-up steps run on the main thread, one at a time.
struct Core {
    AppState state;
    Platform platform;
    // Last, so it goes first: its threads use the state and the platform.
    Workers workers;
};

} // namespace dorima
