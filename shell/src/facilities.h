#pragma once
// The shell's own facility commands (names with a ':'), run for a page once the bridge has
// decoded its message; the bridge checks the name and the capability before running one.
#include "bridge.h"

#include <shell/setup.h>

#include <expected>
#include <functional>
#include <string>

namespace shell::detail {

bool known_facility(const std::string& name);
bool facility_allowed(const Capability& capability, const std::string& window,
                      const std::string& name);

// Commands that touch the network or the disk (updater:*) become work for a background thread.
std::expected<std::function<CommandResult()>, std::string> updater_work(const AppConfig& cfg,
                                                                        const BridgeHooks& hooks,
                                                                        const std::string& name,
                                                                        const Json& args);
// Every other facility command, answered at once on the caller's thread.
CommandResult run_facility(Setup& setup, App& app, const BridgeHooks& hooks,
                           const std::string& window, const std::string& name, const Json& args);

} // namespace shell::detail
