#pragma once
// The start-up hook: its steps run once, in order, on the main thread, before any page's
// command is handled. The first failing step abandons start-up.
#include "commands/commands.h"

#include <functional>
#include <string>
#include <vector>

namespace dorima {

struct StartupStep {
    std::string name;
    std::function<std::expected<void, std::string>(shell::App&, Core&)> run;
};

std::vector<StartupStep> startup_steps();

std::expected<void, std::string> run_startup(const std::vector<StartupStep>& steps,
                                             shell::App& app, Core& core);

} // namespace dorima
