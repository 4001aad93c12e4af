// The program a user, a desktop entry or a key binding starts. It links no GTK and no WebKit:
// `dorima --toggle` from a compositor's binding must reach the running instance in a few
// milliseconds. Every other launch becomes the application (dorima-app beside it), same process.
#include "desktop/key_flags.h"

#include <shell/instance.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <unistd.h>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (dorima::key_flag(args)) {
        auto delivered = shell::hand_over_to_running_instance(DORIMA_IDENTIFIER, args);
        if (!delivered) {
            std::cerr << "[lifecycle] " << delivered.error() << "\n";
            return 1;
        }
        if (*delivered) return 0;
        // A user who binds a key expects the product to come up. The press itself is not
        // replayed: the microphone never starts before the window has been seen.
        std::cerr << "[lifecycle] no running instance for " << args[0] << ": starting the application\n";
    }
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        std::cerr << "[lifecycle] cannot find the application: " << error.message() << "\n";
        return 1;
    }
    // argv[0] stays: the process goes on showing the name it was started by.
    std::string app = (self.parent_path() / "dorima-app").string();
    execv(app.c_str(), argv);
    std::cerr << "[lifecycle] cannot run " << app << ": " << std::strerror(errno) << "\n";
    return 1;
}
