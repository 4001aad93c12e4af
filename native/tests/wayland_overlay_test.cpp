// The overlay panel in a Wayland session (scripts/test-env-wayland): the product runs on
// XWayland under sway, the user types into a native Wayland window. The panel must be drawn
// above that window at the top centre of the output while the window keeps the focus.
#include <gtest/gtest.h>

#include "gtk_harness.h"
#include "persistence_test_support.h"
#include "x11_test_support.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace dorima;
using namespace dorima::testing;
using shell::Json;
using namespace std::chrono_literals;

namespace {

constexpr unsigned long panel_colour = test_panel_colour;
const std::string target_app_id = "wayland_target.py";

// sway's view of the windows: every view (tiled, floating or fullscreen) in the tree.
std::vector<Json> sway_views() {
    std::vector<Json> views;
    Json tree = Json::parse(run_text("swaymsg -r -t get_tree"), nullptr, false);
    std::vector<Json> todo{tree};
    while (!todo.empty()) {
        Json node = std::move(todo.back());
        todo.pop_back();
        if (!node.is_object()) continue;
        if (node.contains("shell")) views.push_back(node);
        for (const char* key : {"nodes", "floating_nodes"})
            if (node.contains(key))
                for (const auto& child : node[key]) todo.push_back(child);
    }
    return views;
}

// The app_id (native) or X11 class (XWayland) of the view with the focus, empty when none.
std::string focused_view() {
    for (const auto& v : sway_views()) {
        if (!v.value("focused", false)) continue;
        if (v.contains("app_id") && v["app_id"].is_string()) return v["app_id"];
        if (v.contains("window_properties")) return v["window_properties"].value("class", "");
    }
    return {};
}

// One output as grim captures it.
struct Screenshot {
    int width = 0, height = 0;
    std::string rgb;
    unsigned long at(int x, int y) const {
        auto p = static_cast<std::size_t>(y * width + x) * 3;
        return (static_cast<unsigned char>(rgb[p]) << 16) | (static_cast<unsigned char>(rgb[p + 1]) << 8) |
               static_cast<unsigned char>(rgb[p + 2]);
    }
};

// The output the test works on: the first, or a second one made for the focused-output case.
std::string shot_output = "HEADLESS-1";
int output_x = 0; // its left edge in layout coordinates

Screenshot screenshot(const std::filesystem::path& file) {
    Screenshot shot;
    if (sh("grim -t ppm -o " + shot_output + " '" + file.string() + "'") != 0) return shot;
    std::ifstream in(file, std::ios::binary);
    std::string magic;
    int max = 0;
    in >> magic >> shot.width >> shot.height >> max;
    in.get(); // the one whitespace before the pixels
    shot.rgb.assign(std::istreambuf_iterator<char>(in), {});
    if (magic != "P6" || max != 255 || shot.rgb.size() != std::size_t(shot.width) * shot.height * 3) return {};
    return shot;
}

bool wait_for_file(const std::filesystem::path& file) {
    for (int i = 0; i < 100 && !std::filesystem::exists(file); ++i) g_usleep(100000);
    return std::filesystem::exists(file);
}

// How the native window lies: "tiled", "floating", "fullscreen", or "second output" (tiled on
// a second output, which has the focus: the panel must come up there).
void check_overlay_over_native_window(const TempDir& dir, const std::string& layout) {
    SCOPED_TRACE(layout);
    Child target({WAYLAND_TARGET, (dir.root() / "text").string(), (dir.root() / "ready").string()});
    ASSERT_TRUE(wait_for_file(dir.root() / "ready")) << "the native window never got the focus";

    ::testing::internal::CaptureStderr();
    int status = run_real_shell(linux_platform(), startup_steps(), [&](shell::App& app) {
        ASSERT_TRUE(wait_for_page(app, "main"));
        ASSERT_TRUE(wait_for_page(app, "overlay"));
        // The main window took the focus when it opened; the user then went back to the other
        // application, which now has the output to itself.
        app.hide_window("main");
        sh("swaymsg -q '[app_id=\"" + target_app_id + "\"] focus'");
        // Floating: placed centred, 1000 wide, so it lies under the panel's spot.
        if (layout == "floating")
            sh("swaymsg -q '[app_id=\"" + target_app_id + "\"] floating enable, resize set 1000 600, move position 460 0'");
        if (layout == "fullscreen") sh("swaymsg -q '[app_id=\"" + target_app_id + "\"] fullscreen enable'");
        if (layout == "second output") {
            sh("swaymsg -q create_output");
            // Placed explicitly, or sway moves the first output to the right of the new one.
            sh("swaymsg -q 'output HEADLESS-1 position 0 0'");
            sh("swaymsg -q 'output HEADLESS-2 resolution 1280x720 position 1920 0'");
            sh("swaymsg -q '[app_id=\"" + target_app_id + "\"] move container to output HEADLESS-2'");
            sh("swaymsg -q '[app_id=\"" + target_app_id + "\"] focus'");
            shot_output = "HEADLESS-2";
            output_x = 1920;
        }
        ASSERT_TRUE(wait_until([] { return focused_view() == target_app_id; }, 5s)) << focused_view();
        settle(500ms);
        // The overlay is mapped from start-up with nothing drawn: the screen as the user sees it.
        Screenshot before = screenshot(dir.root() / "before.ppm");
        ASSERT_GT(before.width, 0);

        show_test_panel(app);

        const int mid_x = before.width / 2;
        Screenshot after;
        // The panel's middle row: the first row from the top where the output's centre is the panel.
        int top = -1;
        ASSERT_TRUE(wait_until(
            [&] {
                after = screenshot(dir.root() / "after.ppm");
                for (int y = 0; after.width && y < after.height / 4; ++y)
                    if (after.at(mid_x, y) == panel_colour) return top = y, true;
                return false;
            },
            10s))
            << "the panel never appeared at the top centre";
        settle(1000ms);
        EXPECT_EQ(focused_view(), target_app_id) << "showing the overlay took the focus";
        for (const auto& v : sway_views())
            EXPECT_NE(v.value("shell", ""), "xwayland") << "the overlay is a managed window: " << v.dump();

        after = screenshot(dir.root() / "after.ppm");
        int bottom = top;
        while (bottom + 1 < after.height && after.at(mid_x, bottom + 1) == panel_colour) ++bottom;
        const int mid_y = (top + bottom) / 2;
        int left = mid_x, right = mid_x;
        while (left > 0 && after.at(left - 1, mid_y) == panel_colour) --left;
        while (right + 1 < after.width && after.at(right + 1, mid_y) == panel_colour) ++right;
        EXPECT_LE(std::abs(left - (after.width - 1 - right)), 1) << "centred: " << left << ".." << right;
        EXPECT_LT(top, after.height / 10) << "at the top";
        EXPECT_GT(right - left, 100) << "a panel, not a line";
        // Above the native window: where the panel is drawn, that window was seen before.
        EXPECT_NE(before.at(mid_x, mid_y), panel_colour);
        bool target_under = false;
        for (const auto& v : sway_views()) {
            if (v.value("app_id", Json()) != target_app_id) continue;
            const Json& r = v["rect"];
            target_under = r["x"] <= output_x + left && output_x + right < r["x"].get<int>() + r["width"].get<int>() &&
                           r["y"] <= mid_y &&
                           mid_y < r["y"].get<int>() + r["height"].get<int>();
        }
        EXPECT_TRUE(target_under) << "the native window does not lie under the panel";
        // Rounded corners: just inside the panel's bounding box the screen behind shows through.
        EXPECT_EQ(after.at(left, top), before.at(left, top)) << "top-left corner";
        EXPECT_EQ(after.at(right, top), before.at(right, top)) << "top-right corner";
        if (layout == "fullscreen") sh("swaymsg -q '[app_id=\"" + target_app_id + "\"] fullscreen disable'");
    });
    std::string err = ::testing::internal::GetCapturedStderr();
    if (layout == "second output") {
        // sway 1.7 keeps a made output (disabling it is ignored): the first has the focus again.
        sh("swaymsg -q 'focus output HEADLESS-1'");
        shot_output = "HEADLESS-1";
        output_x = 0;
    }
    EXPECT_EQ(status, 0) << err;
    EXPECT_NE(err.find("[shell] panel on XWayland: override-redirect"), std::string::npos) << err;
}

} // namespace

TEST(WaylandOverlay, DrawnAboveTheFocusedNativeWindowWhichKeepsTheFocus) {
    ASSERT_NE(std::getenv("SWAYSOCK"), nullptr) << "run me inside scripts/test-env-wayland";
    // The second output stays once made: it comes last.
    for (std::string layout : {"tiled", "floating", "fullscreen", "second output"}) {
        TempDir dir;
        setenv("XDG_DATA_HOME", (dir.root() / "data").c_str(), 1);
        check_overlay_over_native_window(dir, layout);
    }
}
