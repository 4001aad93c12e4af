// The product's tray icon against a tray host of the test's own on the test's session bus:
// a left click toggles the main window, the menu's "Выход" ends the application with status 0.
#include "fake_status_notifier_watcher.h"
#include "gtk_harness.h"

#include <gtest/gtest.h>

using namespace dorima;
using tray_test::call;
using tray_test::FakeWatcher;
using tray_test::Variant;

namespace {

// The menu's items as the host reads them: (id, label), in order.
std::vector<std::pair<int, std::string>> menu_items(FakeWatcher& watcher, const std::string& service) {
    std::vector<std::pair<int, std::string>> items;
    auto layout = call(watcher.bus(), service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                       G_VARIANT_TYPE("(u(ia{sv}av))"));
    if (!layout) return items;
    Variant root(g_variant_get_child_value(layout->get(), 1));
    Variant children(g_variant_get_child_value(root.get(), 2));
    for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
        Variant boxed(g_variant_get_child_value(children.get(), i));
        Variant child(g_variant_get_variant(boxed.get()));
        gint32 id = 0;
        g_variant_get_child(child.get(), 0, "i", &id);
        Variant props(g_variant_get_child_value(child.get(), 1));
        const gchar* label = nullptr;
        items.emplace_back(id, g_variant_lookup(props.get(), "label", "&s", &label) ? label : "");
    }
    return items;
}

} // namespace

TEST(ProductTray, LeftClickTogglesTheMainWindowAndQuitEndsWithStatusZero) {
    if (!std::getenv("DORIMA_TEST_ENV")) GTEST_SKIP() << "needs scripts/test-env";
    FakeWatcher watcher;
    ::testing::internal::CaptureStderr();
    int status = dorima::testing::run_real_shell(linux_platform(), startup_steps(), [&](shell::App& app) {
        ASSERT_TRUE(dorima::testing::wait_until([&] { return !watcher.registrations().empty(); }));
        const std::string service = watcher.registrations()[0].service;
        ASSERT_TRUE(dorima::testing::wait_for_page(app, "main"));
        ASSERT_TRUE(app.is_window_visible("main"));

        ASSERT_TRUE(watcher.item_call(service, "Activate", g_variant_new("(ii)", 5, 5)));
        EXPECT_TRUE(dorima::testing::wait_until([&] { return !app.is_window_visible("main"); }));
        ASSERT_TRUE(watcher.item_call(service, "Activate", g_variant_new("(ii)", 5, 5)));
        EXPECT_TRUE(dorima::testing::wait_until([&] { return app.is_window_visible("main"); }));

        auto items = menu_items(watcher, service);
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0].second, "Открыть ДОРИМА");
        EXPECT_EQ(items[1].second, "Выход");
        auto clicked = call(watcher.bus(), service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                            g_variant_new("(isvu)", items[1].first, "clicked", g_variant_new_int32(0), 0u));
        ASSERT_TRUE(clicked) << clicked.error();
    }, {}, /*ends_itself=*/true);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0) << "the application did not end through its tray menu";
    EXPECT_NE(log.find("[lifecycle] quit requested via tray\n"), std::string::npos) << log;
}
