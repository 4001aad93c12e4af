/*
 * Drives Recorder through whole takes on a FakeAudioHost: start opens a stream, deliver hands
 * samples to it, and stop returns the WAV bytes, which are compared with write_wav of the expected
 * samples. Incoming frames become mono floats in recorder.samples, which has its own lock, while
 * pull_cursor marks how far the 16 kHz pulls have read. The buffer outlives stop and is emptied by
 * the next start, even one that fails. Several tests measure real time, because start and stop
 * wait only a limited time for the capture thread.
 */
#include "audio/audio.h"
#include "fake_audio_host.h"

#include <gtest/gtest.h>

#include <bit>
#include <thread>

using namespace dorima;
using namespace std::chrono_literals;

namespace {

// Copies the take under the buffer's lock, because a capture thread may be appending to it. With 0
// as its first argument copy_tail gives the whole take, which the callers compare sample by
// sample.
std::vector<float> buffer_of(Recorder& recorder) {
    std::vector<float> out;
    std::lock_guard guard(recorder.samples->lock);
    recorder.samples->copy_tail(0, out);
    return out;
}

// Bit patterns, so that -0.0 and 0.0 differ and nothing is compared with a tolerance.
std::vector<std::uint32_t> bits(const std::vector<float>& samples) {
    std::vector<std::uint32_t> out;
    for (float s : samples)
        out.push_back(std::bit_cast<std::uint32_t>(s));
    return out;
}

// Sets only the stream configuration. The failure switches keep their defaults, so a host made
// from this differs from the default one in rate, channels and format alone.
FakeAudioHost::Switches device(std::uint32_t rate, std::uint16_t channels, SampleFormat format) {
    FakeAudioHost::Switches s;
    s.config = {rate, channels, format};
    return s;
}

// Uses the steady clock, so a change of the system's wall time cannot disturb the timeout checks.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST(Recorder, StartsIdleWithAnEmptyBufferAt48kHz) {
    Recorder recorder;
    EXPECT_FALSE(recorder.is_recording());
    EXPECT_TRUE(buffer_of(recorder).empty());
    EXPECT_EQ(recorder.sample_rate, 48000u);
    EXPECT_EQ(recorder.pull_cursor, 0u);
}

TEST(Recorder, ConvertsAndMixesDownEachFormat) {
    struct Case {
        const char* name;
        FakeAudioHost::Switches device;
        std::function<bool(FakeAudioHost&)> deliver;
        std::vector<float> expected;
    };
    // Each case gives interleaved input and the mono result. In the first, (0.5 + 0.25) / 2 is
    // 0.375 and (-1.0 + 1.0) / 2 is 0.0.
    const Case cases[] = {
        {"stereo float at 48 kHz: the mean of left and right",
         device(48000, 2, SampleFormat::F32),
         [](FakeAudioHost& h) {
             return h.deliver(std::vector<float>{0.5f, 0.25f, -1.0f, 1.0f});
         },
         {0.375f, 0.0f}},
        {"mono signed 16-bit extremes",
         device(44100, 1, SampleFormat::I16),
         [](FakeAudioHost& h) {
             // Signed samples are divided by 32767, so the largest gives exactly 1.0 and -32768
             // lands just below -1.0 without being clamped.
             return h.deliver(std::vector<std::int16_t>{32767, -32768, 0});
         },
         {1.0f, -32768.0f / 32767.0f, 0.0f}},
        {"mono unsigned 16-bit",
         device(16000, 1, SampleFormat::U16),
         [](FakeAudioHost& h) {
             // Unsigned samples are centred on 32768 and divided by 32768: 0 gives -1.0, while
             // 65535 gives 32767 / 32768, just short of 1.0.
             return h.deliver(std::vector<std::uint16_t>{32768, 0, 65535});
         },
         {0.0f, -1.0f, 32767.0f / 32768.0f}},
        {"stereo signed 16-bit",
         device(48000, 2, SampleFormat::I16),
         [](FakeAudioHost& h) {
             return h.deliver(std::vector<std::int16_t>{32767, -32768});
         },
         {(1.0f + -32768.0f / 32767.0f) / 2.0f}},
        {"a trailing short frame is still divided by the channel count",
         device(48000, 2, SampleFormat::F32),
         [](FakeAudioHost& h) {
             // The third value has no partner, yet it is kept as a frame of its own: 0.8 / 2 is
             // 0.4.
             return h.deliver(std::vector<float>{0.5f, 0.5f, 0.8f});
         },
         {0.5f, 0.4f}},
        {"the sum starts at negative zero",
         device(48000, 2, SampleFormat::F32),
         [](FakeAudioHost& h) {
             // A sum begun at +0.0 would turn two negative zeros into +0.0. Comparing by value
             // would miss that, and only the bit patterns tell them apart.
             return h.deliver(std::vector<float>{-0.0f, -0.0f});
         },
         {-0.0f}},
        {"three channels, summed in order",
         device(48000, 3, SampleFormat::F32),
         [](FakeAudioHost& h) {
             return h.deliver(std::vector<float>{1e8f, 1.0f, -1e8f});
         },
         {0.0f}}, // ((1e8 + 1) - 1e8) / 3 in float: the 1 is lost before the subtraction
        {"several buffers append in order",
         device(48000, 1, SampleFormat::F32),
         [](FakeAudioHost& h) {
             return h.deliver(std::vector<float>{0.1f}) &&
                    h.deliver(std::vector<float>{0.2f, 0.3f});
         },
         {0.1f, 0.2f, 0.3f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = FakeAudioHost::make(c.device);
        Recorder recorder;
        ASSERT_TRUE(recorder.start(host));
        EXPECT_EQ(recorder.sample_rate, c.device.config.sample_rate);
        EXPECT_TRUE(c.deliver(*host));
        // Compared while the take is still running, so this covers conversion on delivery, apart
        // from what stop does with the samples.
        EXPECT_EQ(bits(buffer_of(recorder)), bits(c.expected));
        auto wav = recorder.stop();
        ASSERT_TRUE(wav) << wav.error();
        // The expected file comes from write_wav too, so this line checks which samples and rate
        // reach the writer, not the file layout.
        EXPECT_EQ(*wav, *write_wav(c.expected, c.device.config.sample_rate));
        // One stream is asked for, with the device's own channel count and rate: mixing down
        // happens after capture, not by asking the device for mono.
        ASSERT_EQ(host->requested_configs().size(), 1u);
        EXPECT_EQ(host->requested_configs()[0].channels, c.device.config.channels);
        EXPECT_EQ(host->requested_configs()[0].sample_rate, c.device.config.sample_rate);
        EXPECT_EQ(host->open_streams(), 0) << "stop releases the stream";
    }
}

TEST(Recorder, AFailedStartLeavesItIdleWithAnEmptyBuffer) {
    // Lets each case name only the switch it changes, with the others left at their defaults.
    auto with = [](auto change) {
        FakeAudioHost::Switches s;
        change(s);
        return s;
    };
    struct Case {
        const char* name;
        FakeAudioHost::Switches device;
        std::string error;
    };
    std::vector<Case> cases = {
        {"no device", with([](auto& s) { s.no_device = true; }), "no input device"},
        {"no configuration",
         with([](auto& s) { s.config_error = "The requested device is no longer available."; }),
         "The requested device is no longer available."},
        {"stream not built",
         with([](auto& s) { s.build_error = "Pa_OpenStream: Device unavailable"; }),
         "Pa_OpenStream: Device unavailable"},
        {"stream not started",
         with([](auto& s) { s.play_error = "Pa_StartStream: Internal PortAudio error"; }),
         "Pa_StartStream: Internal PortAudio error"},
        {"capture thread dies without a reply", with([](auto& s) { s.throw_on_build = true; }),
         "channel is empty and sending half is closed"},
    };
    // The remaining sample formats are each refused by name. Their device runs at 96 kHz, which
    // differs from the earlier take's 44.1 kHz, so a rate changed by a failed start would show.
    for (auto format : {SampleFormat::I8, SampleFormat::I32, SampleFormat::I64, SampleFormat::U8,
                        SampleFormat::U32, SampleFormat::U64, SampleFormat::F64})
        cases.push_back({short_name(format), device(96000, 2, format),
                         std::string("unsupported sample format: ") + short_name(format)});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        // A previous take at 44.1 kHz, partly pulled.
        auto good = FakeAudioHost::make(device(44100, 1, SampleFormat::F32));
        // The take before the failure matters: on a fresh recorder the checks for an empty buffer
        // and a cursor at 0 would pass even if start reset nothing.
        ASSERT_TRUE(recorder.start(good));
        good->deliver(std::vector<float>{0.1f, 0.2f, 0.3f});
        ASSERT_TRUE(recorder.stop());
        recorder.pull_pcm16_16k_chunk();

        auto host = FakeAudioHost::make(c.device);
        // Keeps whatever the failing start logs out of the test output. The captured text is
        // dropped, not checked.
        testing::internal::CaptureStderr();
        auto started = recorder.start(host);
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.error);
        EXPECT_FALSE(recorder.is_recording());
        EXPECT_TRUE(buffer_of(recorder).empty());
        EXPECT_EQ(recorder.sample_rate, 44100u) << "only a successful start changes the rate";
        EXPECT_EQ(recorder.pull_cursor, 0u);
        // Waits up to two seconds, because the capture thread may close the stream after start has
        // already returned its error.
        EXPECT_TRUE(host->wait_open_streams(0, 2s)) << "the microphone is left closed";
    }
}

TEST(Recorder, StartWhileRecordingFailsAndLeavesTheTakeAlone) {
    auto host = FakeAudioHost::make();
    Recorder recorder;
    ASSERT_TRUE(recorder.start(host));
    host->deliver(std::vector<float>{0.25f});
    auto again = recorder.start(host);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "already recording");
    EXPECT_TRUE(recorder.is_recording());
    // The refusal comes before a second stream is built, so the first one keeps feeding the same
    // buffer, as the next delivery shows.
    EXPECT_EQ(host->built_streams(), 1);
    host->deliver(std::vector<float>{0.5f});
    EXPECT_EQ(buffer_of(recorder), (std::vector<float>{0.25f, 0.5f}));

    ASSERT_TRUE(recorder.stop());
    auto stopped_again = recorder.stop();
    ASSERT_FALSE(stopped_again);
    EXPECT_EQ(stopped_again.error(), "not recording");
}

TEST(Recorder, ARecorderThatGoesDuringATakeReleasesTheDeviceFirst) {
    auto host = FakeAudioHost::make();
    {
        Recorder recorder;
        ASSERT_TRUE(recorder.start(host));
        ASSERT_EQ(host->open_streams(), 1);
    }
    // Read at once, with no waiting call: the recorder's destructor must not return before the
    // stream is closed.
    EXPECT_EQ(host->open_streams(), 0) << "the device was still open when the recorder was gone";
}

TEST(Recorder, TheLastTakeStaysReadableUntilTheNextStart) {
    auto host = FakeAudioHost::make(device(48000, 1, SampleFormat::F32));
    Recorder recorder;
    ASSERT_TRUE(recorder.start(host));
    host->deliver(std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f});
    // Going from 48 kHz to 16 kHz takes every third sample. Four samples give two 16-bit values,
    // so 4 bytes.
    EXPECT_EQ(recorder.pull_pcm16_16k_chunk().size(), 4u); // samples 0 and 3
    host->deliver(std::vector<float>{0.5f, 0.6f, 0.7f, 0.8f});
    auto wav = recorder.stop();
    ASSERT_TRUE(wav);
    EXPECT_FALSE(host->deliver(std::vector<float>{0.9f})) << "nothing is delivered after stop";
    EXPECT_EQ(*recorder.snapshot_wav(), *wav);
    // The pull reaches what arrived before the stop. Stepping begins afresh at the first unread
    // sample, 4, then 7; carrying on from sample 3 would have given 6.
    EXPECT_EQ(recorder.pull_pcm16_16k_chunk().size(), 4u)
        << "the rest of the take: samples 4 and 7";
    EXPECT_TRUE(recorder.pull_pcm16_16k_chunk().empty());

    ASSERT_TRUE(recorder.start(host));
    EXPECT_EQ(recorder.pull_cursor, 0u);
    // 44 bytes is a WAV header with no samples after it.
    EXPECT_EQ(recorder.snapshot_wav()->size(), 44u) << "a start empties the buffer";
    // A take over several of the buffer's blocks, the last one part full, comes out whole.
    std::vector<float> take(2 * SampleBuffer::block_size + 123);
    // A repeating ramp: i = 0 gives -1.0, 1000 gives 0.0 and 2000 gives 1.0. Neighbouring samples
    // differ, so a dropped or doubled one changes the file.
    for (std::size_t i = 0; i < take.size(); ++i)
        take[i] = static_cast<float>(i % 2001) / 1000.0f - 1.0f;
    host->deliver(take);
    auto long_wav = recorder.stop();
    ASSERT_TRUE(long_wav);
    EXPECT_EQ(*long_wav, *write_wav(take, 48000));
    EXPECT_EQ(*recorder.snapshot_wav(), *long_wav);
}

TEST(Recorder, StopWhileTheReleaseHangsReturnsAfterTwoSecondsWithEverything) {
    auto host = FakeAudioHost::make();
    Recorder recorder;
    ASSERT_TRUE(recorder.start(host));
    host->deliver(std::vector<float>{0.25f, 0.5f});
    // Switched only after the start, so the stream opens normally and just its release hangs.
    host->set([] {
        FakeAudioHost::Switches s;
        s.hang_release = true;
        return s;
    }());

    // The device keeps delivering while it fails to close.
    std::thread audio([&] {
        // Half a second falls inside the two-second wait in stop. The sample must still be in the
        // WAV, so stop has to build the file after waiting, not before.
        std::this_thread::sleep_for(500ms);
        host->deliver(std::vector<float>{0.75f});
    });
    const auto begun = std::chrono::steady_clock::now();
    auto wav = recorder.stop();
    const double took = seconds_since(begun);
    // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
    // that is still joinable would end the whole process.
    audio.join();
    ASSERT_TRUE(wav);
    EXPECT_GE(took, 2.0);
    EXPECT_LT(took, 2.9);
    EXPECT_FALSE(recorder.is_recording());
    EXPECT_EQ(*wav, *write_wav(std::vector<float>{0.25f, 0.5f, 0.75f}, 48000));
    // Lets the hung release go through, so that the stream closes even though stop gave up on it
    // long before.
    host->finish_release();
    EXPECT_TRUE(host->wait_open_streams(0, 2s));
}

TEST(Recorder, ALateReadyReplyTimesOutAndTheMicrophoneIsReleased) {
    // With the stream's start stalled, the capture thread cannot report that it is ready, and
    // start gives up after three seconds.
    auto host = FakeAudioHost::make([] {
        FakeAudioHost::Switches s;
        s.stall_play = true;
        return s;
    }());
    Recorder recorder;
    const auto begun = std::chrono::steady_clock::now();
    auto started = recorder.start(host);
    const double took = seconds_since(begun);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "timed out waiting on channel");
    EXPECT_GE(took, 3.0);
    EXPECT_FALSE(recorder.is_recording());
    EXPECT_EQ(host->open_streams(), 1) << "the capture thread is still opening the device";

    // Nobody is waiting for the reply any more, so the capture thread has to notice that and close
    // the stream itself. Otherwise the microphone would stay open with no recorder using it.
    host->resume_play(); // the device starts after all, too late
    EXPECT_TRUE(host->wait_open_streams(0, 2s)) << "the late capture thread closed the microphone";
    EXPECT_FALSE(recorder.is_recording());

    // Clears the stall before the recorder is tried again. The earlier timeout must leave nothing
    // behind that blocks a new take.
    host->set(FakeAudioHost::Switches());
    ASSERT_TRUE(recorder.start(host)) << "the next start works";
    ASSERT_TRUE(recorder.stop());
}

TEST(Recorder, DeviceLossLogsOneLineAndKeepsTheTake) {
    auto host = FakeAudioHost::make();
    Recorder recorder;
    ASSERT_TRUE(recorder.start(host));
    host->deliver(std::vector<float>{0.5f, -0.5f});
    testing::internal::CaptureStderr();
    // The log line must be written before this call returns, since the capture of stderr ends
    // right after it.
    host->lose_device("the input device stopped delivering audio");
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(logged, "[audio] input stream error: the input device stopped delivering audio\n");
    // Losing the device does not end the take. The recorder stays in its recording state until
    // stop, which still returns the samples received before the loss.
    EXPECT_TRUE(recorder.is_recording());
    EXPECT_FALSE(host->deliver(std::vector<float>{0.25f}));
    auto wav = recorder.stop();
    ASSERT_TRUE(wav);
    EXPECT_EQ(*wav, *write_wav(std::vector<float>{0.5f, -0.5f}, 48000));
}
