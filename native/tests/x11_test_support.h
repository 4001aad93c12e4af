#pragma once
// The outside world of the desktop tests: another application with a text field, other X
// clients that hold keys or the clipboard, window managers and compositors, and pixels.
// GoogleTest first: X11 defines None and Bool as macros.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace dorima::testing {

// A child process, ended by its own id.
class Child {
public:
    explicit Child(std::vector<std::string> argv, bool capture = false) {
        int fds[2] = {-1, -1};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (capture) {
            if (pipe(fds) != 0) return;
            posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
            posix_spawn_file_actions_addclose(&actions, fds[0]);
        }
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (capture) {
            close(fds[1]);
            out_ = fds[0];
            fcntl(out_, F_SETFL, O_NONBLOCK);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    bool running() const { return pid_ > 0; }
    // Whether it has ended (reaped then, so the destructor leaves it alone).
    bool finished() {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
        return pid_ <= 0;
    }
    pid_t pid() const { return pid_; }
    // Complete lines printed so far (reads what is there without waiting).
    const std::vector<std::string>& lines() {
        char buf[4096];
        for (;;) {
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) break;
            partial_.append(buf, static_cast<std::size_t>(n));
        }
        for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
            lines_.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
        }
        return lines_;
    }
    // The last line starting with `prefix`, without it.
    std::optional<std::string> last(const std::string& prefix) {
        const auto& all = lines();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->starts_with(prefix)) return it->substr(prefix.size());
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
};

inline int sh(const std::string& command) { return std::system(command.c_str()); }

// A command's standard output.
inline std::string run_text(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Plays a WAV file into the virtual microphone; `wait` keeps the caller's main loop running
// meanwhile (the application under test shares it).
// The clipboard in one kind (an X11 target such as "UTF8_STRING" or "image/png"), as another
// client reads it; `wait` keeps the caller's main loop, which may own the selection, running.
template <typename Wait>
std::string read_clipboard(const std::filesystem::path& dir, const std::string& type, Wait wait) {
    const auto file = dir / "clipboard.out";
    std::filesystem::remove(file);
    Child reader({"sh", "-c", "xclip -o -selection clipboard -t '" + type + "' > '" + file.string() + "'"});
    EXPECT_TRUE(wait([&] { return reader.finished(); }));
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

template <typename Wait>
bool play_into_microphone(const std::string& wav, Wait wait) {
    Child player({"paplay", "-d", "vmic_sink", wav});
    return player.running() && wait([&] { return player.finished(); });
}

// A connection of the test's own: another X client.
class XClient {
public:
    XClient() : display_(XOpenDisplay(nullptr)) {}
    ~XClient() {
        if (display_) XCloseDisplay(display_);
    }
    Display* display() const { return display_; }
    Window root() const { return DefaultRootWindow(display_); }

    // Grabs a key with exact modifiers on the root window; false on BadAccess.
    bool grab(KeySym sym, unsigned modifiers) {
        XSync(display_, False);
        error_ = 0;
        auto previous = XSetErrorHandler(+[](Display*, XErrorEvent* e) {
            error_ = e->error_code;
            return 0;
        });
        XGrabKey(display_, XKeysymToKeycode(display_, sym), modifiers, root(), False, GrabModeAsync, GrabModeAsync);
        XSync(display_, False);
        XSetErrorHandler(previous);
        return error_ == 0;
    }
    void ungrab(KeySym sym, unsigned modifiers) {
        XUngrabKey(display_, XKeysymToKeycode(display_, sym), modifiers, root());
        XSync(display_, False);
    }
    void lock_group(unsigned group) {
        XkbLockGroup(display_, XkbUseCoreKbd, group);
        XSync(display_, False);
    }
    unsigned group() {
        XkbStateRec state;
        XkbGetState(display_, XkbUseCoreKbd, &state);
        return state.group;
    }
    Window focus() {
        Window w;
        int revert;
        XGetInputFocus(display_, &w, &revert);
        return w;
    }
    std::pair<int, int> position(Window w) {
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(display_, w, root(), 0, 0, &x, &y, &child);
        return {x, y};
    }
    void root_colour(unsigned long pixel) {
        XSetWindowBackground(display_, root(), pixel);
        XClearWindow(display_, root());
        XSync(display_, False);
    }
    // The screen's pixels as 0xRRGGBB (what the user sees, composited or not).
    std::vector<unsigned long> pixels(int x, int y, int width, int height) {
        std::vector<unsigned long> out;
        XImage* image = XGetImage(display_, root(), x, y, width, height, AllPlanes, ZPixmap);
        if (!image) return out;
        for (int row = 0; row < height; ++row)
            for (int col = 0; col < width; ++col) out.push_back(XGetPixel(image, col, row) & 0xffffff);
        XDestroyImage(image);
        return out;
    }
    bool viewable(Window w) {
        XWindowAttributes attributes;
        return XGetWindowAttributes(display_, w, &attributes) && attributes.map_state == IsViewable;
    }
    bool has_owner(const char* selection) {
        return XGetSelectionOwner(display_, XInternAtom(display_, selection, False)) != None;
    }

private:
    Display* display_;
    static inline int error_ = 0;
};

// A plain window of the test's own, on a connection of its own, that counts the pointer
// buttons pressed in it.
class ClickTarget {
public:
    ClickTarget(int x, int y, int width, int height) : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True; // left where it is put, with or without a window manager
        attributes.event_mask = ButtonPressMask;
        attributes.background_pixel = 0x80c030;
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), x, y, width, height, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask | CWBackPixel,
                                &attributes);
        XMapWindow(display_, window_);
        XSync(display_, False);
    }
    ~ClickTarget() {
        if (display_) XCloseDisplay(display_);
    }
    Window window() const { return window_; }
    // Restacks it right below a sibling window, whatever else was mapped since.
    void lie_under(Window above) {
        XWindowChanges changes{};
        changes.sibling = above;
        changes.stack_mode = Below;
        XConfigureWindow(display_, window_, CWSibling | CWStackMode, &changes);
        XSync(display_, False);
    }
    // Presses received so far (reads what is there without waiting).
    int presses() {
        if (!display_) return 0;
        while (XPending(display_)) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == ButtonPress && event.xbutton.window == window_) ++presses_;
        }
        return presses_;
    }

private:
    Display* display_;
    Window window_ = 0;
    int presses_ = 0;
};

// Another client that takes the CLIPBOARD back the moment it loses it and offers its own text.
class ClipboardThief {
public:
    explicit ClipboardThief(std::string text) : text_(std::move(text)) {
        thread_ = std::thread([this] { run(); });
        while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~ClipboardThief() {
        stop_ = true;
        thread_.join();
    }
    int thefts() const { return thefts_; }

private:
    void run() {
        Display* d = XOpenDisplay(nullptr);
        Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
        Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
        Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
        XSetSelectionOwner(d, clipboard, w, CurrentTime);
        XSync(d, False);
        ready_ = true;
        while (!stop_) {
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
                if (e.type == SelectionClear) {
                    XSetSelectionOwner(d, clipboard, w, CurrentTime);
                    ++thefts_;
                } else if (e.type == SelectionRequest) {
                    XSelectionRequestEvent& r = e.xselectionrequest;
                    XSelectionEvent reply{};
                    reply.type = SelectionNotify;
                    reply.requestor = r.requestor;
                    reply.selection = r.selection;
                    reply.target = r.target;
                    reply.time = r.time;
                    reply.property = None;
                    if (r.target == utf8 || r.target == XInternAtom(d, "text/plain;charset=utf-8", False)) {
                        XChangeProperty(d, r.requestor, r.property, r.target, 8, PropModeReplace,
                                        reinterpret_cast<const unsigned char*>(text_.data()), int(text_.size()));
                        reply.property = r.property;
                    }
                    XSendEvent(d, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
                }
                XFlush(d);
            }
            // Also take it back without waiting to be told, as a busy clipboard manager would.
            if (XGetSelectionOwner(d, clipboard) != w) {
                XSetSelectionOwner(d, clipboard, w, CurrentTime);
                ++thefts_;
            }
            pollfd fd{ConnectionNumber(d), POLLIN, 0};
            poll(&fd, 1, 1);
        }
        XDestroyWindow(d, w);
        XCloseDisplay(d);
    }
    std::string text_;
    std::thread thread_;
    std::atomic<bool> ready_ = false, stop_ = false;
    std::atomic<int> thefts_ = 0;
};

} // namespace dorima::testing
