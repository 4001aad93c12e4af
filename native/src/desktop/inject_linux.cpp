// The clipboard and synthetic keys on X11, over a connection of our own: the process owns the
// CLIPBOARD selection and answers it for as long as it runs (from the GLib main loop, and
// directly while a paste waits, so its own read-back never needs the main loop), and the paste
// chord goes through XTest on keys found by their position on a US keyboard, whatever the layout.
// Owning the selection is also the proof of a paste: the focused application asks us for the text.
#include "desktop/inject_linux.h"

#include <glib-unix.h>

#include <X11/XKBlib.h>
#include <shell/x11_keys.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
// For the connection's resource ID mask, which tells the client a window belongs to.
#include <X11/Xlibint.h>
#undef min
#undef max
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <poll.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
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
        if (watch_source_) g_source_remove(watch_source_);
        if (watch_.limit_timer) g_source_remove(watch_.limit_timer);
        if (watch_.quiet_timer) g_source_remove(watch_.quiet_timer);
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
        primary_ = XA_PRIMARY;
        active_window_ = atom("_NET_ACTIVE_WINDOW");
        wm_pid_ = atom("_NET_WM_PID");
        client_mask_ = ~reinterpret_cast<_XDisplay*>(display_)->resource_mask;
        int event, error, major, minor;
        xtest_ = XTestQueryExtension(display_, &event, &error, &major, &minor);
        watch_user_input();
        watch_source_ = g_unix_fd_add(ConnectionNumber(display_), G_IO_IN, on_readable, this);
        return {};
    }

    std::expected<void, std::string> set_text(std::string_view text) override {
        return set_contents({{"UTF8_STRING", std::string(text)}});
    }

    std::expected<void, std::string> set_contents(const ClipboardContents& contents) override {
        if (!display_) return std::unexpected(std::string("the clipboard is not open"));
        end_watch(watch_.first);
        keys_posted_.reset();
        reads_.clear();
        contents_ = contents;
        Time time = server_time();
        XSetSelectionOwner(display_, clipboard_, window_, time);
        bool owner = XGetSelectionOwner(display_, clipboard_) == window_;
        drain();
        if (!owner) return std::unexpected(std::string("another application kept the CLIPBOARD selection"));
        owner_ = true;
        owned_since_ = time;
        return {};
    }

    void set_primary_text(std::string_view text) override {
        if (!display_) return;
        primary_text_ = std::string(text);
        Time time = server_time();
        XSetSelectionOwner(display_, primary_, window_, time);
        primary_owner_ = XGetSelectionOwner(display_, primary_) == window_;
        primary_since_ = time;
        drain();
    }

    bool holds_ours() override {
        if (!display_) return false;
        drain();
        // Asked of the server: another client's copy may be ahead of its SelectionClear.
        return owner_ && XGetSelectionOwner(display_, clipboard_) == window_;
    }

    bool holds_nothing() override {
        if (!open()) return false;
        drain();
        return !owner_ && XGetSelectionOwner(display_, clipboard_) == None;
    }

    ClipboardContents snapshot(std::chrono::steady_clock::time_point until) override {
        if (!open()) return {};
        drain();
        if (owner_) return contents_;
        auto targets = convert(clipboard_, targets_, until);
        if (!targets || targets->type != XA_ATOM) return {};
        std::vector<Atom> offered(targets->bytes.size() / sizeof(Atom));
        std::memcpy(offered.data(), targets->bytes.data(), offered.size() * sizeof(Atom));
        ClipboardContents kept;
        for (const auto& group : kept_kinds) {
            for (const char* name : group) {
                if (!name) break; // the rest of a shorter group
                Atom target = XInternAtom(display_, name, False);
                if (std::find(offered.begin(), offered.end(), target) == offered.end()) continue;
                auto data = convert(clipboard_, target, until);
                if (!data || data->bytes.empty()) continue;
                kept.push_back({name, std::move(data->bytes)});
                break;
            }
        }
        return kept;
    }

    bool watch_target_read(std::chrono::milliseconds limit, std::chrono::milliseconds quiet,
                           std::function<void(TargetRead)> done) override {
        if (!display_) return false;
        // Keys sent by another route (a portal) than our XTest: they went out just now.
        if (!keys_posted_) keys_posted_ = now();
        end_watch(std::nullopt);
        watch_ = Watch{};
        watch_.active = true;
        watch_.done = std::move(done);
        watch_.quiet = quiet;
        // Who may prove the paste: the client that owns the focused window. In a Wayland session
        // the reader is the compositor's bridge whatever application pastes, so anyone but us.
        watch_.client = session_ == SessionType::X11 ? focused_client() : 0;
        watch_.limit_timer = g_timeout_add(static_cast<guint>(limit.count()), on_limit, this);
        drain();
        for (const auto& read : reads_) note_read(read);
        return true;
    }    std::expected<std::string, std::string> read_text(std::chrono::steady_clock::time_point until) override {
        if (!display_) return std::unexpected(std::string("the clipboard is not open"));
        auto data = convert(clipboard_, utf8_, until);
        if (!data) return std::unexpected(data.error());
        return std::move(data->bytes);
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

    bool paste_down(PasteChord chord = PasteChord::CtrlV) override {
        release_held_modifiers();
        chord_ = chord_codes(chord);
        if (std::find(chord_.begin(), chord_.end(), KeyCode{0}) != chord_.end()) return false;
        keys_posted_ = now();
        reads_.clear();
        bool posted = true;
        for (KeyCode code : chord_) posted = XTestFakeKeyEvent(display_, code, True, CurrentTime) && posted;
        XFlush(display_);
        return posted;
    }

    bool paste_up(PasteChord chord = PasteChord::CtrlV) override {
        (void)chord;
        if (chord_.empty()) return false;
        bool posted = true;
        for (auto code = chord_.rbegin(); code != chord_.rend(); ++code)
            posted = XTestFakeKeyEvent(display_, *code, False, CurrentTime) && posted;
        XSync(display_, False);
        drain();
        return posted;
    }

    // The top-level window with the keyboard focus (the window manager's frame where there is one).
    std::optional<std::string> focused_target() {
        if (session_ != SessionType::X11 || !open()) return std::nullopt;
        Window window = None;
        int revert = 0;
        XGetInputFocus(display_, &window, &revert);
        const Window root = DefaultRootWindow(display_);
        if (window == None || window == PointerRoot || window == root) window = active_window();
        if (window == None || window == PointerRoot) return std::nullopt;
        // The server hands a closed client's IDs to the next one: the process tells a new window
        // that got an old ID apart.
        long pid = 0;
        for (int depth = 0; depth < 16; ++depth) {
            if (!pid) pid = window_pid(window);
            Window parent_root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(display_, window, &parent_root, &parent, &children, &count)) return std::nullopt;
            if (children) XFree(children);
            if (parent == parent_root || parent == None) break;
            window = parent;
        }
        char id[48];
        std::snprintf(id, sizeof id, "x11:0x%lx:%ld", window, pid);
        return std::string(id);
    }

    long window_pid(Window window) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        long pid = 0;
        if (XGetWindowProperty(display_, window, wm_pid_, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                               &data) == Success &&
            data && format == 32 && count == 1)
            pid = *reinterpret_cast<long*>(data);
        if (data) XFree(data);
        return pid;
    }

    // The count of the user's keys that type or move the caret, clicks and changes of the active
    // window seen so far; nothing without the X Input extension.
    std::optional<unsigned long> user_inputs() {
        if (session_ != SessionType::X11 || !open() || !xi_opcode_) return std::nullopt;
        drain();
        return user_inputs_;
    }

    std::optional<std::vector<std::string>> focused_app() {
        if (!open()) return std::nullopt;
        Window window = active_window();
        if (!window) {
            int revert = 0;
            XGetInputFocus(display_, &window, &revert);
        }
        if (window == None || window == PointerRoot) return std::nullopt;
        // The focus may sit on a child of the application's top-level window, which has the class.
        for (int depth = 0; window && depth < 16; ++depth) {
            XClassHint hint{};
            if (XGetClassHint(display_, window, &hint)) {
                std::vector<std::string> names;
                if (hint.res_name) names.emplace_back(hint.res_name), XFree(hint.res_name);
                if (hint.res_class) names.emplace_back(hint.res_class), XFree(hint.res_class);
                return names;
            }
            Window root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(display_, window, &root, &parent, &children, &count)) break;
            if (children) XFree(children);
            if (parent == root) break;
            window = parent;
        }
        return std::nullopt;
    }

private:
    // The kinds given back after a paste, each group in order of preference: the first target
    // of a group that the owner offers is kept.
    static constexpr std::array<std::array<const char*, 3>, 7> kept_kinds{{
        {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"},
        {"text/html", nullptr, nullptr},
        {"text/rtf", "application/rtf", nullptr},
        {"image/png", "image/jpeg", "image/bmp"},
        {"text/uri-list", nullptr, nullptr},
        {"x-special/gnome-copied-files", nullptr, nullptr},
        {"application/x-kde-cutselection", nullptr, nullptr},
    }};
    // A kind larger than this is not kept (a screenshot of a 4K screen is about 10 MiB).
    static constexpr std::size_t max_kept_bytes = 64u << 20;

    struct Converted {
        Atom type = None;
        std::string bytes;
    };

    struct Read {
        Window requestor;
        std::chrono::steady_clock::time_point at;
    };

    struct Watch {
        bool active = false;
        XID client = 0; // 0: any reader but us
        std::chrono::milliseconds quiet{0};
        std::optional<std::chrono::milliseconds> first;
        std::function<void(TargetRead)> done;
        guint limit_timer = 0, quiet_timer = 0;
    };

    static gboolean on_readable(gint, GIOCondition, gpointer data) {
        static_cast<X11Input*>(data)->drain();
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_limit(gpointer data) {
        auto* self = static_cast<X11Input*>(data);
        self->watch_.limit_timer = 0;
        // A reader that has started is given its quiet time; the limit is for the first read.
        if (!self->watch_.first) self->end_watch(std::nullopt);
        return G_SOURCE_REMOVE;
    }

    static gboolean on_quiet(gpointer data) {
        auto* self = static_cast<X11Input*>(data);
        self->watch_.quiet_timer = 0;
        self->end_watch(self->watch_.first);
        return G_SOURCE_REMOVE;
    }

    // Answers the watch from the main loop, never from inside serving a request, so the answer
    // may set the clipboard again.
    void end_watch(TargetRead result) {
        if (!watch_.active) return;
        if (watch_.limit_timer) g_source_remove(watch_.limit_timer);
        if (watch_.quiet_timer) g_source_remove(watch_.quiet_timer);
        auto done = std::make_unique<std::function<void()>>(
            [done = std::move(watch_.done), result] { if (done) done(result); });
        watch_ = Watch{};
        g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer call) -> gboolean {
            (*static_cast<std::function<void()>*>(call))();
            return G_SOURCE_REMOVE;
        }, done.release(), +[](gpointer call) { delete static_cast<std::function<void()>*>(call); });
    }

    void note_read(const Read& read) {
        if (!watch_.active || !keys_posted_) return;
        if (watch_.client && (read.requestor & client_mask_) != watch_.client) return;
        if (!watch_.first)
            watch_.first = std::max(std::chrono::milliseconds(0),
                                    std::chrono::duration_cast<std::chrono::milliseconds>(read.at - *keys_posted_));
        if (watch_.quiet_timer) g_source_remove(watch_.quiet_timer);
        watch_.quiet_timer = g_timeout_add(static_cast<guint>(watch_.quiet.count()), on_quiet, this);
    }

    Window active_window() {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        Window window = 0;
        if (XGetWindowProperty(display_, DefaultRootWindow(display_), active_window_, 0, 1, False, XA_WINDOW, &type,
                               &format, &count, &after, &data) == Success &&
            data && format == 32 && count == 1)
            window = *reinterpret_cast<Window*>(data);
        if (data) XFree(data);
        return window;
    }

    // The resource base of the client that has the keyboard focus: every window it creates
    // shares it, whatever window it reads the clipboard with. 0 when no window has the focus.
    XID focused_client() {
        Window focus = None;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        if (focus == None || focus == PointerRoot || focus == DefaultRootWindow(display_)) focus = active_window();
        if (focus == None || focus == PointerRoot) return 0;
        return focus & client_mask_;
    }

    std::vector<KeyCode> chord_codes(PasteChord chord) {
        auto by_name = [&](const char* xkb, KeySym fallback) {
            KeyCode code = shell::x11::keycode_by_xkb_name(display_, xkb);
            return code ? code : XKeysymToKeycode(display_, fallback);
        };
        const KeyCode control = XKeysymToKeycode(display_, XK_Control_L);
        const KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
        switch (chord) {
        case PasteChord::CtrlShiftV: return {control, shift, by_name("AB04", XK_v)};
        case PasteChord::ShiftInsert: return {shift, by_name("INS", XK_Insert)};
        case PasteChord::CtrlV: break;
        }
        return {control, by_name("AB04", XK_v)};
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

    // Asks the selection's owner for `target` and reads its answer, the incremental transfer
    // of large answers included, until `until` at the latest.
    std::expected<Converted, std::string> convert(Atom selection, Atom target, std::chrono::steady_clock::time_point until) {
        XDeleteProperty(display_, window_, reply_);
        XConvertSelection(display_, selection, target, reply_, window_, CurrentTime);
        XEvent event;
        bool answered = wait_for(until, &event, [&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == window_ && e.xselection.selection == selection;
        });
        if (!answered) return std::unexpected(std::string("the clipboard owner did not answer"));
        if (event.xselection.property == None) return std::unexpected(std::string("the clipboard holds no such kind"));
        Converted out;
        if (!take_property(out)) return std::unexpected(std::string("the clipboard's answer cannot be read"));
        if (out.type != incr_) return out;
        // Incremental: each chunk comes as a new value of the property, an empty one ends it.
        out = Converted{};
        for (;;) {
            bool more = wait_for(until, &event, [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == reply_ &&
                       e.xproperty.state == PropertyNewValue;
            });
            if (!more) return std::unexpected(std::string("the clipboard owner stopped answering"));
            Converted chunk;
            if (!take_property(chunk)) return std::unexpected(std::string("the clipboard's answer cannot be read"));
            if (chunk.bytes.empty()) return out;
            out.type = chunk.type;
            out.bytes += chunk.bytes;
            if (out.bytes.size() > max_kept_bytes) {
                // Read to the end all the same would hold the loop; leave the owner's transfer.
                XDeleteProperty(display_, window_, reply_);
                return std::unexpected(std::string("the clipboard's answer is too large"));
            }
        }
    }

    // Reads and deletes our reply property (deleting it asks an incremental owner for more).
    bool take_property(Converted& out) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, window_, reply_, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                               &count, &after, &data) != Success)
            return false;
        out.type = type;
        if (data && count) {
            // Xlib hands 32-bit items as longs.
            const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
            out.bytes.assign(reinterpret_cast<char*>(data), count * unit);
        }
        if (data) XFree(data);
        return true;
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
        if (event.type == GenericEvent && event.xcookie.extension == xi_opcode_) note_raw_input(event);
        if (event.type == PropertyNotify && event.xproperty.window == DefaultRootWindow(display_) &&
            event.xproperty.atom == active_window_) {
            if (Window active = active_window(); active != last_active_) ++user_inputs_, last_active_ = active;
        }
        if (event.type == SelectionClear && event.xselectionclear.selection == clipboard_) {
            owner_ = false;
            // A read that came before still proves the paste.
            end_watch(watch_.first);
        }
        if (event.type == SelectionClear && event.xselectionclear.selection == primary_) primary_owner_ = false;
        if (event.type == SelectionRequest) serve(event.xselectionrequest);
    }

    // Raw events reach us whoever has the focus or a grab; they say nothing of the text itself.
    void watch_user_input() {
        int opcode = 0, event = 0, error = 0, major = 2, minor = 2;
        XSelectInput(display_, DefaultRootWindow(display_), PropertyChangeMask);
        last_active_ = active_window();
        // Raw events reach a client that is not grabbing only from version 2.1 on.
        if (!XQueryExtension(display_, "XInputExtension", &opcode, &event, &error) ||
            XIQueryVersion(display_, &major, &minor) != Success || (major == 2 && minor < 1))
            return;
        unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(mask, XI_RawKeyPress);
        XISetMask(mask, XI_RawKeyRelease);
        XISetMask(mask, XI_RawButtonPress);
        XIEventMask events{XIAllMasterDevices, sizeof mask, mask};
        if (XISelectEvents(display_, DefaultRootWindow(display_), &events, 1) == Success) xi_opcode_ = opcode;
    }

    // Keys that type, break lines or move the caret count; shortcuts (a key pressed with Ctrl,
    // Alt or Super held, so also our own paste chords and the usual hotkeys), function keys and
    // modifiers do not, nor does the mouse wheel.
    static bool is_typing_key(KeySym key) {
        if (key == NoSymbol || IsModifierKey(key) || IsFunctionKey(key)) return false;
        if ((key >= 0x20 && key < 0xff00) || (key & 0xff000000) == 0x01000000 || IsKeypadKey(key)) return true;
        return key == XK_BackSpace || key == XK_Tab || key == XK_ISO_Left_Tab || key == XK_Return ||
               key == XK_Delete || (key >= XK_Home && key <= XK_Begin);
    }

    static bool is_command_modifier(KeySym key) {
        return (key >= XK_Control_L && key <= XK_Control_R) || (key >= XK_Meta_L && key <= XK_Hyper_R);
    }

    void note_raw_input(XEvent event) {
        if (!XGetEventData(display_, &event.xcookie)) return;
        const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
        const int code = raw->detail;
        if (event.xcookie.evtype == XI_RawButtonPress) {
            if (code >= 1 && code <= 3) ++user_inputs_;
        } else if (code > 0 && code < 256) {
            const KeySym key = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(code), 0, 0);
            const bool press = event.xcookie.evtype == XI_RawKeyPress;
            if (is_command_modifier(key)) command_held_[code] = press;
            else if (press && command_held_.none() && is_typing_key(key)) ++user_inputs_;
        }
        XFreeEventData(display_, &event.xcookie);
    }

    bool is_text_target(Atom target) const {
        return target == utf8_ || target == mime_lower_ || target == mime_upper_ || target == text_;
    }

    // The bytes we answer `target` with and their type, or nothing.
    const ClipboardKind* kind_for(const ClipboardContents& contents, Atom target) {
        for (const auto& kind : contents)
            if (XInternAtom(display_, kind.type.c_str(), False) == target) return &kind;
        if (!is_text_target(target)) return nullptr;
        for (const auto& kind : contents)
            if (kind.type == "UTF8_STRING" || kind.type == "text/plain;charset=utf-8") return &kind;
        return nullptr;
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
        const bool primary = request.selection == primary_;
        const ClipboardContents primary_contents{{"UTF8_STRING", primary_text_}};
        const ClipboardContents& contents = primary ? primary_contents : contents_;
        const Time since = primary ? primary_since_ : owned_since_;
        const bool ours = request.owner == window_ &&
                          ((request.selection == clipboard_ && owner_) || (primary && primary_owner_)) &&
                          (request.time == CurrentTime || since == CurrentTime || request.time >= since);
        const long max_bytes = std::max(XExtendedMaxRequestSize(display_), XMaxRequestSize(display_)) * 4 - 256;
        const ClipboardKind* kind = ours ? kind_for(contents, request.target) : nullptr;
        if (ours && request.target == targets_) {
            std::vector<Atom> targets{targets_, timestamp_};
            bool text = false;
            for (const auto& k : contents) {
                targets.push_back(XInternAtom(display_, k.type.c_str(), False));
                text = text || k.type == "UTF8_STRING" || k.type == "text/plain;charset=utf-8";
            }
            if (text)
                for (Atom alias : {utf8_, mime_lower_, mime_upper_, text_})
                    if (std::find(targets.begin(), targets.end(), alias) == targets.end()) targets.push_back(alias);
            XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(targets.data()), static_cast<int>(targets.size()));
            reply.property = property;
        } else if (ours && request.target == timestamp_) {
            long time = static_cast<long>(since);
            XChangeProperty(display_, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&time), 1);
            reply.property = property;
        } else if (kind && static_cast<long>(kind->bytes.size()) <= max_bytes) {
            Atom type = request.target == text_ ? utf8_ : request.target;
            XChangeProperty(display_, request.requestor, property, type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(kind->bytes.data()), static_cast<int>(kind->bytes.size()));
            reply.property = property;
            // A text read after the paste keys: the proof that the paste arrived, if the reader
            // is the application with the focus.
            if (keys_posted_ && is_text_target(request.target) && request.requestor != window_) {
                reads_.push_back({request.requestor, now()});
                note_read(reads_.back());
            }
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
                // A modifier still held (the user's hotkey) would change the chord.
                if (keys[code / 8] & (1 << (code % 8))) XTestFakeKeyEvent(display_, code, False, CurrentTime);
            }
        }
        XFreeModifiermap(map);
    }

    const SessionType session_;
    Display* display_ = nullptr;
    std::string open_error_;
    Window window_ = 0;
    guint watch_source_ = 0;
    bool xtest_ = false;
    bool owner_ = false;
    Time owned_since_ = CurrentTime;
    ClipboardContents contents_;
    bool primary_owner_ = false;
    Time primary_since_ = CurrentTime;
    std::string primary_text_;
    std::vector<KeyCode> chord_;
    std::optional<std::chrono::steady_clock::time_point> keys_posted_;
    std::vector<Read> reads_;
    Watch watch_;
    XID client_mask_ = 0;
    int xi_opcode_ = 0;
    unsigned long user_inputs_ = 0;
    std::bitset<256> command_held_;
    Window last_active_ = None;
    Atom clipboard_ = None, targets_ = None, timestamp_ = None, utf8_ = None, mime_lower_ = None,
         mime_upper_ = None, text_ = None, incr_ = None, reply_ = None, stamp_ = None, primary_ = None,
         active_window_ = None, wm_pid_ = None;
};

} // namespace

X11InputPair make_x11_input(SessionType session) {
    auto input = std::make_shared<X11Input>(session);
    return {std::shared_ptr<Clipboard>(input, input.get()), std::shared_ptr<SyntheticKeys>(input, input.get()),
            [input] { return input->focused_app(); }, [input] { return input->focused_target(); },
            [input] { return input->user_inputs(); }};
}

} // namespace dorima
