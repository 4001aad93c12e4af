// The product's tray icon against a tray host of the test's own on the test's session bus:
// a left click toggles the main window, the menu's "Выход" ends the application with status 0.
#include "fake_status_notifier_watcher.h"
#include "gtk_harness.h"
#include "runtime/tick_clock.h"
#include "runtime/workers.h"
#include "x11_test_support.h"

#include <gtest/gtest.h>

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <atomic>

using namespace dorima;
using tray_test::call;
using tray_test::FakeWatcher;
using tray_test::Variant;

namespace {

// The menu's items as the host reads them: (id, label), in order.
std::vector<std::pair<int, std::string>> menu_items(FakeWatcher& watcher, const std::string& service) {
    std::vector<std::pair<int, std::string>> items;
    // The arguments ask for the tree from the root (id 0), at unlimited depth (-1), with an empty
    // list of property names, which means no filter. The reply is a revision number and the root
    // node; a node is its id, its properties and an array of children.
    auto layout = call(watcher.bus(), service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                       G_VARIANT_TYPE("(u(ia{sv}av))"));
    // A failed call reads as an empty menu, so callers need no error path of their own: the size
    // check or the label search fails instead.
    if (!layout) return items;
    Variant root(g_variant_get_child_value(layout->get(), 1));
    Variant children(g_variant_get_child_value(root.get(), 2));
    for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
        // Children travel as variants, because a D-Bus type cannot contain itself. So a child is
        // unwrapped once from the array and once from its box before its fields can be read.
        Variant boxed(g_variant_get_child_value(children.get(), i));
        Variant child(g_variant_get_variant(boxed.get()));
        gint32 id = 0;
        g_variant_get_child(child.get(), 0, "i", &id);
        Variant props(g_variant_get_child_value(child.get(), 1));
        const gchar* label = nullptr;
        // "&s" lends a pointer into props without copying, so the text has to be turned into a
        // std::string here, while props is alive. An item without a label, such as a separator, is
        // kept with an empty text, so positions still match the menu.
        items.emplace_back(id, g_variant_lookup(props.get(), "label", "&s", &label) ? label : "");
    }
    return items;
}

// Clicks the menu item labelled `label` as the tray host does.
std::expected<void, std::string> click_menu_item(FakeWatcher& watcher, const std::string& service,
                                                 const std::string& label) {
    // The layout is read anew for this click, so the id is current. The first item with the label
    // is the one clicked.
    for (const auto& [id, text] : menu_items(watcher, service)) {
        if (text != label)
            continue;
        // The event carries the item's id, the event name, a data variant the click has no use
        // for, and a timestamp, here 0.
        auto clicked =
            call(watcher.bus(), service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        if (!clicked)
            return std::unexpected(clicked.error());
        return {};
    }
    // A layout that could not be read also ends here, since menu_items then returns nothing.
    return std::unexpected("no menu item " + label);
}

// A property of the item as the host reads it: a text, or the tooltip's title.
std::string item_text(FakeWatcher& watcher, const std::string& service, const char* property) {
    auto read =
        call(watcher.bus(), service.c_str(), "/StatusNotifierItem",
             "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), G_VARIANT_TYPE("(v)"));
    // The error text stands in for the value, so the caller's comparison fails and prints the
    // reason.
    if (!read)
        return read.error();
    Variant boxed(g_variant_get_child_value(read->get(), 0));
    Variant value(g_variant_get_variant(boxed.get()));
    const gchar* text = nullptr;
    // Title is a plain string. ToolTip is a structure of icon name, pixmaps, title and text, so
    // its title is child 2. Both reads borrow from value, and the return copies the text before
    // value is released.
    if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING))
        text = g_variant_get_string(value.get(), nullptr);
    else
        g_variant_get_child(value.get(), 2, "&s", &text);
    return text ? text : "";
}

// The main window: the toplevel of the configured size (the overlay has the same title).
GtkWindow* main_window(shell::App& app) {
    const auto& config = app.config().windows[0];
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        int width = 0, height = 0;
        // This is the size set as default, not the present one, so a window that was resized or
        // minimised is still recognised.
        gtk_window_get_default_size(GTK_WINDOW(l->data), &width, &height);
        if (width == config.width && height == config.height)
            found = GTK_WINDOW(l->data);
    }
    // Frees the list alone. The windows in it are not referenced for the caller, so the returned
    // pointer is borrowed and must not be unreferenced.
    g_list_free(all);
    return found;
}

// A window not yet realised has no GdkWindow and counts as not minimised. The state changes when
// the window manager's answer has been processed, so callers poll this instead of reading it once
// after a request.
bool minimised(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}

// Real time, as the product's own clock, counting what the tickers do.
struct CountingClock : TickClock {
    // Atomic because tickers count on their own threads while the test reads.
    std::atomic<int> sleeps = 0, ended = 0;
    bool sleep(std::chrono::milliseconds period, std::stop_token stop) override {
        // Counted before the wait, so the number is of sleeps begun. With one ticker, a count of 3
        // means two sleeps have returned and the third has started.
        ++sleeps;
        return sleep_unless_stopped(period, stop);
    }
    void ticker_ended() override { ++ended; }
};

} // namespace

// Drives the icon over D-Bus as a tray host would: two clicks hide and show the window, then the
// menu's second item ends the run. Since the application ends itself, the exit status and the
// captured log are checked after run_real_shell returns.
TEST(ProductTray, LeftClickTogglesTheMainWindowAndQuitEndsWithStatusZero) {
    if (!std::getenv("DORIMA_TEST_ENV")) GTEST_SKIP() << "needs scripts/test-env";
    FakeWatcher watcher;
    ::testing::internal::CaptureStderr();
    int status = dorima::testing::run_real_shell(linux_platform(), startup_steps(), [&](shell::App& app) {
        // The item registers at some point during start-up. Waiting for it also makes the index 0
        // on the next line valid.
        ASSERT_TRUE(dorima::testing::wait_until([&] { return !watcher.registrations().empty(); }));
        const std::string service = watcher.registrations()[0].service;
        ASSERT_TRUE(dorima::testing::wait_for_page(app, "main"));
        ASSERT_TRUE(app.is_window_visible("main"));

        ASSERT_TRUE(watcher.item_call(service, "Activate", g_variant_new("(ii)", 5, 5)));
        // The window may change after the D-Bus call has been answered, so visibility is polled.
        // The second click is sent after this wait, so that it starts from a hidden window.
        EXPECT_TRUE(dorima::testing::wait_until([&] { return !app.is_window_visible("main"); }));
        ASSERT_TRUE(watcher.item_call(service, "Activate", g_variant_new("(ii)", 5, 5)));
        EXPECT_TRUE(dorima::testing::wait_until([&] { return app.is_window_visible("main"); }));

        auto items = menu_items(watcher, service);
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0].second, "Открыть ДОРИМА");
        EXPECT_EQ(items[1].second, "Выход");
        // Uses the id from the layout just checked, so the item clicked is the one whose label was
        // compared above.
        auto clicked = call(watcher.bus(), service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                            g_variant_new("(isvu)", items[1].first, "clicked", g_variant_new_int32(0), 0u));
        ASSERT_TRUE(clicked) << clicked.error();
    }, {}, /*ends_itself=*/true);
    // Capture began before the shell started and ends after it returned, so lines written during
    // shutdown are included.
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0) << "the application did not end through its tray menu";
    EXPECT_NE(log.find("[lifecycle] quit requested via tray\n"), std::string::npos) << log;
}

// Compares the tooltip before, during and after a recording that is started and stopped through
// the page's bridge.
TEST(ProductTray, ATakeShowsOnTheIconFromItsStartToItsStop) {
    if (!std::getenv("DORIMA_TEST_ENV"))
        GTEST_SKIP() << "needs scripts/test-env";
    FakeWatcher watcher;
    int status =
        dorima::testing::run_real_shell(linux_platform(), startup_steps(), [&](shell::App& app) {
            ASSERT_TRUE(
                dorima::testing::wait_until([&] { return !watcher.registrations().empty(); }));
            const std::string service = watcher.registrations()[0].service;
            ASSERT_TRUE(dorima::testing::wait_for_page(app, "main"));
            // At rest the tooltip is the application's name.
            const std::string name = item_text(watcher, service, "Title");
            EXPECT_EQ(item_text(watcher, service, "ToolTip"), name);
            // The script awaits the command, so the tooltip can be read straight after it without
            // polling. It returns null whatever the command answered; the assertions look at
            // whether the script succeeded.
            auto bridge = [&](const std::string& command) {
                return dorima::testing::eval_js(app, "main",
                                                "await window.__dorimaBridge.invoke('" + command +
                                                    "', {streaming: false}); return null;");
            };
            ASSERT_TRUE(bridge("start_recording"));
            EXPECT_EQ(item_text(watcher, service, "ToolTip"), "ДОРИМА — идёт запись");
            ASSERT_TRUE(bridge("stop_recording"));
            EXPECT_EQ(item_text(watcher, service, "ToolTip"), name);
        });
    EXPECT_EQ(status, 0);
}

TEST(ProductTray, ALeftClickOnTheMinimisedMainWindowRestoresIt) {
    if (!std::getenv("DORIMA_TEST_ENV"))
        GTEST_SKIP() << "needs scripts/test-env";
    // Minimising needs a window manager.
    dorima::testing::XClient x;
    dorima::testing::Child wm({"openbox", "--sm-disable"});
    // A window manager announces itself by owning the selection WM_S0 for screen 0. The shell
    // starts after that, so its windows are managed from the beginning.
    ASSERT_TRUE(dorima::testing::wait_until([&] { return x.has_owner("WM_S0"); }));
    FakeWatcher watcher;
    int status =
        dorima::testing::run_real_shell(linux_platform(), startup_steps(), [&](shell::App& app) {
            ASSERT_TRUE(
                dorima::testing::wait_until([&] { return !watcher.registrations().empty(); }));
            const std::string service = watcher.registrations()[0].service;
            ASSERT_TRUE(dorima::testing::wait_for_page(app, "main"));
            GtkWindow* main = main_window(app);
            ASSERT_TRUE(main);
            gtk_window_iconify(main);
            // The click must find the window already minimised. Sent earlier, it would meet an
            // ordinary visible window and hide it, and the wait for "not minimised" could pass
            // without any restore.
            ASSERT_TRUE(dorima::testing::wait_until([&] { return minimised(main); }));

            ASSERT_TRUE(watcher.item_call(service, "Activate", g_variant_new("(ii)", 5, 5)));
            EXPECT_TRUE(dorima::testing::wait_until([&] { return !minimised(main); }))
                << "the click left the window minimised";
            // Tells a restore from a hide: a hidden window might also no longer count as
            // minimised.
            EXPECT_TRUE(app.is_window_visible("main"));
        });
    EXPECT_EQ(status, 0);
}

// Ctrl+Q and the shell's exit leave a take running; "Выход" stops it first. Either way the
// ticker of the take is stopped and joined before the application and the core go away.
TEST(ProductTray, EveryWayOutDuringATakeEndsWithStatusZeroAndNoThreadLeft) {
    if (!std::getenv("DORIMA_TEST_ENV"))
        GTEST_SKIP() << "needs scripts/test-env";
    enum class Way { CtrlQ, TrayQuit, ProcessExit };
    for (auto [way, name] : {std::pair{Way::CtrlQ, "Ctrl+Q"}, std::pair{Way::TrayQuit, "Выход"},
                             std::pair{Way::ProcessExit, "process:exit"}}) {
        SCOPED_TRACE(name);
        // A new watcher for each way out, so registrations()[0] is the item of this pass's
        // application and not of the one before.
        FakeWatcher watcher;
        // The platform takes a share of the clock with it into the shell. The test's own share
        // keeps the counters readable after the application is gone, and valid for a ticker that
        // outlived it.
        auto clock = std::make_shared<CountingClock>();
        Platform platform = linux_platform();
        platform.tick_clock = clock;
        ::testing::internal::CaptureStderr();
        int status = dorima::testing::run_real_shell(
            std::move(platform), startup_steps(),
            [&](shell::App& app) {
                ASSERT_TRUE(
                    dorima::testing::wait_until([&] { return !watcher.registrations().empty(); }));
                ASSERT_TRUE(dorima::testing::wait_for_page(app, "main"));
                auto started = dorima::testing::eval_js(
                    app, "main",
                    "return await window.__dorimaBridge.invoke('start_recording', {streaming: "
                    "true});");
                // The command answers null on success. The message shows either the unexpected
                // value or the script's error.
                ASSERT_TRUE(started && started->is_null())
                    << (started ? started->dump() : started.error());
                // Makes sure the ticker is really running, so that the way out is tried against a
                // live thread.
                ASSERT_TRUE(dorima::testing::wait_until([&] { return clock->sleeps >= 3; }));
                switch (way) {
                case Way::CtrlQ: {
                    GtkWindow* main = main_window(app);
                    ASSERT_TRUE(main);
                    GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
                    // gdk_event_free drops a reference to the event's window, so the event needs
                    // one of its own. Without g_object_ref the main window's GdkWindow would lose
                    // a reference it still needs.
                    key->key.window =
                        GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(main))));
                    key->key.keyval = GDK_KEY_q;
                    key->key.state = GDK_CONTROL_MASK;
                    gboolean handled = FALSE;
                    // Emitting the signal runs the handlers at once, with no need for keyboard
                    // focus or a window manager. handled receives their answer, and it is a plain
                    // value, so it can be checked after the event is freed.
                    g_signal_emit_by_name(main, "key-press-event", key, &handled);
                    gdk_event_free(key);
                    EXPECT_TRUE(handled);
                    break;
                }
                case Way::TrayQuit: {
                    auto clicked =
                        click_menu_item(watcher, watcher.registrations()[0].service, "Выход");
                    ASSERT_TRUE(clicked) << clicked.error();
                    break;
                }
                case Way::ProcessExit:
                    // The script is sent without waiting for its result, since the application is
                    // expected to end because of it.
                    app.run_script(
                        "main",
                        "window.__dorimaBridge.invoke('process:exit', {code: 0}); return null;",
                        [](auto) {});
                    break;
                }
            },
            {}, /*ends_itself=*/true);
        // Both counters are read as soon as the shell returns: a ticker that ends later must count
        // as a failure. The 300 ms that follow give a leftover ticker time to begin another sleep
        // and so show itself.
        const int ended_on_return = clock->ended;
        const int sleeps_on_return = clock->sleeps;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 0);
        EXPECT_EQ(ended_on_return, 1)
            << "the take's ticker was still running when the application ended";
        EXPECT_EQ(clock->sleeps, sleeps_on_return)
            << "a ticker went on after the application ended";
        // These words mark a C++ runtime abort, a sanitizer report or a GLib critical message. The
        // log was taken after the pause, so output of a late thread is in it too.
        for (const char* error : {"pure virtual", "terminate", "Sanitizer", "CRITICAL"})
            EXPECT_EQ(log.find(error), std::string::npos) << log;
    }
}
