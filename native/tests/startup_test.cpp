/*
 * Runs start-up through run_with against two backends: a headless one that starts up inside the
 * test process, and one whose run returns at once. Only the names of the real start-up steps are
 * used; recording_steps gives each name a body that notes it in a vector, so the order and the
 * stopping point can be read back after the run. The other tests compare the embedded
 * configuration with fixed values and drive pending_ticker_loop with sleep and tick functions of
 * their own, so its 60 seconds are never waited for.
 */
#include "app/lib.h"
#include "app/pending_ticker.h"

#include <shell/headless.h>

#include <gtest/gtest.h>

using namespace dorima;

namespace {

// The returned steps hold a reference to `ran`, so the vector must outlive the run that calls
// them; the name and `failing` are copied into each step.
std::vector<StartupStep> recording_steps(std::vector<std::string>& ran, const std::string& failing = "") {
    std::vector<StartupStep> steps;
    for (const auto& real : startup_steps()) {
        std::string name = real.name;
        steps.push_back({name, [&ran, name, failing](shell::App&, Core&) -> std::expected<void, std::string> {
                             // Recorded before the refusal, so the failing step is itself the last
                             // name in `ran` when the run stops there.
                             ran.push_back(name);
                             if (name == failing) return std::unexpected(std::string("refused"));
                             return {};
                         }});
    }
    return steps;
}

// Counts the look ahead for the microphone.
struct PreparedHost : AudioHost {
    int prepared = 0;
    std::unique_ptr<InputDevice> default_input_device() override { return nullptr; }
    void prepare() override { ++prepared; }
};

// A launch that finds an instance running: it hands over and ends without starting up.
struct HandingOverBackend : shell::Backend {
    // Drops the setup it is given, so anything counted after this run was done by run_with itself,
    // outside the backend.
    int run(shell::Setup) override { return 0; }
};

} // namespace

TEST(Startup, OnlyTheRunningInstanceWakesTheSoundSystem) {
    // The test keeps its own pointer to read the count, which carries on through both launches: 0
    // after the handed-over one, 1 after the real one.
    auto host = std::make_shared<PreparedHost>();
    Platform platform;
    platform.audio_host = host;
    HandingOverBackend handing_over;
    EXPECT_EQ(run_with(platform, handing_over, {}), 0);
    EXPECT_EQ(host->prepared, 0);

    std::vector<std::string> ran;
    auto steps = recording_steps(ran);
    // The init-capture copies the recording step before the assignment replaces it. Reaching it
    // through steps.front() inside the body would make the wrapper call itself without end.
    steps.front().run = [&, first = steps.front().run](shell::App& app, Core& core) {
        EXPECT_EQ(host->prepared, 1) << "before the first step";
        return first(app, core);
    };
    shell::HeadlessBackend backend;
    EXPECT_EQ(run_with(platform, backend, steps), 0);
    EXPECT_EQ(host->prepared, 1);
}

TEST(Startup, StepsRunInOrderAfterTheMainWindowExists) {
    // Spelled out because recording_steps takes its names from the same startup_steps: a reordered
    // list would otherwise pass unnoticed.
    EXPECT_EQ([] {
        std::vector<std::string> names;
        for (const auto& s : startup_steps()) names.push_back(s.name);
        return names;
    }(), (std::vector<std::string>{"keychain-migration", "deep-link-subscription", "accessibility-probe",
                                   "paste-permission", "settings", "global-hotkey", "overlay-window", "recover-takes",
                                   "pending-ticker", "tray"}));

    std::vector<std::string> ran;
    bool main_existed = false;
    auto steps = recording_steps(ran);
    steps.front().run = [&, first = steps.front().run](shell::App& app, Core& core) {
        // Sampled inside the first step; a look after the run could not tell whether the window
        // came before or after the steps.
        main_existed = app.has_window("main");
        return first(app, core);
    };
    shell::HeadlessBackend backend;
    EXPECT_EQ(run_with(Platform{}, backend, steps), 0);
    EXPECT_EQ(ran.size(), 10u);
    EXPECT_TRUE(main_existed);

    const auto& facilities = backend.app().setup().facilities;
    std::vector<std::string> order;
    for (auto f : facilities) order.push_back(shell::facility_name(f));
    EXPECT_EQ(order, (std::vector<std::string>{"single-instance", "deep-link", "opener", "updater",
                                               "process", "global-shortcut"}));
}

TEST(Startup, AFailingStepAbandonsStartUpWithAFailureStatus) {
    // Three steps from the middle and the very last one, each with a fresh backend and record.
    for (const char* failing : {"global-hotkey", "overlay-window", "pending-ticker", "tray"}) {
        SCOPED_TRACE(failing);
        std::vector<std::string> ran;
        shell::HeadlessBackend backend;
        testing::internal::CaptureStderr();
        int status = run_with(Platform{}, backend, recording_steps(ran, failing));
        // Reading the text also ends the capture, which must happen before the next turn of the
        // loop starts another: googletest allows one at a time.
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(status, 0);
        EXPECT_EQ(ran.back(), failing) << "no step runs after the failing one";
        // For "tray" the text looked for is "tray: refused": the step's name, then the error it
        // returned.
        EXPECT_NE(err.find(std::string(failing) + ": refused"), std::string::npos) << err;
    }
}

TEST(Configuration, MainWindowAndIdentityAreEmbedded) {
    shell::AppConfig config = embedded_config();
    EXPECT_EQ(config.product_name, "DORIMA");
    EXPECT_EQ(config.version, "2.0.0-45");
    EXPECT_EQ(config.identifier, "app.dorima");
    // An assertion that stops the test, since the next line indexes the first window.
    ASSERT_EQ(config.windows.size(), 1u);
    const auto& main = config.windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.url, "index.html");
    EXPECT_EQ(main.title, "ДОРИМА");
    EXPECT_EQ(main.width, 640);
    EXPECT_EQ(main.height, 560);
    EXPECT_FALSE(main.center);
    EXPECT_TRUE(main.visible && main.focus && main.resizable && main.decorations);
    EXPECT_FALSE(main.transparent || main.always_on_top);
    EXPECT_EQ(config.deep_link_schemes, std::vector<std::string>{"dorima"});
    EXPECT_EQ(config.capability.windows, (std::vector<std::string>{"main", "overlay"}));
    EXPECT_FALSE(config.service_url.empty());
}

TEST(PendingTicker, FirstTickAfterSixtySecondsThenEverySixty) {
    std::vector<std::string> timeline;
    int sleeps = 0;
    pending_ticker_loop(
        [&](std::chrono::seconds s) {
            timeline.push_back("sleep " + std::to_string(s.count()));
            // True for the first three sleeps and false for the fourth, which ends the loop
            // without a tick: four sleeps, three ticks.
            return ++sleeps <= 3;
        },
        [&] { timeline.push_back("tick"); });
    EXPECT_EQ(timeline, (std::vector<std::string>{"sleep 60", "tick", "sleep 60", "tick", "sleep 60",
                                                  "tick", "sleep 60"}));
}

TEST(PendingTicker, BroadcastsToEveryWindowFromItsOwnThread) {
    shell::Setup setup;
    setup.config.windows = {{.label = "main", .url = "index.html"}, {.label = "overlay", .url = "overlay.html"}};
    shell::HeadlessBackend backend;
    ASSERT_EQ(backend.run(std::move(setup)), 0);
    auto& app = backend.app();
    app.page_ready("main");
    app.page_ready("overlay");
    // The real ticker with its real 60 s sleep would take minutes; drive one turn of its loop.
    std::thread([&] {
        int turns = 0;
        // The first call answers true and the second false, so the loop ticks exactly once and the
        // thread can be joined.
        pending_ticker_loop([&](std::chrono::seconds) { return turns++ == 0; },
                            [&] { app.emit("pending-tick", nullptr); });
    }).join();
    // Runs after the join, so the emit from the other thread is complete before the events are
    // read.
    app.pump();
    auto events = app.events();
    // One emit, two windows: one event for each.
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_EQ(e.event, "pending-tick");
        EXPECT_TRUE(e.payload.is_null());
    }
}
