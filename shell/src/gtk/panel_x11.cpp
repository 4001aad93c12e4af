// A window as a floating panel on X11: the EWMH/ICCCM hints that keep it above everything on
// every workspace without focus, transparency through a compositor or an XShape cut-out, and
// the read-back of what the X server holds.
#include "../panel_shape.h"
#include "desktop_x11.h"

#include <gdk/gdkx.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string_view>
#include <vector>

namespace shell::x11 {
namespace {

constexpr int panel_radius = 24; // logical pixels, the page's panel corners

std::vector<unsigned long> read_cardinals(Display* display, Window window, const char* property, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 64, False, type,
                           &actual, &format, &count, &after, &data) == Success &&
        data && format == 32) {
        auto* values = reinterpret_cast<unsigned long*>(data); // 32-bit items come as longs
        out.assign(values, values + count);
    }
    if (data) XFree(data);
    return out;
}

std::string atom_name(Display* display, Atom atom, const char* prefix) {
    char* name = XGetAtomName(display, atom);
    if (!name) return {};
    std::string text = name;
    XFree(name);
    std::string p = prefix;
    return text.starts_with(p) ? text.substr(p.size()) : text;
}

void shape(Display* display, Window window, const std::vector<detail::ShapeRect>& rows) {
    std::vector<XRectangle> rects;
    for (const auto& r : rows)
        rects.push_back({static_cast<short>(r.x), static_cast<short>(r.y), static_cast<unsigned short>(r.width),
                         static_cast<unsigned short>(r.height)});
    XShapeCombineRectangles(display, window, ShapeBounding, 0, 0, rects.data(), static_cast<int>(rects.size()),
                            ShapeSet, Unsorted);
    XShapeCombineRectangles(display, window, ShapeInput, 0, 0, rects.data(), static_cast<int>(rects.size()),
                            ShapeSet, Unsorted);
}

// With a compositor the transparent pixels show what lies behind, so the whole window may be
// seen; while its content is hidden it must still let every click through to that.
void unshape(Display* display, Window window, PanelContent content) {
    XShapeCombineMask(display, window, ShapeBounding, 0, 0, None, ShapeSet);
    if (content == PanelContent::Shown)
        XShapeCombineMask(display, window, ShapeInput, 0, 0, None, ShapeSet);
    else
        XShapeCombineRectangles(display, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
}

PanelReport read_back(Display* display, Window window) {
    PanelReport report;
    report.window_id = window;
    auto types = read_cardinals(display, window, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    if (!types.empty()) report.window_type = atom_name(display, types.front(), "_NET_WM_WINDOW_TYPE_");
    for (unsigned long atom : read_cardinals(display, window, "_NET_WM_STATE", XA_ATOM))
        report.states.push_back(atom_name(display, atom, "_NET_WM_STATE_"));
    // Window managers keep "on every workspace" as the desktop 0xFFFFFFFF instead of the state.
    auto desktop = read_cardinals(display, window, "_NET_WM_DESKTOP", XA_CARDINAL);
    if (!desktop.empty() && (desktop.front() & 0xffffffffUL) == 0xffffffffUL &&
        std::find(report.states.begin(), report.states.end(), "STICKY") == report.states.end())
        report.states.push_back("STICKY");
    if (XWMHints* hints = XGetWMHints(display, window)) {
        if (hints->flags & InputHint) report.accepts_focus = hints->input;
        XFree(hints);
    }
    // GTK keeps the user time on a helper window that the toplevel names.
    Window time_window = window;
    if (auto named = read_cardinals(display, window, "_NET_WM_USER_TIME_WINDOW", XA_WINDOW); !named.empty())
        time_window = named.front();
    if (auto time = read_cardinals(display, time_window, "_NET_WM_USER_TIME", XA_CARDINAL); !time.empty())
        report.user_time = static_cast<long>(time.front());
    // _MOTIF_WM_HINTS: flags, functions, decorations, input mode, status.
    Atom motif = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    auto mwm = read_cardinals(display, window, "_MOTIF_WM_HINTS", motif);
    if (mwm.size() >= 3 && (mwm[0] & 2)) report.decorated = mwm[2] != 0;
    return report;
}

// Our X server is XWayland when it says so (Xwayland 23.1 on) or names its outputs after itself.
bool on_xwayland(Display* display, GdkDisplay* gdk_display) {
    int opcode = 0, event = 0, error = 0;
    if (XQueryExtension(display, "XWAYLAND", &opcode, &event, &error)) return true;
    for (int i = 0; i < gdk_display_get_n_monitors(gdk_display); ++i) {
        const char* model = gdk_monitor_get_model(gdk_display_get_monitor(gdk_display, i));
        if (model && std::string_view(model).starts_with("XWAYLAND")) return true;
    }
    return false;
}

} // namespace

std::expected<Monitor, std::string> primary_monitor() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::unexpected(std::string("no display"));
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::unexpected(std::string("no monitor"));
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    int scale = gdk_monitor_get_scale_factor(monitor);
    return Monitor{geometry.width * scale, geometry.height * scale, scale};
}

std::expected<PanelReport, std::string> apply_panel(GtkWidget* widget, PanelContent content) {
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_widget_realize(widget);
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window))
        return std::unexpected(std::string("the window has no X11 window"));
    Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
    Window xid = GDK_WINDOW_XID(gdk_window);

    // The window type is read by window managers when the window is mapped.
    if (!gtk_widget_get_mapped(widget)) {
        gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
        // A Wayland compositor floats and focuses a managed window when it maps, whatever its
        // hints. Unmanaged, it is drawn above the native windows where it is placed, and
        // wlroots never focuses an override-redirect window of the notification type.
        XWindowAttributes attributes{};
        if (on_xwayland(display, gdk_window_get_display(gdk_window)) &&
            XGetWindowAttributes(display, xid, &attributes) && !attributes.override_redirect) {
            gdk_window_set_override_redirect(gdk_window, TRUE);
            std::cerr << "[shell] panel on XWayland: override-redirect, unmanaged and never focused\n";
        }
    }
    // A window that cannot be resized takes its content's natural size (a web view's is
    // 200 pixels high) unless its own size is requested.
    int width = 0, height = 0;
    gtk_window_get_default_size(window, &width, &height);
    if (width > 0 && height > 0) gtk_widget_set_size_request(widget, width, height);
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_stick(window);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_window_set_accept_focus(window, FALSE); // WM_HINTS input False
    gtk_window_set_focus_on_map(window, FALSE); // _NET_WM_USER_TIME 0 when mapped

    GdkScreen* screen = gtk_widget_get_screen(widget);
    GdkVisual* visual = gdk_window_get_visual(gdk_window);
    const bool rgba = visual && gdk_visual_get_depth(visual) == 32;
    PanelTransparency transparency;
    if (rgba && gdk_screen_is_composited(screen)) {
        unshape(display, xid, content);
        transparency = PanelTransparency::Compositor;
    } else {
        // Transparent pixels draw black without a compositor: cut the window to the panel.
        // The size it is given, not the realized one, which may not have caught up yet.
        int scale = gdk_window_get_scale_factor(gdk_window);
        if (width <= 0 || height <= 0) gtk_window_get_size(window, &width, &height);
        std::vector<detail::ShapeRect> rows;
        if (content == PanelContent::Shown)
            rows = detail::rounded_rect(width * scale, height * scale, panel_radius * scale);
        shape(display, xid, rows);
        transparency = PanelTransparency::Shape;
    }
    // User time 0: window managers do not focus a window mapped with it. GTK leaves it unset,
    // so write it where window managers look for it (GTK's user-time window, if named).
    Window time_window = xid;
    if (auto named = read_cardinals(display, xid, "_NET_WM_USER_TIME_WINDOW", XA_WINDOW); !named.empty())
        time_window = named.front();
    unsigned long zero = 0;
    XChangeProperty(display, time_window, XInternAtom(display, "_NET_WM_USER_TIME", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&zero), 1);
    if (gtk_widget_get_mapped(widget)) gdk_window_raise(gdk_window); // raising never focuses
    XSync(display, False);

    PanelReport report = read_back(display, xid);
    report.transparency = transparency;
    return report;
}

} // namespace shell::x11
