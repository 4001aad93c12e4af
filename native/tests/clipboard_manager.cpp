// A clipboard manager as desktops run them: whenever the clipboard changes hands it reads the
// text at once, and again a moment later, as managers that keep a history do. Prints "read <bytes>"
// for each text it got.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <poll.h>

#include <chrono>
#include <climits>
#include <cstdio>

// One thread does everything: it drains the queued X events, then sleeps in poll until the server
// sends more or the second read falls due.
int main() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 1;
    int event_base = 0, error_base = 0;
    if (!XFixesQueryExtension(display, &event_base, &error_base)) return 1;
    const Window root = DefaultRootWindow(display);
    const Window window = XCreateSimpleWindow(display, root, -10, -10, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom property = XInternAtom(display, "MANAGER_COPY", False);
    // Owner changes are watched through the root window; the small window only receives the
    // converted text.
    XFixesSelectSelectionInput(display, root, clipboard, XFixesSetSelectionOwnerNotifyMask);
    std::printf("ready\n");
    std::fflush(stdout);
    using clock = std::chrono::steady_clock;
    clock::time_point again{};
    bool pending = false;
    for (;;) {
        // XPending also sends requests still in the output buffer, so the loop never sleeps on an
        // unsent conversion.
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == event_base + XFixesSelectionNotify) {
                auto* notify = reinterpret_cast<XFixesSelectionNotifyEvent*>(&event);
                // With no owner there is no text to ask for.
                if (notify->owner == None || notify->owner == window) continue;
                XConvertSelection(display, clipboard, utf8, property, window, CurrentTime);
                // A new change overwrites the deadline, so quick changes share one late read:
                // changes at 0 and 40 ms lead to it at 100 ms.
                again = clock::now() + std::chrono::milliseconds(60);
                pending = true;
            } else if (event.type == SelectionNotify && event.xselection.property != None) {
                Atom type;
                int format;
                unsigned long count = 0, after;
                unsigned char* data = nullptr;
                // The length is in 32-bit units and large enough for the whole text; True deletes
                // the property once it is read in full.
                XGetWindowProperty(display, window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                                   &count, &after, &data);
                std::printf("read %lu\n", count);
                std::fflush(stdout);
                if (data) XFree(data);
            }
        }
        // -1 lets poll wait without a time limit when no second read is due.
        int wait = -1;
        if (pending) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(again - clock::now()).count();
            if (left <= 0) {
                XConvertSelection(display, clipboard, utf8, property, window, CurrentTime);
                XFlush(display);
                pending = false;
                continue;
            }
            wait = static_cast<int>(left);
        }
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, wait);
    }
}
