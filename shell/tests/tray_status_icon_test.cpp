// The tray icon where no StatusNotifierWatcher runs: docked into an XEmbed system tray (a
// manager of the test's own owns the tray selection on the test display), or absent, logged
// and harmless where there is no tray host at all.
#include "tray_linux.h"
#include "tray_test_support.h"

#include <gdk/gdkx.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <pwd.h>
#include <unistd.h>

using namespace tray_test;
using shell::ButtonState;
using shell::MouseButton;
using shell::TrayEvent;

namespace {

shell::TraySpec main_tray() {
    return {"main", true, false, {{"tray_show", "Открыть ДОРИМА"}, {"tray_quit", "Выход"}}};
}

// A system tray manager as XEmbed trays are: it owns `_NET_SYSTEM_TRAY_S<screen>`, takes dock
// requests and embeds the icon's window into its own.
class XEmbedManager {
  public:
    XEmbedManager() {
        display_ = XOpenDisplay(nullptr);
        if (!display_)
            throw std::runtime_error("XOpenDisplay failed; run under scripts/test-env");
        const int screen = DefaultScreen(display_);
        Window root = RootWindow(display_, screen);
        // Away from the corner other tests' windows start in.
        window_ = XCreateSimpleWindow(display_, root, x_, y_, size_, size_, 0, 0, 0);
        selection_ =
            XInternAtom(display_, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
        opcode_ = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
        XSetSelectionOwner(display_, selection_, window_, CurrentTime);
        if (XGetSelectionOwner(display_, selection_) != window_)
            throw std::runtime_error("another XEmbed tray owns the selection");
        // Announce ourselves to clients already waiting for a tray.
        XClientMessageEvent manager{};
        manager.type = ClientMessage;
        manager.window = root;
        manager.message_type = XInternAtom(display_, "MANAGER", False);
        manager.format = 32;
        manager.data.l[0] = CurrentTime;
        manager.data.l[1] = long(selection_);
        manager.data.l[2] = long(window_);
        XSendEvent(display_, root, False, StructureNotifyMask, reinterpret_cast<XEvent*>(&manager));
        XSync(display_, False);
    }
    ~XEmbedManager() {
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }

    // The window an icon asked to dock (SYSTEM_TRAY_REQUEST_DOCK), if one did.
    std::optional<Window> take_dock_request() {
        while (XPending(display_)) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == ClientMessage && event.xclient.message_type == opcode_ &&
                event.xclient.data.l[1] == 0)
                return Window(event.xclient.data.l[2]);
        }
        return std::nullopt;
    }

    // Embeds the icon's window and shows it, as the tray does after a dock request.
    void embed(Window icon) {
        XReparentWindow(display_, icon, window_, 0, 0);
        XClientMessageEvent notify{};
        notify.type = ClientMessage;
        notify.window = icon;
        notify.message_type = XInternAtom(display_, "_XEMBED", False);
        notify.format = 32;
        notify.data.l[0] = CurrentTime;
        notify.data.l[1] = 0; // XEMBED_EMBEDDED_NOTIFY
        notify.data.l[3] = long(window_);
        notify.data.l[4] = 0; // protocol version
        XSendEvent(display_, icon, False, NoEventMask, reinterpret_cast<XEvent*>(&notify));
        XMapWindow(display_, icon);
        XMapRaised(display_, window_);
        XSync(display_, False);
    }

    bool viewable(Window icon) {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display_, icon, &attributes) &&
               attributes.map_state == IsViewable;
    }

    // How many of the docked icon's pixels on the screen are the recording dot's red.
    int red_pixels(Window icon) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display_, icon, &attributes))
            return -1;
        XImage* image = XGetImage(display_, icon, 0, 0, attributes.width, attributes.height,
                                  AllPlanes, ZPixmap);
        if (!image)
            return -1;
        int red = 0;
        for (int y = 0; y < attributes.height; ++y)
            for (int x = 0; x < attributes.width; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                red += ((p >> 16) & 0xff) > 0xc0 && ((p >> 8) & 0xff) < 0x80 && (p & 0xff) < 0x80;
            }
        XDestroyImage(image);
        return red;
    }

    // A real click on the middle of the icon (which sizes itself) through XTest.
    void click(Window icon, unsigned button) {
        XRaiseWindow(display_, window_);
        Window root = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        XGetGeometry(display_, icon, &root, &x, &y, &width, &height, &border, &depth);
        XTestFakeMotionEvent(display_, DefaultScreen(display_), x_ + x + int(width) / 2,
                             y_ + y + int(height) / 2, CurrentTime);
        XTestFakeButtonEvent(display_, button, True, CurrentTime);
        XTestFakeButtonEvent(display_, button, False, CurrentTime);
        XSync(display_, False);
    }

  private:
    static constexpr int x_ = 1700, y_ = 900, size_ = 48;
    Display* display_ = nullptr;
    Window window_ = 0;
    Atom selection_ = 0, opcode_ = 0;
};

struct Recorded {
    std::vector<TrayEvent> events;
    std::vector<std::string> items;
    shell::detail::LinuxTrayCallbacks callbacks() {
        return {[this](const TrayEvent& e) { events.push_back(e); },
                [this](const std::string& id) { items.push_back(id); }};
    }
};

bool watcher_on_bus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address)
        return false;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    auto owned = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                      G_VARIANT_TYPE("(b)"));
    g_object_unref(bus);
    gboolean has = FALSE;
    if (owned)
        g_variant_get(owned->get(), "(b)", &has);
    return has;
}

// The open menu's item labels and widgets, from GTK's own popup toplevels.
std::vector<GtkWidget*> open_menu_items() {
    std::vector<GtkWidget*> items;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l; l = l->next) {
        GtkWidget* window = GTK_WIDGET(l->data);
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
        if (!gtk_widget_get_visible(window) || !child || !GTK_IS_MENU(child))
            continue;
        GList* children = gtk_container_get_children(GTK_CONTAINER(child));
        for (GList* c = children; c; c = c->next)
            items.push_back(GTK_WIDGET(c->data));
        g_list_free(children);
    }
    g_list_free(toplevels);
    return items;
}

TEST(XEmbedTray, DocksReportsALeftClickReleasedAndOpensTheMenuOnARightClick) {
    init_gtk_once();
    ASSERT_FALSE(watcher_on_bus()) << "a StatusNotifierWatcher runs; this case needs none";
    XEmbedManager manager;
    GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 64, 64);
    gdk_pixbuf_fill(icon, 0x6050f0ff);
    Recorded recorded;

    ::testing::internal::CaptureStderr();
    auto tray = shell::detail::create_linux_tray(main_tray(), icon, recorded.callbacks());
    const std::string log = ::testing::internal::GetCapturedStderr();
    g_object_unref(icon);
    ASSERT_TRUE(tray.has_value()) << tray.error();
    EXPECT_EQ(log.find("no tray host"), std::string::npos) << log;

    std::optional<Window> docked;
    ASSERT_TRUE(spin_until([&] { return (docked = manager.take_dock_request()).has_value(); }))
        << "the icon never asked the XEmbed tray to dock it";
    ASSERT_NE(*docked, 0u);

    manager.embed(*docked);
    ASSERT_TRUE(spin_until([&] { return manager.viewable(*docked); }));
    spin_until([] { return false; }, 1); // let GTK take in the embedding

    // A take's look: the red dot drawn on the docked icon, and gone again after it.
    EXPECT_EQ(manager.red_pixels(*docked), 0);
    (*tray)->set_look({true, "ДОРИМА — идёт запись"});
    EXPECT_TRUE(spin_until([&] { return manager.red_pixels(*docked) > 0; }))
        << "no red dot on the docked icon";
    (*tray)->set_look({});
    EXPECT_TRUE(spin_until([&] { return manager.red_pixels(*docked) == 0; }));

    manager.click(*docked, Button1);
    ASSERT_TRUE(spin_until([&] { return !recorded.events.empty(); }));
    ASSERT_EQ(recorded.events.size(), 1u);
    EXPECT_EQ(recorded.events[0].kind, TrayEvent::Kind::Click);
    EXPECT_EQ(recorded.events[0].button, MouseButton::Left);
    EXPECT_EQ(recorded.events[0].state, ButtonState::Up);

    manager.click(*docked, Button3);
    std::vector<GtkWidget*> items;
    ASSERT_TRUE(spin_until([&] { return (items = open_menu_items()).size() == 2; }))
        << "no two-item menu opened";
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items[0])), "Открыть ДОРИМА");
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items[1])), "Выход");
    EXPECT_EQ(recorded.events.size(), 1u) << "a right click is no click for the handler";

    gtk_menu_item_activate(GTK_MENU_ITEM(items[1]));
    EXPECT_EQ(recorded.items, std::vector<std::string>{"tray_quit"});
}

// The X selection a D-Bus auto-launch (dbus-launch --autolaunch) leaves on the display.
std::string autolaunch_selection() {
    std::string machine_id;
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path);
        if (in >> machine_id)
            break;
    }
    const passwd* user = getpwuid(getuid());
    return "_DBUS_SESSION_BUS_SELECTION_" + std::string(user ? user->pw_name : "") + "_" +
           machine_id;
}

TEST(NoTrayHost, WithoutBusOrXEmbedTrayItLogsAndSucceedsWithoutLaunchingABus) {
    // No session bus anywhere: no address, a runtime directory without a bus socket.
    g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const auto runtime =
        std::filesystem::temp_directory_path() / ("tray-no-bus-" + std::to_string(getpid()));
    std::filesystem::create_directories(runtime);
    g_setenv("XDG_RUNTIME_DIR", runtime.c_str(), TRUE);
    init_gtk_once();

    Recorded recorded;
    ::testing::internal::CaptureStderr();
    auto tray = shell::detail::create_linux_tray(main_tray(), nullptr, recorded.callbacks());
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(tray.has_value()) << tray.error();
    EXPECT_NE(log.find("[tray] no tray host"), std::string::npos) << log;
    spin_until([] { return false; }, 1); // anything deferred would run now

    EXPECT_EQ(g_getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
    Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    Atom launched = XInternAtom(x, autolaunch_selection().c_str(), False);
    EXPECT_EQ(XGetSelectionOwner(x, launched), None) << "a session bus was auto-launched";
    tray->reset();
    std::filesystem::remove_all(runtime);
}

} // namespace
