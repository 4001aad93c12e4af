#pragma once
// A short-lived launch that only carries a command for the running instance (a compositor's
// key binding runs `dorima --toggle`): it must reach the instance without building the shell,
// opening a display or loading a web view.
#include <expected>
#include <string>
#include <vector>

namespace shell {

// Hands `args` to the running instance of `identifier`, over the session bus where there is
// one, else over the runtime directory's socket. Answers false when no instance runs; starts
// nothing, not even a bus.
std::expected<bool, std::string> hand_over_to_running_instance(const std::string& identifier,
                                                               const std::vector<std::string>& args);

// The session bus address, without ever launching one; empty when there is no bus.
std::string session_bus_address();

} // namespace shell
