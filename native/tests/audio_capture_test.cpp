// The real microphone: PortAudio's default input records the private desktop's virtual
// microphone (scripts/test-env), into which the test plays a tone.
#include "commands/recording_commands.h"

#include <shell/headless.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>
#include <unistd.h>

using namespace dorima;
using namespace std::chrono_literals;

namespace {

// Samples are 16-bit values divided by 32767, so the encoder's full scale comes back as exactly
// 1.0.
struct Captured {
    std::uint32_t rate = 0;
    std::vector<float> samples;
};

// Reads the header at fixed offsets (rate at 24, data length at 40), so it only fits a WAV whose
// samples start at byte 44. gtest's ASSERT macros need a void function, hence the EXPECT followed
// by an explicit return, which yields no samples for a short input.
Captured decode(const Bytes& wav) {
    Captured out;
    EXPECT_GE(wav.size(), 44u);
    if (wav.size() < 44)
        return out;
    // Little-endian: 0x80 0xbb 0 0 gives 48000. The top byte is widened before its shift because a
    // byte promotes to int, where a shift by 24 could reach the sign bit.
    auto u32 = [&](std::size_t at) {
        return wav[at] | wav[at + 1] << 8 | wav[at + 2] << 16 | std::uint32_t{wav[at + 3]} << 24;
    };
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(u32(40), wav.size() - 44);
    out.rate = u32(24);
    // The int16_t cast restores the sign: bytes 0x01 0x80 form 0x8001, which becomes -32767 and
    // then -1.0. A lone last byte is ignored.
    for (std::size_t i = 44; i + 1 < wav.size(); i += 2)
        out.samples.push_back(float(std::int16_t(wav[i] | wav[i + 1] << 8)) / 32767.0f);
    return out;
}

// An empty span counts as silence and returns 0 instead of dividing by zero.
double rms(std::span<const float> samples) {
    double sum = 0;
    for (float s : samples)
        sum += double(s) * s;
    return samples.empty() ? 0 : std::sqrt(sum / double(samples.size()));
}

// Power at `frequency` (Goertzel).
double power_at(std::span<const float> samples, double frequency, double rate) {
    // The frequency need not fit a whole number of cycles into the span. The result is not divided
    // by the span's length, so powers compare only when taken over the same samples.
    const double w = 2 * std::numbers::pi * frequency / rate, coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float x : samples) {
        // s1 and s2 hold the last two outputs of the recurrence; the return value combines them
        // into a squared magnitude, so no complex numbers are needed.
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

// Tries each even frequency from 50 to 4000 Hz, so the answer is exact only to the 2 Hz grid; 440
// and 1000 both lie on it. Starting best_power at -1 lets the first candidate win even at zero
// power, and on a tie the lower frequency stays.
double dominant_frequency(std::span<const float> samples, double rate) {
    double best = 0, best_power = -1;
    for (double f = 50; f <= 4000; f += 2) {
        const double p = power_at(samples, f, rate);
        if (p > best_power)
            best_power = p, best = f;
    }
    return best;
}

// The stretch where 20 ms windows are louder than `threshold`, as [first, last) sample.
std::pair<std::size_t, std::size_t> loud_part(const std::vector<float>& samples, std::uint32_t rate,
                                              double threshold) {
    const std::size_t window = rate / 50;
    // With no loud window, first stays at the end and last at 0, so callers detect "no tone" by
    // first < last being false.
    std::size_t first = samples.size(), last = 0;
    // Windows do not overlap, so both edges are rounded to 20 ms, and a tail shorter than one
    // window is not examined. Quiet windows between two loud ones stay inside the returned range.
    for (std::size_t at = 0; at + window <= samples.size(); at += window) {
        if (rms(std::span(samples).subspan(at, window)) > threshold) {
            first = std::min(first, at);
            last = at + window;
        }
    }
    return {first, last};
}

class RealMicrophone : public ::testing::Test {
  protected:
    // A skip or a failed ASSERT here keeps the test body from running, so the tests can rely on
    // app, the audio host and dir being set.
    void SetUp() override {
        if (!std::getenv("DORIMA_TEST_ENV"))
            GTEST_SKIP() << "needs the virtual microphone of scripts/test-env";
        shell::Setup setup;
        setup.config.windows = {{.label = "main"}};
        app = std::make_unique<shell::HeadlessApp>(std::move(setup));
        ASSERT_TRUE(app->create_window(app->config().windows[0]));
        app->page_ready("main");
        core.platform.audio_host = make_portaudio_host();
        // The process id keeps two test processes running at the same time out of each other's
        // directory.
        dir =
            std::filesystem::temp_directory_path() / ("dorima-audio-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    // gtest runs this even after SetUp has skipped, when dir is still an empty path.
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Goes through the router, so arguments are checked before the command runs. The name must be
    // in the table: the router's outer result is empty for an unknown name, and it is dereferenced
    // here without a check.
    shell::CommandResult call(const std::string& name, const Json& args = Json::object()) {
        CommandContext ctx{*app, core};
        return *route_command(command_table(), ctx, name, args);
    }

    // Plays `seconds` of a sine at `frequency` and `amplitude` into the virtual microphone.
    void play_tone(double frequency, double amplitude, double seconds) {
        std::vector<float> tone(std::size_t(48000 * seconds));
        for (std::size_t i = 0; i < tone.size(); ++i)
            tone[i] =
                float(amplitude * std::sin(2 * std::numbers::pi * frequency * double(i) / 48000));
        const auto path = dir / "tone.wav";
        const Bytes wav = *write_wav(tone, 48000);
        // The stream is a temporary, destroyed at the end of this statement; that flushes and
        // closes the file before paplay opens it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(wav.data()), wav.size());
        // std::system waits for paplay to exit, so the call lasts about as long as the tone. A
        // failed ASSERT returns from play_tone only, and the calling test goes on.
        ASSERT_EQ(std::system(("paplay -d vmic_sink " + path.string()).c_str()), 0);
    }

    std::unique_ptr<shell::HeadlessApp> app;
    Core core;
    std::filesystem::path dir;
};

} // namespace

// libjack's shared database: a process killed while it is open there leaves every later JACK
// client of the user waiting forever, so the microphone must never go near it.
TEST_F(RealMicrophone, StartsWithoutOpeningJacksSharedDatabase) {
    const auto region = std::filesystem::path("/dev/shm") /
                        ("jack_db-" + std::to_string(getuid())) / "__db.001";
    // A missing file yields the minimum time. Absent before and after therefore compares equal,
    // while a file created in between counts as a change.
    auto stamp = [&] {
        std::error_code error;
        auto written = std::filesystem::last_write_time(region, error);
        return error ? std::filesystem::file_time_type::min() : written;
    };
    const auto before = stamp();
    std::this_thread::sleep_for(20ms); // a later write shows as a later time
    ASSERT_TRUE(core.platform.audio_host->default_input_device());
    EXPECT_EQ(stamp(), before) << region << " was opened";
}

TEST_F(RealMicrophone, StopReturnsTheToneAtTheDeviceRate) {
    auto device = core.platform.audio_host->default_input_device();
    ASSERT_TRUE(device) << "PortAudio sees no default input device";
    auto config = device->default_input_config();
    ASSERT_TRUE(config) << config.error();

    auto started = call("start_recording", {{"streaming", false}});
    ASSERT_TRUE(started) << started.error();
    play_tone(440, 0.5, 1.5);
    // Gives the end of the tone time to come through the virtual microphone before the recording
    // stops.
    std::this_thread::sleep_for(300ms);
    auto stopped = call("stop_recording");
    ASSERT_TRUE(stopped) << stopped.error();
    ASSERT_TRUE(stopped->is_binary());

    const Captured take = decode(stopped->get_binary());
    EXPECT_EQ(take.rate, config->sample_rate) << "the WAV is at the device's own rate";
    // The threshold sits well below the tone's RMS of about 0.354 (0.5 / √2), so windows holding
    // the steady tone pass it.
    auto [first, last] = loud_part(take.samples, take.rate, 0.1);
    ASSERT_LT(first, last) << "no tone in " << take.samples.size() << " captured samples";
    EXPECT_NEAR(double(last - first) / take.rate, 1.5, 0.1) << "the whole tone, nothing dropped";
    // Away from the edges, where the tone starts and stops.
    const auto middle = std::span(take.samples).subspan(first + take.rate / 10, take.rate);
    // The slice is one second long and starts 0.1 s into the tone, so it ends about 0.4 s before
    // the tone does. The tolerance is one step of the frequency grid.
    EXPECT_NEAR(dominant_frequency(middle, take.rate), 440, 2);
    // A sine's RMS is its amplitude over √2, so this also catches a change of volume between the
    // player and the WAV.
    EXPECT_NEAR(rms(middle), 0.5 / std::sqrt(2.0), 0.02);
    EXPECT_EQ(*call("is_recording"), false);
}

TEST_F(RealMicrophone, StreamingPullsCarryTheToneThinnedToTheStepRate) {
    auto started = call("start_recording", {{"streaming", true}});
    ASSERT_TRUE(started) << started.error();
    // Read after the start, so it is the rate of the recording now running.
    const std::uint32_t rate = core.state.recorder.sample_rate;
    std::vector<float> pulled;
    // Appends one chunk to pulled. The ASSERT leaves only this lambda, so a failed pull adds
    // nothing and the test continues.
    auto pull = [&] {
        auto chunk = call("pull_pcm16_chunk");
        ASSERT_TRUE(chunk && chunk->is_binary());
        const auto& bytes = chunk->get_binary();
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
            pulled.push_back(float(std::int16_t(bytes[i] | bytes[i + 1] << 8)) / 32767.0f);
    };
    // play_tone blocks until the tone has played, so it needs its own thread for the pulls to
    // happen during playback.
    std::thread player([&] { play_tone(1000, 0.5, 1.0); });
    // Fifteen pulls 100 ms apart span at least 1.5 s, longer than the one-second tone.
    for (int i = 0; i < 15; ++i) {
        std::this_thread::sleep_for(100ms);
        pull();
    }
    player.join();
    std::this_thread::sleep_for(200ms);
    pull();
    ASSERT_TRUE(call("stop_recording"));
    // Pulling after the stop collects what was captured between the previous pull and the stop.
    pull();

    // The rate after thinning, not necessarily 16 kHz: a 48 kHz device with step 3 gives 16000, a
    // 44.1 kHz one with step 2 gives 22050.
    const double pulled_rate = double(rate) / pcm16_16k_step(rate);
    auto [first, last] = loud_part(pulled, std::uint32_t(pulled_rate), 0.1);
    ASSERT_LT(first, last) << "no tone in " << pulled.size() << " pulled samples";
    EXPECT_NEAR(double(last - first) / pulled_rate, 1.0, 0.1);
    const auto middle = std::span(pulled).subspan(first + std::size_t(pulled_rate / 10),
                                                  std::size_t(pulled_rate / 2));
    // Each pull restarts the thinning at its first fresh sample, so the spacing can be uneven
    // where two chunks meet. The measurement therefore runs over half a second that includes such
    // joints.
    EXPECT_NEAR(dominant_frequency(middle, pulled_rate), 1000, 4);
}
