#pragma once
// The core's one public entry.
#include "runtime/platform.h"
#include "app/startup.h"

#include <shell/setup.h>

namespace dorima {

// The whole life of the application; ends the process with its exit status.
[[noreturn]] void run();

// Builds the shell setup on the given platform and start-up steps and runs it to the end.
// `adjust`, for tests, may change the setup before the shell is built.
int run_with(Platform platform, shell::Backend& backend, std::vector<StartupStep> steps,
             std::function<void(shell::Setup&)> adjust = {});

// The configuration embedded at build time.
shell::AppConfig embedded_config();

} // namespace dorima
