// The clipboard and synthetic keys on X11, over a connection of our own: the process owns the
// CLIPBOARD selection and answers it for as long as it runs (from the GLib main loop, and
// directly while a paste waits, so its own read-back never needs the main loop), and the paste
// is Ctrl+V through XTest on the key at the V position of a US keyboard, whatever the layout.
#include "desktop/inject_linux.h"

#include <glib-unix.h>

#include <X11/XKBlib.h>
#include <shell/x11_keys.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <poll.h>

#include <climits>
#include <cstring>
#include <vector>

namespace dorima {
namespace {

Display* own_display = nullptr;
XErrorHandler previous_handler = nullptr;
int last_error = 0;

// Requestors may vanish before we answer them; such errors on our connection are expected.
int on_x_error(Display* display, XErrorEvent* error) {
    if (display == own_display) {
        last_error = error->error_code;
        return 0;
    }
    return previous_handler ? previous_handler(display, error) : 0;
}

class X11Input final : public Clipboard, public SyntheticKeys {
public:
    explicit X11Input(SessionType session) : session_(session) {}

    ~X11Input() override {
        if (watch_) g_source_remove(watch_);
        if (display_) {
            own_display = nullptr;
            XCloseDisplay(display_);
        }
    }

    std::expected<void, std::string> open() override {
        if (display_) return {};
        if (!open_error_.empty()) return std::unexpected(open_error_);
        display_ = XOpenDisplay(nullptr);
        if (!display_) {
            open_error_ = "cannot open the X display";
            return std::unexpected(open_error_);
        }
        own_display = display_;
        if (XErrorHandler previous = XSetErrorHandler(on_x_error); previous != on_x_error) previous_handler = previous;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(display_, window_, PropertyChangeMask);
        auto atom = [&](const char* name) { return XInternAtom(display_, name, False); };
        clipboard_ = atom("CLIPBOARD");
        targets_ = atom("TARGETS");
        timestamp_ = atom("TIMESTAMP");
        utf8_ = atom("UTF8_STRING");
        mime_lower_ = atom("text/plain;charset=utf-8");
        mime_upper_ = atom("text/plain;charset=UTF-8");
        text_ = atom("TEXT");
        incr_ = atom("INCR");
        reply_ = atom("DORIMA_CLIPBOARD");
        stamp_ = atom("DORIMA_TIMESTAMP");
        int event, error, major, minor;
        xtest_ = XTestQueryExtension(display_, &event, &error, &major, &minor);
        watch_ = g_unix_fd_add(ConnectionNumber(display_), G_IO_IN, on_readable, this);
        return {};
    }

    std::expected<void, std::string> set_text(std::string_view text) override {
        if (!display_) return std::unexpected(std::string("the clipboard is not open"));
        contents_ = std::string(text);
        Time time = server_time();
        XSetSelectionOwner(display_, clipboard_, window_, time);
        bool owner = XGetSelectionOwner(display_, clipboard_) == window_;
        drain();
        if (!owner) return std::unexpected(std::string("another application kept the CLIPBOARD selection"));
        owner_ = true;
        owned_since_ = time;
        return {};
    }

    std::expected<std::string, std::string> read_text(std::chrono::steady_clock::time_point until) override {
        if (!display_) return std::unexpected(std::string("the clipboard is not open"));
        XDeleteProperty(display_, window_, reply_);
        XConvertSelection(display_, clipboard_, utf8_, reply_, window_, CurrentTime);
        XEvent event;
        bool answered = wait_for(until, &event, [&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == window_ && e.xselection.selection == clipboard_;
        });
        if (!answered) return std::unexpected(std::string("the clipboard owner did not answer"));
        if (event.xselection.property == None) return std::unexpected(std::string("the clipboard holds no text"));
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, window_, event.xselection.property, 0, LONG_MAX / 4, True, AnyPropertyType,
                           &type, &format, &count, &after, &data);
        std::string text;
        if (data && format == 8) text.assign(reinterpret_cast<char*>(data), count);
        if (data) XFree(data);
        drain();
        if (type == incr_) return std::unexpected(std::string("the clipboard text is too large to read back"));
        return text;
    }

    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }

    void pause(std::chrono::milliseconds duration) override {
        if (!display_) {
            g_usleep(static_cast<gulong>(duration.count()) * 1000);
            return;
        }
        wait_for(now() + duration, nullptr, [](const XEvent&) { return false; });
    }

    bool available() override { return session_ == SessionType::X11 && open() && xtest_; }

    std::expected<void, std::string> open_event_source() override {
        if (session_ == SessionType::Wayland)
            return std::unexpected(std::string(
                "cannot create a keyboard event source: in a Wayland session XTest reaches only X11 windows"));
        if (auto opened = open(); !opened) return std::unexpected("cannot create a keyboard event source: " + opened.error());
        if (!xtest_)
            return std::unexpected(std::string("cannot create a keyboard event source: the X server has no XTEST extension"));
        return {};
    }

    bool paste_down() override {
        release_held_modifiers();
        control_ = XKeysymToKeycode(display_, XK_Control_L);
        v_ = shell::x11::keycode_by_xkb_name(display_, "AB04");
        if (!v_) v_ = XKeysymToKeycode(display_, XK_v);
        if (!control_ || !v_) return false;
        bool posted = XTestFakeKeyEvent(display_, control_, True, CurrentTime) &&
                      XTestFakeKeyEvent(display_, v_, True, CurrentTime);
        XFlush(display_);
        return posted;
    }

    bool paste_up() override {
        if (!control_ || !v_) return false;
        bool posted = XTestFakeKeyEvent(display_, v_, False, CurrentTime) &&
                      XTestFakeKeyEvent(display_, control_, False, CurrentTime);
        XSync(display_, False);
        drain();
        return posted;
    }

private:
    static gboolean on_readable(gint, GIOCondition, gpointer data) {
        static_cast<X11Input*>(data)->drain();
        return G_SOURCE_CONTINUE;
    }

    void drain() {
        while (XPending(display_)) {
            XEvent event;
            XNextEvent(display_, &event);
            dispatch(event);
        }
    }

    // Serves the selection while waiting for one event (or just for the time to pass).
    template <typename Match>
    bool wait_for(std::chrono::steady_clock::time_point until, XEvent* out, Match match) {
        for (;;) {
            while (XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                if (match(event)) {
                    if (out) *out = event;
                    return true;
                }
                dispatch(event);
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now()).count();
            if (left <= 0) return false;
            pollfd fd{ConnectionNumber(display_), POLLIN, 0};
            poll(&fd, 1, static_cast<int>(left));
        }
    }

    // A server timestamp for the ownership, from the PropertyNotify of an empty append.
    Time server_time() {
        unsigned char nothing = 0;
        XChangeProperty(display_, window_, stamp_, XA_STRING, 8, PropModeAppend, &nothing, 0);
        XEvent event;
        if (wait_for(now() + std::chrono::milliseconds(200), &event, [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == stamp_;
            }))
            return event.xproperty.time;
        return CurrentTime;
    }

    void dispatch(const XEvent& event) {
        if (event.type == SelectionClear && event.xselectionclear.selection == clipboard_) owner_ = false;
        if (event.type == SelectionRequest) serve(event.xselectionrequest);
    }

    void serve(const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = display_;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        // Obsolete requestors name no property: the target is the property then.
        Atom property = request.property == None ? request.target : request.property;
        const bool ours = request.selection == clipboard_ && owner_ && request.owner == window_ &&
                          (request.time == CurrentTime || owned_since_ == CurrentTime || request.time >= owned_since_);
        const long max_bytes = std::max(XExtendedMaxRequestSize(display_), XMaxRequestSize(display_)) * 4 - 256;
        if (ours && request.target == targets_) {
            Atom targets[] = {targets_, timestamp_, utf8_, mime_lower_, mime_upper_, text_};
            XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(targets), std::size(targets));
            reply.property = property;
        } else if (ours && request.target == timestamp_) {
            long time = static_cast<long>(owned_since_);
            XChangeProperty(display_, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&time), 1);
            reply.property = property;
        } else if (ours && static_cast<long>(contents_.size()) <= max_bytes &&
                   (request.target == utf8_ || request.target == mime_lower_ || request.target == mime_upper_ ||
                    request.target == text_)) {
            Atom type = request.target == text_ ? utf8_ : request.target;
            XChangeProperty(display_, request.requestor, property, type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(contents_.data()), static_cast<int>(contents_.size()));
            reply.property = property;
        }
        XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display_);
    }

    void release_held_modifiers() {
        char keys[32];
        XQueryKeymap(display_, keys);
        XModifierKeymap* map = XGetModifierMapping(display_);
        if (!map) return;
        KeyCode num_lock = XKeysymToKeycode(display_, XK_Num_Lock);
        for (int mod = 0; mod < 8; ++mod) {
            if (mod == LockMapIndex) continue;
            for (int i = 0; i < map->max_keypermod; ++i) {
                KeyCode code = map->modifiermap[mod * map->max_keypermod + i];
                if (!code || code == num_lock) continue;
                // With Shift still down, Ctrl+Shift+V pastes nothing in most applications.
                if (keys[code / 8] & (1 << (code % 8))) XTestFakeKeyEvent(display_, code, False, CurrentTime);
            }
        }
        XFreeModifiermap(map);
    }

    const SessionType session_;
    Display* display_ = nullptr;
    std::string open_error_;
    Window window_ = 0;
    guint watch_ = 0;
    bool xtest_ = false;
    bool owner_ = false;
    Time owned_since_ = CurrentTime;
    std::string contents_;
    KeyCode control_ = 0, v_ = 0;
    Atom clipboard_ = None, targets_ = None, timestamp_ = None, utf8_ = None, mime_lower_ = None,
         mime_upper_ = None, text_ = None, incr_ = None, reply_ = None, stamp_ = None;
};

} // namespace

X11InputPair make_x11_input(SessionType session) {
    auto input = std::make_shared<X11Input>(session);
    return {std::shared_ptr<Clipboard>(input, input.get()), std::shared_ptr<SyntheticKeys>(input, input.get())};
}

} // namespace dorima
