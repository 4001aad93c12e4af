#pragma once
// What the core hands the shell before it is built: facilities in registration order,
// its state, the command router, the start-up hook and the run-event callback.
#include <shell/app.h>

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell {

enum class Facility { SingleInstance, DeepLink, Opener, Updater, Process, GlobalShortcut };
const char* facility_name(Facility facility);

// The window a command came from.
struct Caller {
    std::string window;
};

using CommandResult = std::expected<Json, std::string>;
// Answers nullopt to decline a name it does not know; the shell then replies with its own error.
using CommandRouter =
    std::function<std::optional<CommandResult>(App&, const Caller&, const std::string& name,
                                                const Json& args)>;
using StartupHook = std::function<std::expected<void, std::string>(App&)>;

enum class RunEventKind {
    CloseRequested, // a window's close button or close shortcut; may be prevented
    Reopen,         // the application was launched again while running
    ExitRequested,  // the event loop is about to end; may be prevented unless forced
    Exit,           // the event loop has ended
};

struct RunEvent {
    RunEventKind kind;
    std::string window; // for CloseRequested
    int status = 0;     // for ExitRequested / Exit
    bool has_visible_windows = false; // for Reopen
    bool prevent = false;
};
using RunEventCallback = std::function<void(App&, RunEvent&)>;
// Called on the main thread for every press and release of a registered shortcut.
using ShortcutHandler = std::function<void(App&, const Shortcut&, ShortcutState)>;

struct Setup {
    AppConfig config;
    std::vector<Facility> facilities; // in registration order
    std::shared_ptr<void> state;      // kept alive for the life of the process
    CommandRouter router;
    StartupHook startup;
    RunEventCallback on_run_event;
    ShortcutHandler on_shortcut; // the global-shortcut facility's handler
    // A second launch handed over its arguments and working directory; it has ended itself.
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>
        on_second_instance;
    // A later launch that only carries a command for this instance (a compositor's key binding
    // runs the program with a flag): answers true when it took the launch, which then neither
    // reopens the application nor opens links.
    std::function<bool(App&, const std::vector<std::string>& args)> on_remote_command;
};

// A backend builds the shell from the setup: creates the configured windows, calls the
// start-up hook on the main thread once the loop is ready, then runs until exit.
// Returns the exit status; a failed start-up hook prints its error and returns 1.
class Backend {
public:
    virtual ~Backend() = default;
    virtual int run(Setup setup) = 0;
};

std::unique_ptr<Backend> make_gtk_backend();

} // namespace shell
