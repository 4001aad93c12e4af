#pragma once
// One running instance per user: a later launch hands its arguments to the running one and ends.
// Through the session bus where there is one; otherwise through a lock file and a Unix socket
// in the runtime directory. Never starts a bus of its own.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace shell::detail {

struct Handover {
    std::vector<std::string> args;
    std::string cwd;
};

class InstanceGuard {
public:
    virtual ~InstanceGuard() = default;
};

// Primary: a guard that keeps the instance claimed and delivers later launches' handovers to
// `on_handover` on the main loop. Secondary: nullptr after the handover was delivered.
std::expected<std::unique_ptr<InstanceGuard>, std::string>
claim_single_instance(const std::string& identifier, const Handover& mine,
                      std::function<void(Handover)> on_handover);

// Overwrites in place every argument of this process that is a link of one of `schemes`, once
// the caller holds its copy: /proc/<pid>/cmdline, readable by other users, shows the argument
// memory as it is now, and a sign-in link carries a session token. Answers how many it wiped.
std::size_t wipe_launch_links(const std::vector<std::string>& schemes);

// The session bus address, without ever launching one; empty when there is no bus.
std::string session_bus_address();

// Fixes the process's session bus once, before anything asks GLib for it: the address given,
// else the runtime directory's bus, else none at all ("disabled:"), so that neither GLib nor
// the web views ever launch a bus of their own.
void settle_session_bus_address();

} // namespace shell::detail
