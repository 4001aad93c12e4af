// The tray icon against a StatusNotifierWatcher/host of the test's own on the test's session
// bus: registration, the item's properties, clicks through Activate, the exported menu.
#include "tray_linux.h"
#include "fake_status_notifier_watcher.h"
#include "tray_test_support.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <filesystem>
#include <tuple>
#include <unistd.h>
#include <vector>

using namespace tray_test;
using shell::ButtonState;
using shell::MouseButton;
using shell::TrayEvent;

namespace {

// The first field comes back as the item's Id property. Each menu entry pairs the id reported when
// it is chosen with the label shown.
shell::TraySpec main_tray() {
    return {"main", true, false, {{"tray_show", "Открыть ДОРИМА"}, {"tray_quit", "Выход"}}};
}

// A solid icon: every pixel is (r, g, b, a).
GdkPixbuf* solid_icon(int size, guint32 rgba) {
    // The caller owns the returned reference. rgba has red in its highest byte and alpha in its
    // lowest, so 0x6050f0ff is opaque.
    GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
    gdk_pixbuf_fill(icon, rgba);
    return icon;
}

// Collects what the tray reports, clicks on the icon apart from menu choices. The callbacks hold a
// pointer to this object, so it must stay where it is and outlive the tray.
struct Recorded {
    std::vector<TrayEvent> events;
    std::vector<std::string> items;
    shell::detail::LinuxTrayCallbacks callbacks() {
        return {[this](const TrayEvent& e) { events.push_back(e); },
                [this](const std::string& id) { items.push_back(id); }};
    }
};

// Asks the bus which connection owns a name. On failure the error comes back in parentheses, which
// can never equal a unique name, as those start with a colon; the comparison then fails and shows
// the reason.
std::string bus_unique_name_of(GDBusConnection* bus, const std::string& name) {
    auto owner = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "GetNameOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"));
    if (!owner)
        return "(" + owner.error() + ")";
    const gchar* unique = nullptr;
    // "&s" borrows the string from the reply. The return copies it before the reply is released.
    g_variant_get(owner->get(), "(&s)", &unique);
    return unique;
}

// The tray is not made in SetUp, so that each test decides whether a watcher exists, and what the
// environment says, before calling create().
class SniTray : public ::testing::Test {
  protected:
    void SetUp() override {
        init_gtk_once();
        // A fatal failure in SetUp keeps the test body from running without a bus.
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under scripts/test-env";
        icon_ = solid_icon(128, 0x6050f0ff);
    }
    void TearDown() override {
        // The tray goes first, while the icon it was given and the record its callbacks write to
        // still exist.
        tray_.reset();
        g_object_unref(icon_);
    }

    // The assertions return from this helper only. After a failure tray_ stays null and the
    // calling test runs on to its own checks.
    void create() {
        auto tray = shell::detail::create_linux_tray(main_tray(), icon_, recorded_.callbacks());
        ASSERT_TRUE(tray.has_value()) << tray.error();
        // A result without an error may still hold a null pointer, so this is checked separately.
        ASSERT_NE(*tray, nullptr);
        tray_ = std::move(*tray);
    }

    GdkPixbuf* icon_ = nullptr;
    Recorded recorded_;
    // Declared after recorded_, so it is also destroyed before it.
    std::unique_ptr<shell::detail::LinuxTray> tray_;
};

TEST_F(SniTray, RegistersWithTheWatcherUnderANameItOwns) {
    FakeWatcher watcher;
    create();
    // The registration travels over the bus, so the test waits for it and does not read the list
    // straight after create().
    ASSERT_TRUE(spin_until([&] { return !watcher.registrations().empty(); }));
    ASSERT_EQ(watcher.registrations().size(), 1u);
    const auto& r = watcher.registrations()[0];
    // rfind with position 0 tests for a prefix: it can match only at the very start. The rest of
    // the name is left open.
    EXPECT_EQ(r.service.rfind("org.kde.StatusNotifierItem-", 0), 0u) << r.service;
    // The registered name belongs to the connection that registered it.
    EXPECT_EQ(bus_unique_name_of(watcher.bus(), r.service), r.sender);
}

TEST_F(SniTray, ExposesItsIdentityIconAndMenuAsProperties) {
    FakeWatcher watcher;
    create();
    ASSERT_TRUE(spin_until([&] { return !watcher.registrations().empty(); }));
    auto all = call(watcher.bus(), watcher.registrations()[0].service.c_str(),
                    "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                    g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"));
    ASSERT_TRUE(all.has_value()) << all.error();
    // The reply is a tuple of one element, so the dictionary is its child 0.
    Variant props(g_variant_get_child_value(all->get(), 0));

    // g_variant_lookup refuses a value of another type, so a plain string is tried first and then
    // an object path, which Menu is. A property that is absent or of a third type reads as
    // "(missing)" and fails its comparison with that text.
    auto text = [&](const char* name) -> std::string {
        const gchar* value = nullptr;
        return g_variant_lookup(props.get(), name, "&s", &value) ||
                       g_variant_lookup(props.get(), name, "&o", &value)
                   ? value
                   : "(missing)";
    };
    EXPECT_EQ(text("Id"), "main");
    EXPECT_EQ(text("Title"), "ДОРИМА");
    EXPECT_EQ(text("Category"), "ApplicationStatus");
    EXPECT_EQ(text("Status"), "Active");
    EXPECT_EQ(text("Menu"), "/MenuBar");
    // Starts as TRUE, the wrong answer, so that the check passes only on a value actually read.
    gboolean is_menu = TRUE;
    ASSERT_TRUE(g_variant_lookup(props.get(), "ItemIsMenu", "b", &is_menu));
    EXPECT_FALSE(is_menu) << "a left click must reach the click handler";

    // The lookup gives null when the property is absent or has another type; the assertion after
    // it keeps the loop from reading that.
    Variant pixmaps(g_variant_lookup_value(props.get(), "IconPixmap", G_VARIANT_TYPE("a(iiay)")));
    ASSERT_TRUE(pixmaps);
    const gsize count = g_variant_n_children(pixmaps.get());
    ASSERT_GE(count, 3u);
    std::vector<int> widths;
    for (gsize i = 0; i < count; ++i) {
        gint32 w = 0, h = 0;
        GVariant* bytes = nullptr;
        g_variant_get_child(pixmaps.get(), i, "(ii@ay)", &w, &h, &bytes);
        gsize n = 0;
        auto* data = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &n, 1));
        // Four bytes per pixel without row padding: a 22 by 22 image has 1936 bytes.
        EXPECT_EQ(n, gsize(w) * h * 4) << w << "x" << h;
        // ARGB in network byte order: the icon's 0x6050f0, opaque.
        ASSERT_GE(n, 4u);
        EXPECT_EQ(data[0], 0xff);
        EXPECT_EQ(data[1], 0x60);
        EXPECT_EQ(data[2], 0x50);
        EXPECT_EQ(data[3], 0xf0);
        g_variant_unref(bytes);
        widths.push_back(w);
    }
    // The sizes may change, but 22 must stay among them: the recording test looks for that image.
    EXPECT_NE(std::find(widths.begin(), widths.end(), 22), widths.end());
}

// The arguments come from a function, not a stored variant, because a new GVariant is floating and
// the call it is passed to takes it over. Each call therefore needs a fresh one.
struct ClickCase {
    const char* method;
    GVariant* (*params)();
    std::vector<MouseButton> reported; // clicks released, in order
};

// Each method is called on the item as a host would, and the clicks it caused are compared as a
// list, so both a missing and an extra click fail the case.
TEST_F(SniTray, ActivateIsALeftClickReleasedAndOtherCallsReportNoLeftClick) {
    FakeWatcher watcher;
    create();
    ASSERT_TRUE(spin_until([&] { return !watcher.registrations().empty(); }));
    const std::string service = watcher.registrations()[0].service;

    const std::vector<ClickCase> cases = {
        {"Activate", [] { return g_variant_new("(ii)", 10, 20); }, {MouseButton::Left}},
        {"SecondaryActivate", [] { return g_variant_new("(ii)", 10, 20); }, {MouseButton::Middle}},
        {"Scroll", [] { return g_variant_new("(is)", 120, "vertical"); }, {}},
        {"ContextMenu", [] { return g_variant_new("(ii)", 10, 20); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // Drops the events of the case before, including the click of its closing Activate.
        recorded_.events.clear();
        auto reply = watcher.item_call(service, c.method, c.params());
        ASSERT_TRUE(reply.has_value()) << reply.error();
        // The event, if any, is reported while the call is handled; a following Activate
        // marks the end of what this call caused.
        ASSERT_TRUE(watcher.item_call(service, "Activate", g_variant_new("(ii)", 0, 0)));
        ASSERT_TRUE(spin_until([&] { return !recorded_.events.empty(); }));
        std::vector<MouseButton> buttons;
        for (const auto& e : recorded_.events) {
            EXPECT_EQ(e.kind, TrayEvent::Kind::Click);
            EXPECT_EQ(e.state, ButtonState::Up);
            buttons.push_back(e.button);
        }
        // The closing Activate adds one left click to each list. SecondaryActivate thus expects
        // Middle, Left, and Scroll expects Left alone.
        auto expected = c.reported;
        expected.push_back(MouseButton::Left);
        EXPECT_EQ(buttons, expected);
    }
    // Calls on the icon must not be reported as menu choices, not even ContextMenu.
    EXPECT_TRUE(recorded_.items.empty());

    // A method the item does not have must be answered with an error, so that a host is not told
    // it worked.
    auto unknown = watcher.item_call(service, "Explode", g_variant_new("(ii)", 0, 0));
    EXPECT_FALSE(unknown.has_value());
}

// Switches the look on and off again. After each change the test waits for the signals and then
// reads the properties anew, as a host does when told that they changed.
TEST_F(SniTray, ARecordingLookIsAnnouncedToHostsWithARedDotAndItsOwnTooltip) {
    FakeWatcher watcher;
    create();
    ASSERT_TRUE(spin_until([&] { return !watcher.registrations().empty(); }));
    const std::string service = watcher.registrations()[0].service;
    std::vector<std::string> signals;
    // No sender is named, so the filter is the interface and the object path. The handler appends
    // each signal's name to the vector passed as user data, which must exist for as long as the
    // subscription does.
    const guint subscription = g_dbus_connection_signal_subscribe(
        watcher.bus(), nullptr, "org.kde.StatusNotifierItem", nullptr, "/StatusNotifierItem",
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant*,
           gpointer seen) { static_cast<std::vector<std::string>*>(seen)->push_back(name); },
        &signals, nullptr);
    // What a host reads: the tooltip's title and the red and green of the 22 px icon's pixel
    // where the dot sits.
    auto shown = [&]() -> std::tuple<std::string, int, int> {
        // The properties are fetched again on every call, so the result shows the item's state at
        // that moment.
        auto all =
            call(watcher.bus(), service.c_str(), "/StatusNotifierItem",
                 "org.freedesktop.DBus.Properties", "GetAll",
                 g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"));
        // A failed call returns the error as the title and -1 for both colours, which no pixel can
        // have.
        if (!all)
            return {all.error(), -1, -1};
        Variant props(g_variant_get_child_value(all->get(), 0));
        Variant tooltip(
            g_variant_lookup_value(props.get(), "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)")));
        const gchar* title = nullptr;
        // Child 2 of the tooltip tuple is its title, after the icon name and the icon list. The
        // string is borrowed from tooltip and copied into the result.
        g_variant_get_child(tooltip.get(), 2, "&s", &title);
        Variant pixmaps(
            g_variant_lookup_value(props.get(), "IconPixmap", G_VARIANT_TYPE("a(iiay)")));
        for (gsize i = 0; i < g_variant_n_children(pixmaps.get()); ++i) {
            gint32 w = 0, h = 0;
            GVariant* bytes = nullptr;
            g_variant_get_child(pixmaps.get(), i, "(ii@ay)", &w, &h, &bytes);
            gsize n = 0;
            auto* data = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &n, 1));
            const std::size_t at = (std::size_t(16) * w + 16) * 4;
            std::tuple<std::string, int, int> result{title, data[at + 1], data[at + 2]};
            g_variant_unref(bytes);
            if (w == 22)
                return result;
        }
        return {title, -1, -1};
    };
    // The plain look is read first, so that the later values are known to come from set_look.
    EXPECT_EQ(shown(), std::make_tuple(std::string("ДОРИМА"), 0x60, 0x50));

    tray_->set_look({true, "ДОРИМА — идёт запись"});
    ASSERT_TRUE(spin_until([&] { return signals.size() >= 2; }));
    // Exactly these two signals in this order: the icon is announced before the tooltip.
    EXPECT_EQ(signals, (std::vector<std::string>{"NewIcon", "NewToolTip"}));
    auto [title, red, green] = shown();
    EXPECT_EQ(title, "ДОРИМА — идёт запись");
    // Limits are used because scaling blends neighbouring pixels. The dot is 0xe5 red and 0x48
    // green: the red limit rules out the plain icon with 0x60, and the green limit rules out the
    // white ring with 0xff.
    EXPECT_GT(red, 0xd0);
    EXPECT_LT(green, 0x70);

    // Without this the two earlier signals would end the next wait at once, perhaps before the
    // second change was announced.
    signals.clear();
    // A default look must bring back both the original icon and the original title.
    tray_->set_look({});
    ASSERT_TRUE(spin_until([&] { return signals.size() >= 2; }));
    EXPECT_EQ(shown(), std::make_tuple(std::string("ДОРИМА"), 0x60, 0x50));
    g_dbus_connection_signal_unsubscribe(watcher.bus(), subscription);
}

// Reads the menu as a host does and then sends events to the ids found there, so the test assumes
// nothing about how the items are numbered.
TEST_F(SniTray, ExportsTheMenuInOrderAndReportsTheChosenItem) {
    FakeWatcher watcher;
    create();
    ASSERT_TRUE(spin_until([&] { return !watcher.registrations().empty(); }));
    const std::string service = watcher.registrations()[0].service;

    // Parent 0 is the root, depth -1 asks for all levels, and the empty name list asks for all
    // properties.
    auto layout = call(watcher.bus(), service.c_str(), "/MenuBar", "com.canonical.dbusmenu",
                       "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                       G_VARIANT_TYPE("(u(ia{sv}av))"));
    ASSERT_TRUE(layout.has_value()) << layout.error();
    // The reply holds a revision number and then the root, itself a tuple of id, properties and
    // children. Hence child 1 here and child 2 below.
    Variant root(g_variant_get_child_value(layout->get(), 1));
    Variant children(g_variant_get_child_value(root.get(), 2));
    std::vector<std::pair<int, std::string>> items;
    for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
        // Children are each boxed in a variant, so there are two steps: take the box from the
        // array, then the (ia{sv}av) tuple out of the box.
        Variant boxed(g_variant_get_child_value(children.get(), i));
        Variant child(g_variant_get_variant(boxed.get()));
        gint32 id = 0;
        g_variant_get_child(child.get(), 0, "i", &id);
        Variant props(g_variant_get_child_value(child.get(), 1));
        const gchar* label = nullptr;
        // An item without a label is kept with an empty one, so that the count stays right and the
        // label check shows what is missing.
        items.emplace_back(id, g_variant_lookup(props.get(), "label", "&s", &label) ? label : "");
        gboolean enabled = TRUE;
        // The menu protocol lets a property at its default value be left out, and enabled defaults
        // to true. Its absence is therefore no failure.
        if (g_variant_lookup(props.get(), "enabled", "b", &enabled)) {
            EXPECT_TRUE(enabled);
        }
    }
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].second, "Открыть ДОРИМА");
    EXPECT_EQ(items[1].second, "Выход");

    // A hover (over the other item) is no choice; a click is.
    const std::vector<std::pair<std::size_t, std::string>> clicks = {{0, "tray_show"},
                                                                     {1, "tray_quit"}};
    for (const auto& [index, expected] : clicks) {
        SCOPED_TRACE(expected);
        recorded_.items.clear();
        // With two items, 1 - index is the other one. If a hover counted as a choice, that item's
        // id would be recorded first and the comparison below would fail.
        auto hovered = call(
            watcher.bus(), service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", items[1 - index].first, "hovered", g_variant_new_int32(0), 0u));
        ASSERT_TRUE(hovered.has_value()) << hovered.error();
        // The arguments are the item's id, the event's name, its data and a timestamp. The last
        // two are filled with zeros.
        auto clicked = call(
            watcher.bus(), service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", items[index].first, "clicked", g_variant_new_int32(0), 0u));
        ASSERT_TRUE(clicked.has_value()) << clicked.error();
        ASSERT_TRUE(spin_until([&] { return !recorded_.items.empty(); }));
        EXPECT_EQ(recorded_.items, std::vector<std::string>{expected});
    }
    // Choosing from the menu must not be reported as a click on the icon too.
    EXPECT_TRUE(recorded_.events.empty());
}

// create() must succeed with no watcher on the bus, and the same tray must then register with
// watchers that start later.
TEST_F(SniTray, WithoutAnyHostLogsItAndRegistersWithEachWatcherThatAppearsLater) {
    ::testing::internal::CaptureStderr();
    create();
    // The capture ends right after create(), so the message must have been written by then.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[tray] no tray host"), std::string::npos) << log;

    // The watcher is destroyed at the end of each round. The second round thus shows that the tray
    // notices a new one after losing the first, as when a panel restarts.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        FakeWatcher watcher; // a panel starting (again)
        ASSERT_TRUE(spin_until([&] { return !watcher.registrations().empty(); }));
        auto title =
            call(watcher.bus(), watcher.registrations()[0].service.c_str(), "/StatusNotifierItem",
                 "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), G_VARIANT_TYPE("(v)"));
        ASSERT_TRUE(title.has_value()) << title.error();
        // Get answers with a variant inside a tuple: the first step opens the tuple, the next one
        // the variant.
        Variant id(g_variant_get_child_value(title->get(), 0));
        Variant inner(g_variant_get_variant(id.get()));
        EXPECT_STREQ(g_variant_get_string(inner.get(), nullptr), "main");
    }
}

// Changes the environment of the whole process for the time of the test, so the order matters:
// note the old values, switch, create the tray, drop it, then restore.
TEST_F(SniTray, FindsTheBusThroughTheRuntimeDirectoryWhenNoAddressIsSet) {
    // A session where only $XDG_RUNTIME_DIR/bus leads to the bus, as under systemd.
    const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string prefix = "unix:path=";
    ASSERT_EQ(address.rfind(prefix, 0), 0u) << "the test bus listens on " << address;
    // Cuts the path out of the address: in "unix:path=/tmp/x,guid=ab" the comma is at 16 and the
    // prefix has 10 characters, which leaves the 6 of "/tmp/x". Without a comma the count is huge
    // and substr stops at the end of the text.
    const std::string socket = address.substr(prefix.size(), address.find(',') - prefix.size());
    // The process id keeps test runs going on at the same time out of each other's folder.
    const auto runtime =
        std::filesystem::temp_directory_path() / ("tray-runtime-bus-" + std::to_string(getpid()));
    std::filesystem::create_directories(runtime);
    // Connecting through the link reaches the test bus's own socket.
    std::filesystem::create_symlink(socket, runtime / "bus");
    // Copied into a string before the variable is changed, because the pointer from g_getenv may
    // not stay valid after that.
    const std::string runtime_before =
        g_getenv("XDG_RUNTIME_DIR") ? g_getenv("XDG_RUNTIME_DIR") : "";
    g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
    g_setenv("XDG_RUNTIME_DIR", runtime.c_str(), TRUE);

    // The watcher is given the address directly, since the environment no longer names it. Only
    // the tray has to find the bus by way of the folder.
    FakeWatcher watcher(address);
    create();
    ASSERT_TRUE(spin_until([&] { return !watcher.registrations().empty(); }));
    // The menu, exported through GLib's shared session connection, is on the same bus.
    auto layout = call(watcher.bus(), watcher.registrations()[0].service.c_str(), "/MenuBar",
                       "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                       G_VARIANT_TYPE("(u(ia{sv}av))"));
    EXPECT_TRUE(layout.has_value()) << layout.error();
    // The tray is dropped while the folder and the changed environment are still in place.
    // TearDown then finds nothing left to reset.
    tray_.reset();
    std::filesystem::remove_all(runtime);
    // SetUp of later tests in this process requires the address, so it is put back.
    g_setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), TRUE);
    g_setenv("XDG_RUNTIME_DIR", runtime_before.c_str(), TRUE);
}

} // namespace
