#pragma once
// `dorima --doctor`: what a dictation needs on this desktop, one line each, with the fix in a few
// words. It looks and never touches: no second instance, no recording, no permission asked, no
// secret read, nothing written.
#include <optional>
#include <string>
#include <vector>

namespace dorima::doctor {

// What was found; the probes fill it, the lines are worked out from it alone.
struct Facts {
    bool wayland = false;
    std::string desktop;          // XDG_CURRENT_DESKTOP
    bool display = false;         // an X11 display (XWayland on Wayland) answers
    bool xtest = false;           // synthetic keys reach X11 applications
    bool bus = false;             // a session bus answers
    bool portal_shortcuts = false;
    bool portal_remote_desktop = false;
    bool portal_token = false;    // the desktop's answer to the paste permission is kept
    bool wayland_connected = false;
    bool virtual_keyboard = false;
    bool data_control = false;
    std::optional<bool> sway_binding; // sway only: whether its config runs dorima --toggle
    std::string hotkey = "F5";
    std::optional<std::string> microphone; // the default input's description
    bool secret_store = false;
    std::string service_url;
    std::optional<std::string> service_error; // nullopt: the service answered
    std::string data_dir;
    std::optional<std::string> data_dir_problem;
};

struct Line {
    bool ok;
    std::string text;
    bool needed; // a dictation cannot work without it
};

std::vector<Line> lines(const Facts& facts);
// 0 only when every needed line is fine.
int status(const std::vector<Line>& lines);
std::string render(const std::vector<Line>& lines);

// Looks at this session; bounded waits (a second or two at most each).
Facts probe();

// Prints the lines on standard output and answers the exit status.
int run();

} // namespace dorima::doctor
