/*
 * Runs the recording commands by name, through the same command table a page uses, on a headless
 * app with a fake audio host and a manual clock. A started take gets a ticker that sleeps on the
 * clock, sends ticks to the main window and levels to the overlay, and ends when it wakes and
 * finds no take. Tests therefore wait until the ticker sleeps, then advance the clock, then
 * compare the events gathered. The last tests call input_level, run_ticker, the real clock and
 * Workers directly.
 */
#include "fake_audio_host.h"
#include "manual_tick_clock.h"
#include "commands/recording_commands.h"
#include "desktop/lifecycle.h"

#include <shell/headless.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

using namespace dorima;
using namespace std::chrono_literals;

namespace {

shell::Setup two_windows() {
    shell::Setup setup;
    setup.config.windows = {{.label = "main"}, {.label = "overlay"}};
    return setup;
}

// The recording commands as a page reaches them, on a fake device, with ticker time in the
// test's hands.
class RecordingCommands : public ::testing::Test {
  protected:
    // Both windows exist and are marked ready before any command runs, because ticks and levels
    // are checked as events per window.
    RecordingCommands() : app(two_windows()) {
        for (const auto& w : app.config().windows) {
            EXPECT_TRUE(app.create_window(w));
            app.page_ready(w.label);
        }
        // Put in place before the first command, so that a take opens the fake device and its
        // ticker sleeps on the manual clock.
        core.platform.audio_host = host;
        core.platform.tick_clock = clock;
    }
    // Runs before app and core are destroyed, and fails the test if a ticker is still unsettled at
    // that point.
    ~RecordingCommands() override { EXPECT_TRUE(clock->shut_down()) << "a ticker did not settle"; }

    // Two failures are kept apart: a name the table does not accept fails the test here, while an
    // error from the command itself is returned for the caller to compare.
    shell::CommandResult call(const std::string& name, const Json& args = Json::object()) {
        CommandContext ctx{app, core};
        auto routed = route_command(command_table(), ctx, name, args);
        EXPECT_TRUE(routed.has_value()) << name << " was declined";
        return routed.value_or(std::unexpected(std::string("declined")));
    }

    Bytes bytes(const shell::CommandResult& result) {
        EXPECT_TRUE(result) << result.error();
        EXPECT_TRUE(result->is_binary());
        return result->get_binary();
    }

    // Ticks heard by the main window so far, as "name@ms" in arrival order; levels the overlay
    // heard, as "name value@ms".
    std::vector<std::string> ticks;
    std::vector<std::string> overlay;
    // Moves the clock, waits for the tickers to settle, then pumps the app so that queued events
    // arrive before they are read. Events are stamped with the clock's time now, not when they
    // were sent, so one long advance would give several ticks the same stamp.
    void advance_to(std::chrono::milliseconds t) {
        ASSERT_TRUE(clock->advance_to(t)) << "tickers did not settle by " << t.count() << " ms";
        app.pump();
        auto events = app.events();
        for (std::size_t i = seen_; i < events.size(); ++i)
            if (events[i].window == "main")
                ticks.push_back(events[i].event + "@" + std::to_string(clock->now().count()));
            else if (events[i].window == "overlay" && events[i].event == "audio-level")
                overlay.push_back(events[i].event + " " + events[i].payload.dump() + "@" +
                                  std::to_string(clock->now().count()));
        // app.events() returns the full list each time; remembering its length keeps the next call
        // from adding the same events again.
        seen_ = events.size();
    }

    std::shared_ptr<FakeAudioHost> host = FakeAudioHost::make();
    std::shared_ptr<ManualTickClock> clock = std::make_shared<ManualTickClock>();
    // Declared before core and so destroyed after it: the tickers run on core.workers and send
    // their events through this app.
    shell::HeadlessApp app;
    Core core;

  private:
    std::size_t seen_ = 0;
};

// Advances in steps of `step` up to `end`, so each tick is stamped with the time it came.
#define ADVANCE_BY_STEPS(step, end)                                                                \
    for (auto t = clock->now() + (step); t <= (end); t += (step))                                  \
    advance_to(t)

} // namespace

TEST_F(RecordingCommands, ATakeFromStartToStop) {
    // The tray has to exist before the take starts, or there would be nothing to record its change
    // of look.
    ASSERT_TRUE(create_tray(app, core));
    const shell::TrayLook recording{true, "ДОРИМА — идёт запись"};
    EXPECT_EQ(*call("is_recording"), false);
    EXPECT_EQ(*call("start_recording", {{"streaming", false}}), nullptr);
    EXPECT_EQ(*call("is_recording"), true);
    EXPECT_EQ(app.tray_looks(), std::vector{recording}) << "the tray shows the take from its start";
    // The ticker runs on its own thread. Waiting until it sleeps makes the later count of sleepers
    // meaningful.
    ASSERT_TRUE(clock->wait_sleeping(1));

    // Five seconds of audio: an 8-second window is the whole take.
    std::vector<float> second(48000, 0.25f);
    for (int i = 0; i < 5; ++i)
        host->deliver(second);
    Bytes recent = bytes(call("snapshot_recent", {{"seconds", 8}}));
    // Five seconds at 48000 samples of two bytes, plus the 44-byte header: 480044 bytes. Asking
    // for more seconds than exist is not an error.
    EXPECT_EQ(recent.size(), 44u + 2 * 5 * 48000);
    EXPECT_EQ(bytes(call("snapshot_recording")), recent);

    auto again = call("start_recording", {{"streaming", false}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "already recording");
    EXPECT_TRUE(clock->wait_sleeping(1)) << "no second ticker";

    EXPECT_EQ(app.tray_looks(), std::vector{recording}) << "a refused second start changes nothing";
    Bytes wav = bytes(call("stop_recording"));
    // The stop adds a default look after the recording one, so exactly two changes are seen over
    // the whole take.
    EXPECT_EQ(app.tray_looks(), (std::vector{recording, shell::TrayLook{}}));
    EXPECT_EQ(std::vector<int>(wav.begin(), wav.begin() + 4), (std::vector<int>{82, 73, 70, 70}));
    EXPECT_EQ(wav, recent);
    EXPECT_EQ(*call("is_recording"), false);
    auto stopped_again = call("stop_recording");
    ASSERT_FALSE(stopped_again);
    EXPECT_EQ(stopped_again.error(), "not recording");

    EXPECT_EQ(bytes(call("snapshot_recording")), wav) << "the take stays readable after stop";
    // Zero seconds means no samples, leaving just the header, and not the whole take.
    EXPECT_EQ(bytes(call("snapshot_recent", {{"seconds", 0}})).size(), 44u);
}

TEST_F(RecordingCommands, AFailedStartStartsNoTicker) {
    // A device whose sample format is refused makes start_recording fail after the request has
    // reached the recorder.
    host->set([] {
        FakeAudioHost::Switches s;
        s.config = {48000, 2, SampleFormat::I32};
        return s;
    }());
    ASSERT_TRUE(create_tray(app, core));
    auto started = call("start_recording", {{"streaming", false}});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "unsupported sample format: I32");
    EXPECT_TRUE(app.tray_looks().empty()) << "no recording look for a take that never began";
    EXPECT_EQ(*call("is_recording"), false);
    EXPECT_EQ(clock->sleeping(), 0u);
    // With no take ever made, the snapshot is still a valid result, a header without samples,
    // while a pull gives no bytes at all.
    EXPECT_EQ(bytes(call("snapshot_recording")).size(), 44u);
    EXPECT_TRUE(bytes(call("pull_pcm16_chunk")).empty());
}

TEST_F(RecordingCommands, StreamingPullsHandOutNewAudioInOrder) {
    ASSERT_TRUE(call("start_recording", {{"streaming", true}}));
    host->deliver(std::vector<float>{0.5f, 0.1f, 0.1f, -0.5f, 0.1f, 0.1f});
    // Samples 0 and 3 are taken. 0.5 * 32767 is 16383.5, cut to 16383 or 0x3fff, and -0.5 gives
    // -16383 or 0xc001; the low byte comes first.
    EXPECT_EQ(bytes(call("pull_pcm16_chunk")), (Bytes{0xff, 0x3f, 0x01, 0xc0}));
    EXPECT_TRUE(bytes(call("pull_pcm16_chunk")).empty());
    host->deliver(std::vector<float>{1.0f, 0.1f, 0.1f, -1.0f});
    // The second pull starts at the first new sample and skips two after it, giving 32767 and
    // -32767. Full negative scale is 0x8001, not 0x8000.
    EXPECT_EQ(bytes(call("pull_pcm16_chunk")), (Bytes{0xff, 0x7f, 0x01, 0x80}));
    ASSERT_TRUE(call("stop_recording"));
}

TEST_F(RecordingCommands, SnapshotTicksComeEverySecondUntilTheStop) {
    ASSERT_TRUE(call("start_recording", {{"streaming", false}}));
    ASSERT_TRUE(clock->wait_sleeping(1));
    ADVANCE_BY_STEPS(100ms, 3500ms);
    EXPECT_EQ(ticks, (std::vector<std::string>{"snapshot-tick@1000", "snapshot-tick@2000",
                                               "snapshot-tick@3000"}));
    // The stop does not end the ticker directly. The ticker finds out when it next wakes, so the
    // clock has to move on before ended() can count it.
    ASSERT_TRUE(call("stop_recording"));
    ADVANCE_BY_STEPS(100ms, 6000ms);
    EXPECT_EQ(ticks.size(), 3u) << "nothing after the stop";
    EXPECT_EQ(clock->ended(), 1) << "the ticker ended at its first wake-up after the stop";
    EXPECT_EQ(clock->sleeping(), 0u);
}

TEST_F(RecordingCommands, StreamPullTicksComeTenTimesASecond) {
    ASSERT_TRUE(call("start_recording", {{"streaming", true}}));
    ASSERT_TRUE(clock->wait_sleeping(1));
    // Steps of half a period, so a tick that came between two hundreds would carry a different
    // stamp and fail the comparison.
    ADVANCE_BY_STEPS(50ms, 1000ms);
    std::vector<std::string> expected;
    for (int t = 100; t <= 1000; t += 100)
        expected.push_back("stream-pull-tick@" + std::to_string(t));
    EXPECT_EQ(ticks, expected);
    ASSERT_TRUE(call("stop_recording"));
    ADVANCE_BY_STEPS(50ms, 1500ms);
    EXPECT_EQ(ticks, expected);
    EXPECT_EQ(clock->ended(), 1);
}

TEST_F(RecordingCommands, AQuickStopAndStartLeavesTwoTickersUntilTheNextStop) {
    ASSERT_TRUE(call("start_recording", {{"streaming", false}}));
    ASSERT_TRUE(clock->wait_sleeping(1));
    // Between the stop and the second start the clock stands still, so the first ticker never
    // wakes to find the take gone. It later sees the second take and carries on.
    advance_to(400ms);
    ASSERT_TRUE(call("stop_recording"));
    ASSERT_TRUE(call("start_recording", {{"streaming", false}}));
    ASSERT_TRUE(clock->wait_sleeping(2));
    ADVANCE_BY_STEPS(100ms, 3000ms);
    // The old ticker keeps its phase (x000), the new one has its own (x400).
    EXPECT_EQ(ticks, (std::vector<std::string>{"snapshot-tick@1000", "snapshot-tick@1400",
                                               "snapshot-tick@2000", "snapshot-tick@2400",
                                               "snapshot-tick@3000"}));
    ASSERT_TRUE(call("stop_recording"));
    ADVANCE_BY_STEPS(100ms, 5000ms);
    EXPECT_EQ(ticks.size(), 5u);
    // One stop ends both tickers, since each asks whether a take is running, not whether its own
    // take is.
    EXPECT_EQ(clock->ended(), 2);
}

TEST_F(RecordingCommands, AStreamingTickerBesideASnapshotOneKeepsItsOwnNameAndPace) {
    ASSERT_TRUE(call("start_recording", {{"streaming", true}}));
    ASSERT_TRUE(clock->wait_sleeping(1));
    // Short of the streaming ticker's first wake-up, so it survives the change of take. The
    // snapshot ticker then starts at 50 ms and first ticks at 1050.
    advance_to(50ms);
    ASSERT_TRUE(call("stop_recording"));
    ASSERT_TRUE(call("start_recording", {{"streaming", false}}));
    ASSERT_TRUE(clock->wait_sleeping(2));
    ADVANCE_BY_STEPS(50ms, 1100ms);
    std::vector<std::string> expected;
    for (int t = 100; t <= 1000; t += 100)
        expected.push_back("stream-pull-tick@" + std::to_string(t));
    expected.push_back("stream-pull-tick@1100");
    // Index 10 lies after the ten pulls from 100 to 1000 and before the one at 1100, which is
    // where 1050 belongs.
    expected.insert(expected.begin() + 10, "snapshot-tick@1050");
    EXPECT_EQ(ticks, expected);
    ASSERT_TRUE(call("stop_recording"));
}

// `ms` of a 1 kHz sine at 48 kHz whose RMS is `db` dB of full scale.
std::vector<float> sine(double db, int ms) {
    // A sine's RMS is its amplitude divided by the square root of 2, so the factor makes up for
    // that. At -3.0103 dB the amplitude comes to 1.0.
    const double amplitude = std::sqrt(2.0) * std::pow(10.0, db / 20.0);
    // 48 samples per millisecond: 70 ms gives 3360 samples and 70 full periods, so no part period
    // skews the RMS.
    std::vector<float> out(static_cast<std::size_t>(48 * ms));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0));
    return out;
}

TEST_F(RecordingCommands, TheOverlayHearsTheInputLevelOnlyWhileATakeRuns) {
    // Sound offered before any take has no stream to go to, and no ticker runs, so the overlay
    // must hear nothing up to 500 ms.
    host->deliver(sine(-30, 70));
    advance_to(500ms);
    ASSERT_TRUE(call("start_recording", {{"streaming", false}}));
    ASSERT_TRUE(clock->wait_sleeping(1));
    // Speech after a second of silence: each level reads only the last 70 ms.
    host->deliver(std::vector<float>(48000, 0.0f));
    // -30 dB maps to (-30 + 60) / 50 = 0.6. Averaged with the second of silence before it, the
    // same sine would give only about 0.36.
    host->deliver(sine(-30, 70));
    advance_to(570ms);
    host->deliver(sine(-5, 70));
    advance_to(640ms);
    host->deliver(std::vector<float>(48 * 70, 0.0f));
    advance_to(710ms);
    ASSERT_TRUE(call("stop_recording"));
    // Fine steps over more than two seconds would catch even one level sent after the stop.
    ADVANCE_BY_STEPS(10ms, 3000ms);
    EXPECT_EQ(overlay, (std::vector<std::string>{"audio-level 0.6@570", "audio-level 1.0@640", "audio-level 0.0@710"}));
    EXPECT_EQ(clock->ended(), 1);
    EXPECT_EQ(clock->sleeping(), 0u) << "nothing left to wake at rest";
}

TEST_F(RecordingCommands, LevelsKeepTheirPaceBesideTheTicks) {
    ASSERT_TRUE(call("start_recording", {{"streaming", true}}));
    ASSERT_TRUE(clock->wait_sleeping(1));
    // Steps of 10 ms divide both periods, 70 and 100, so no stamp is rounded up to a later step.
    ADVANCE_BY_STEPS(10ms, 1000ms);
    EXPECT_EQ(ticks.size(), 10u);
    // 1000 / 70 gives 14 whole periods, the last ending at 980. At 700 a level and a tick fall due
    // together and neither is lost.
    EXPECT_EQ(overlay.size(), 14u);
    EXPECT_EQ(overlay.front(), "audio-level 0.0@70");
    EXPECT_EQ(overlay.back(), "audio-level 0.0@980");
    ASSERT_TRUE(call("stop_recording"));
}

TEST(InputLevel, MapsTheRmsFromMinus60To0AndMinus10To1) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The level is (dB + 60) / 50, held between 0 and 1, so -35 dB gives 0.5. No samples, silence
    // and NaN all give 0 instead of an invalid number.
    const std::vector<std::pair<std::vector<float>, float>> cases = {
        {{}, 0.0f},
        {std::vector<float>(3360, 0.0f), 0.0f},
        {std::vector<float>(3360, nan), 0.0f},
        {sine(-90, 70), 0.0f},
        {sine(-60, 70), 0.0f},
        {sine(-35, 70), 0.5f},
        {sine(-30, 70), 0.6f},
        {sine(-10, 70), 1.0f},
        {sine(-3.0103, 70), 1.0f}, // full scale
        {std::vector<float>(3360, 1.0f), 1.0f},
    };
    // A tolerance of 0.005 is a quarter of a decibel on this scale.
    for (const auto& [samples, level] : cases)
        EXPECT_NEAR(input_level(samples), level, 0.005) << samples.size() << " samples, first " << (samples.empty() ? 0 : samples.back());
}

TEST(Ticker, WithLevelsWakesForWhicheverIsDueFirst) {
    // Notes each requested sleep and returns at once. True means the full period passed without a
    // stop, so the ticker's own sums of due times are tested without waiting.
    struct FixedClock : TickClock {
        std::vector<std::chrono::milliseconds> slept;
        bool sleep(std::chrono::milliseconds period, std::stop_token) override {
            slept.push_back(period);
            return true;
        }
    } clock;
    std::vector<std::string> seen;
    int checks = 0;
    run_ticker(
        stream_pull_ticks, clock, {}, [&] { return ++checks <= 6; }, [&] { seen.push_back("tick"); },
        [&] { seen.push_back("level"); });
    // Due at 70, 100, 140, 200 (tick), 210, 280; the seventh look finds no take.
    EXPECT_EQ(seen, (std::vector<std::string>{"level", "tick", "level", "tick", "level", "level"}));
    // The sums of these sleeps are 70, 100, 140, 200, 210, 280 and 300. The last wakes for the
    // tick due at 300, but the take check comes first and fails, so nothing is sent.
    EXPECT_EQ(clock.slept, (std::vector<std::chrono::milliseconds>{70ms, 30ms, 40ms, 60ms, 10ms, 70ms, 20ms}));
}

TEST(TickClock, TheRealClockSleepsAtLeastThePeriodUnlessStopped) {
    auto clock = real_tick_clock();
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_TRUE(clock->sleep(100ms, {}));
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 100ms);

    std::stop_source stop;
    // Without the stop request the next sleep would last an hour. The result false is how a ticker
    // tells an interrupted sleep from a completed one.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    EXPECT_FALSE(clock->sleep(std::chrono::hours(1), stop.get_token()));
}

TEST(Ticker, EndsAtTheFirstWakeUpWithNoTake) {
    struct FixedClock : TickClock {
        std::vector<std::chrono::milliseconds> slept;
        int ended = 0;
        bool sleep(std::chrono::milliseconds period, std::stop_token) override {
            slept.push_back(period);
            return true;
        }
        void ticker_ended() override { ++ended; }
    } clock;
    int checks = 0, ticked = 0;
    // No level callback is given, so the ticker wakes for its ticks alone.
    run_ticker(
        snapshot_ticks, clock, {}, [&] { return ++checks <= 3; }, [&] { ++ticked; });
    EXPECT_EQ(ticked, 3);
    EXPECT_EQ(checks, 4);
    // Four sleeps for three ticks: the ticker sleeps before each check, and the fourth check ends
    // it.
    EXPECT_EQ(clock.slept, std::vector<std::chrono::milliseconds>(4, 1000ms));
    EXPECT_EQ(clock.ended, 1);
}

TEST_F(RecordingCommands, StoppingTheWorkersEndsATakesTickerBeforeItReturns) {
    ASSERT_EQ(*call("start_recording", {{"streaming", true}}), nullptr);
    ASSERT_TRUE(clock->wait_sleeping(1));
    // The manual clock has not moved, so the ticker cannot wake by time. The stop request has to
    // break its sleep, and stop_all has to wait for the thread.
    core.workers.stop_all();
    EXPECT_EQ(clock->ended(), 1) << "the ticker had not ended when stop_all returned";
    EXPECT_EQ(core.workers.running(), 0u);
    EXPECT_EQ(*call("is_recording"), true) << "the take itself is not the ticker's to stop";
    ASSERT_TRUE(call("stop_recording"));
}

TEST(Workers, StopAllInterruptsSleepersJoinsThemAndRefusesNewOnes) {
    Workers workers;
    std::atomic<int> ended = 0;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(workers.start([&](std::stop_token stop) {
            // The loop goes round again after a completed sleep and leaves it only on a stop, so
            // the hour-long period shows that stop_all interrupts the sleepers.
            while (sleep_unless_stopped(std::chrono::hours(1), stop)) {
            }
            ++ended;
        }));
    EXPECT_EQ(workers.running(), 3u);
    workers.stop_all();
    EXPECT_EQ(ended, 3);
    EXPECT_EQ(workers.running(), 0u);
    // After stop_all the pool stays closed: a worker started now would have no one left to stop
    // it, so start returns an error.
    auto refused = workers.start([](std::stop_token) {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the application is ending");
}
