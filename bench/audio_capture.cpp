// Audio capture figures, medians of several runs:
// - the data callback's cost per 10 ms buffer on the audio thread (and its worst case over a
//   10-minute take, block growth included);
// - start_recording's reply to the first captured samples on the real (virtual) microphone;
// - stop_recording of a 60-second 48 kHz take and snapshot_recent of 8 seconds during a
//   10-minute take, in the core alone and end to end through the real bridge into the page.
// Run it inside scripts/test-env (bench/run does).
#include "audio/audio.h"
#include "fake_audio_host.h"
#include "gtk_harness.h"
#include "commands/recording_commands.h"

#include <shell/headless.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

using namespace dorima;
using shell::Json;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Takes a copy so the caller's order survives the sort. For an even count it picks the upper of
// the two middle values: 8 replies give index 4, the fifth smallest. An empty list gives 0.
double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v.empty() ? 0 : v[v.size() / 2];
}

// Flushed at once so each figure is out before the next long measurement starts, even when
// standard output is a pipe and would be block-buffered.
void print(const char* name, double value, const char* unit) {
    std::printf("%s: %.3f %s\n", name, value, unit);
    std::fflush(stdout);
}

// The recording commands on a headless shell.
struct Bench {
    // The host has to be in the platform before the first command runs, since the recording
    // commands open their stream through it.
    Bench(std::shared_ptr<AudioHost> host) : app(shell::Setup{}) {
        core.platform.audio_host = host;
    }
    // Builds a fresh context for each call, but over the same app and core, so a recording started
    // by one call is there for the next. The routed result is dereferenced untested: the name has
    // to be one the command table answers.
    shell::CommandResult call(const std::string& name, const Json& args = Json::object()) {
        CommandContext ctx{app, core};
        return *route_command(command_table(), ctx, name, args);
    }
    shell::HeadlessApp app;
    Core core;
};

// `seconds` of a 440 Hz tone at 48 kHz, delivered in one-second buffers.
void deliver_seconds(FakeAudioHost& host, int seconds) {
    std::vector<float> second(48000);
    // The phase step is 2π · 440 / 48000 ≈ 0.0576 radians per sample, and the peak is half of full
    // scale.
    for (std::size_t i = 0; i < second.size(); ++i)
        second[i] = 0.5f * std::sin(float(i) * 0.0576f);
    // The same second is sent again each time, which is enough here because the checks look only
    // at the size of the result, not at its sound.
    for (int s = 0; s < seconds; ++s)
        host.deliver(second);
}

// CPU time of the calling thread: on this shared machine the wall clock mostly measures who
// else got the processor, which a real-time audio thread would not suffer.
double thread_cpu_us() {
    // Only differences between two readings mean anything, and both must come from the thread that
    // does the work. Seconds and nanoseconds are both brought to microseconds: 2 s and 500000 ns
    // give 2000500.
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

void data_callback_cost() {
    for (auto [name, channels] : {std::pair{"audio_data_callback_10ms_mono", 1},
                                  std::pair{"audio_data_callback_10ms_stereo", 2}}) {
        // A new buffer for each channel count, so both takes grow from empty and meet the same
        // block growth.
        SampleBuffer buffer;
        // 10 ms at 48 kHz is 480 frames, so 480 floats in mono and 960 in stereo, left and right
        // alternating.
        std::vector<float> interleaved(480 * channels);
        for (std::size_t i = 0; i < interleaved.size(); ++i)
            interleaved[i] = float(i % 97) / 97.0f;
        std::vector<double> us;
        // A 10-minute take at 48 kHz: 60000 buffers of 10 ms, block growth included.
        for (int i = 0; i < 60000; ++i) {
            const double t = thread_cpu_us();
            // The count passed is of interleaved samples, not frames, which is why the channel
            // count goes along with it.
            append_downmixed<float, convert_f32>(buffer, interleaved.data(), interleaved.size(),
                                                 std::uint16_t(channels));
            // The second reading is an argument, so it is taken before push_back runs: growth of
            // the results vector stays out of the figure.
            us.push_back(thread_cpu_us() - t);
        }
        std::ranges::sort(us);
        // With 60000 sorted values the median is index 30000, the p999 is index 59940 with 59
        // values above it, and the last one is the worst case.
        print(name, us[us.size() / 2], "us");
        print((std::string(name) + "_p999").c_str(), us[us.size() * 999 / 1000], "us");
        print((std::string(name) + "_worst_of_10min").c_str(), us.back(), "us");
    }
}

// Splits a start in two: the time until start_recording answers, then the time from that answer
// until the recorder holds a sample. The second is found by polling, so it is only as fine as the
// 100 µs sleep.
void start_to_first_samples() {
    Bench bench(make_portaudio_host());
    std::vector<double> reply, first;
    for (int run = 0; run < 9; ++run) {
        auto t = Clock::now();
        auto started = bench.call("start_recording", {{"streaming", false}});
        if (!started) {
            std::fprintf(stderr, "start_recording: %s\n", started.error().c_str());
            return;
        }
        const double replied = ms_since(t);
        auto from_reply = Clock::now();
        for (;;) {
            {
                // The guard lives in its own block so the lock is released before the sleep. Held
                // through it, the lock would keep the samples from anyone else who needs them
                // while we wait.
                std::lock_guard guard(bench.core.state.recorder.samples->lock);
                if (bench.core.state.recorder.samples->size() > 0)
                    break;
            }
            // A silent microphone must not hang the bench. A run that gives up here still counts,
            // as about 5000 ms.
            if (ms_since(from_reply) > 5000)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        first.push_back(ms_since(from_reply));
        if (run > 0)
            reply.push_back(replied); // the first start also meets PortAudio's set-up
        bench.call("stop_recording");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    print("audio_start_recording_reply", median(reply), "ms");
    print("audio_start_reply_to_first_samples", median(first), "ms");
}

// Times the commands without a page or bridge. The fake host supplies the sound at once, so a
// ten-minute take needs no ten minutes, and the clock starts only after delivery.
void core_alone() {
    auto host = FakeAudioHost::make();
    Bench bench(host);
    std::vector<double> stop, recent;
    for (int run = 0; run < 7; ++run) {
        bench.call("start_recording", {{"streaming", false}});
        deliver_seconds(*host, 60);
        auto t = Clock::now();
        auto wav = bench.call("stop_recording");
        stop.push_back(ms_since(t));
        // A 44-byte WAV header and 60 s of 48000 two-byte mono samples: 44 + 60 · 48000 · 2 =
        // 5760044.
        if (!wav || wav->get_binary().size() != 5'760'044)
            std::fprintf(stderr, "wrong stop result\n");
    }
    print("audio_stop_60s_take_core", median(stop), "ms");

    bench.call("start_recording", {{"streaming", false}});
    deliver_seconds(*host, 600);
    // All the snapshots are taken from one running recording, so each has the full ten minutes
    // behind it. Eight seconds make 44 + 768000 bytes.
    for (int run = 0; run < 21; ++run) {
        auto t = Clock::now();
        auto wav = bench.call("snapshot_recent", {{"seconds", 8}});
        recent.push_back(ms_since(t));
        if (!wav || wav->get_binary().size() != 44 + 2 * 8 * 48000)
            std::fprintf(stderr, "wrong snapshot\n");
    }
    bench.call("stop_recording");
    print("audio_snapshot_recent_8s_of_10min_core", median(recent), "ms");
}

void through_the_page() {
    auto host = FakeAudioHost::make();
    Platform platform;
    // The shell gets the same host object that stays in hand here, so sound delivered from this
    // function lands in the recording the page has started.
    platform.audio_host = host;
    std::vector<double> stop, recent;
    int status = testing::run_real_shell(platform, startup_steps(), [&](shell::App& app) {
        if (!testing::wait_for_page(app, "main"))
            return;
        const std::string call = "const b = window.__dorimaBridge; ";
        for (int run = 0; run < 7; ++run) {
            if (!testing::eval_js(
                    app, "main",
                    call + "return await b.invoke('start_recording', {streaming: false});"))
                return;
            deliver_seconds(*host, 60);
            // Both clock readings are made inside the page, so the trip of eval_js itself is not
            // counted. The length is checked after the second reading for the same reason.
            auto r = testing::eval_js(app, "main", call + R"(
                const t0 = performance.now();
                const wav = await b.invoke('stop_recording');
                const t1 = performance.now();
                if (wav.length !== 5760044) throw 'wrong size ' + wav.length;
                return t1 - t0;)");
            if (!r) {
                std::fprintf(stderr, "stop_recording in the page: %s\n", r.error().c_str());
                return;
            }
            stop.push_back(r->get<double>());
        }
        testing::eval_js(app, "main",
                         call + "return await b.invoke('start_recording', {streaming: false});");
        deliver_seconds(*host, 600);
        for (int run = 0; run < 21; ++run) {
            auto r = testing::eval_js(app, "main", call + R"(
                const t0 = performance.now();
                const wav = await b.invoke('snapshot_recent', {seconds: 8});
                const t1 = performance.now();
                if (wav.length !== 44 + 2 * 8 * 48000) throw 'wrong size ' + wav.length;
                return t1 - t0;)");
            if (!r) {
                std::fprintf(stderr, "snapshot_recent in the page: %s\n", r.error().c_str());
                return;
            }
            recent.push_back(r->get<double>());
        }
        testing::eval_js(app, "main", call + "return await b.invoke('stop_recording');");
    });
    if (status != 0)
        return;
    // The driver can return early, after the stops but before a snapshot succeeded, so each list
    // is tested on its own and an empty one prints no figure.
    if (!stop.empty())
        print("audio_stop_60s_take_to_page", median(stop), "ms");
    if (!recent.empty())
        print("audio_snapshot_recent_8s_of_10min_to_page", median(recent), "ms");
}

} // namespace

// Each stage builds its own host and state, so none depends on what an earlier one left behind.
int main() {
    data_callback_cost();
    core_alone();
    start_to_first_samples();
    through_the_page();
    return 0;
}
