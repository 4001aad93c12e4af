/*
 * Pins the sound encodings to exact bytes: float to 16-bit conversion, the WAV header and samples,
 * snapshots of a take, and the thinned chunks pulled while recording. Tests put samples straight
 * into a Recorder's buffer under its lock and set the rate by hand, so no capture has to run.
 * Snapshots are then checked against the encoder, a header built here or single samples. Pulls
 * also move the recorder's cursor, so on one recorder each pull depends on those before it.
 */
#include "audio/audio.h"
#include "audio/wav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace dorima;

namespace {

// A recorder whose buffer holds `samples` at `rate`, as a finished take leaves it.
void fill(Recorder& recorder, const std::vector<float>& samples, std::uint32_t rate) {
    // Held to the end of the function, so the old samples, the new ones and the rate change
    // together, and released before the test calls the recorder.
    std::lock_guard guard(recorder.samples->lock);
    recorder.samples->clear();
    for (float s : samples)
        recorder.samples->push_back(s);
    recorder.sample_rate = rate;
}

// Does not check bounds, so callers first make sure the WAV is long enough. Low byte first: 0x44
// 0xac 0 0 is 44100.
std::uint32_t u32_at(const Bytes& bytes, std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
           std::uint32_t{bytes[at + 3]} << 24;
}

// The cast turns the upper half of the 16-bit range negative: 0x01 0x80 is 32769 before it and
// -32767 after.
std::int16_t i16_at(const Bytes& bytes, std::size_t at) {
    return static_cast<std::int16_t>(bytes[at] | bytes[at + 1] << 8);
}

// Builds the expected 44 bytes for 16-bit mono without calling the encoder under test. data_bytes
// counts bytes, so three samples are passed as 6.
Bytes header(std::uint32_t rate, std::uint32_t data_bytes) {
    auto le32 = [](std::uint32_t v) {
        return Bytes{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16),
                     std::uint8_t(v >> 24)};
    };
    Bytes h = {'R', 'I', 'F', 'F'};
    // The RIFF size leaves out its own 8-byte prefix: 44 header bytes less 8 is 36, plus the data.
    for (auto b : le32(36 + data_bytes))
        h.push_back(b);
    for (char c : std::string("WAVEfmt "))
        h.push_back(std::uint8_t(c));
    // The format chunk is 16 bytes long, its format is 1 (plain PCM), and there is one channel.
    for (auto b : Bytes{16, 0, 0, 0, 1, 0, 1, 0})
        h.push_back(b);
    for (auto b : le32(rate))
        h.push_back(b);
    // Bytes per second: one channel of two bytes per sample, so 48000 gives 96000.
    for (auto b : le32(rate * 2))
        h.push_back(b);
    // Two bytes per sample frame and 16 bits per sample, then the tag of the data chunk.
    for (auto b : Bytes{2, 0, 16, 0, 'd', 'a', 't', 'a'})
        h.push_back(b);
    for (auto b : le32(data_bytes))
        h.push_back(b);
    return h;
}

} // namespace

// The input is limited to -1..1, multiplied by 32767 and cut towards zero: 0.5 gives 16383.5 and
// so 16383, and -0.5 gives -16383. The range is symmetric, so -32768 is never among the results,
// and NaN becomes silence.
TEST(Pcm16, ClampsScalesAndTruncates) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float in;
        std::int16_t out;
    };
    const Case cases[] = {
        {1.0f, 32767},
        {-1.0f, -32767},
        {2.0f, 32767},
        {-2.0f, -32767},
        {0.5f, 16383},
        {-0.5f, -16383},
        {0.99999f, 32766},
        {-0.99999f, -32766},
        {0.0f, 0},
        {-0.0f, 0},
        {nan, 0},
        {-nan, 0},
        {inf, 32767},
        {-inf, -32767},
        {1e-5f, 0},
        {-1e-5f, 0},
        {-32768.0f / 32767.0f, -32767}, // the signed 16-bit minimum after capture
        {3.0517578e-05f, 0},            // 1/32768: below one step, truncated
        {6.1035156e-05f, 1},            // 2/32768
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(to_pcm16(c.in), c.out);
    }
}

// The expected bytes are written out here instead of coming from header(), so the two cannot share
// a mistake. For example, -0.5 becomes -16383, which is 0xc001, stored as 01 c0.
TEST(Wav, HeaderAndSamplesByteForByte) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::uint32_t rate;
        Bytes expected;
    };
    // clang-format off
    const Case cases[] = {
        {"three samples at 48 kHz", {1.0f, -1.0f, 2.0f}, 48000, {
            'R', 'I', 'F', 'F',  42, 0, 0, 0,  'W', 'A', 'V', 'E',
            'f', 'm', 't', ' ',  16, 0, 0, 0,  1, 0,  1, 0,
            0x80, 0xbb, 0, 0,  0x00, 0x77, 0x01, 0,  2, 0,  16, 0,
            'd', 'a', 't', 'a',  6, 0, 0, 0,
            0xff, 0x7f,  0x01, 0x80,  0xff, 0x7f}},
        {"no samples", {}, 48000, {
            'R', 'I', 'F', 'F',  36, 0, 0, 0,  'W', 'A', 'V', 'E',
            'f', 'm', 't', ' ',  16, 0, 0, 0,  1, 0,  1, 0,
            0x80, 0xbb, 0, 0,  0x00, 0x77, 0x01, 0,  2, 0,  16, 0,
            'd', 'a', 't', 'a',  0, 0, 0, 0}},
        {"44.1 kHz, halves and NaN", {0.5f, -0.5f, std::nanf("")}, 44100, {
            'R', 'I', 'F', 'F',  42, 0, 0, 0,  'W', 'A', 'V', 'E',
            'f', 'm', 't', ' ',  16, 0, 0, 0,  1, 0,  1, 0,
            0x44, 0xac, 0, 0,  0x88, 0x58, 0x01, 0,  2, 0,  16, 0,
            'd', 'a', 't', 'a',  6, 0, 0, 0,
            0xff, 0x3f,  0x01, 0xc0,  0x00, 0x00}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto wav = write_wav(c.samples, c.rate);
        ASSERT_TRUE(wav) << wav.error();
        EXPECT_EQ(*wav, c.expected);
    }
}

TEST(Wav, SnapshotRecentCountsTheWindowInSamplesOfTheDeviceRate) {
    struct Case {
        const char* name;
        std::size_t take;
        std::uint32_t rate;
        std::uint32_t seconds;
        // Equals the take's length less the window, or 0 when the window is longer: 960000 -
        // 384000 = 576000 in the 20 s row.
        std::size_t expected_first; // index of the first sample in the WAV
    };
    // In the overflow row, 89479 × 48000 is 4294992000. Kept in 32 bits it would wrap to 24704
    // samples, about half of the take, so the count needs a wider type.
    const Case cases[] = {
        {"8 s of a 3 s take: all of it", 3 * 48000, 48000, 8, 0},
        {"8 s of a 20 s take: the last 384000", 20 * 48000, 48000, 8, 20 * 48000 - 384000},
        {"8 s at 44.1 kHz", 10 * 44100, 44100, 8, 2 * 44100},
        {"0 s: the header alone", 48000, 48000, 0, 48000},
        {"a window whose sample count overflows 32 bits", 48000, 48000, 89479, 0},
        {"the largest window", 48000, 48000, 4294967295u, 0},
        {"exactly the take", 96000, 48000, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        std::vector<float> samples(c.take);
        // Distinct values, exactly representable in 16 bits: index modulo 2^15 over 2^15.
        for (std::size_t i = 0; i < c.take; ++i)
            samples[i] = float(i % 32768) / 32768.0f;
        fill(recorder, samples, c.rate);
        auto wav = recorder.snapshot_recent_wav(c.seconds);
        ASSERT_TRUE(wav) << wav.error();
        const std::size_t count = c.take - c.expected_first;
        // Two bytes per sample after the 44-byte header; a window of 0 s leaves just the header.
        ASSERT_EQ(wav->size(), 44 + 2 * count);
        EXPECT_EQ(u32_at(*wav, 24), c.rate);
        EXPECT_EQ(u32_at(*wav, 40), 2 * count);
        // With no samples there is nothing at byte 44, and reading there would run past the end.
        if (count > 0) {
            // Together with the exact length, the first and last samples show that the window ends
            // at the end of the take.
            EXPECT_EQ(i16_at(*wav, 44), to_pcm16(samples[c.expected_first]));
            EXPECT_EQ(i16_at(*wav, wav->size() - 2), to_pcm16(samples.back()));
        }
    }
}

TEST(Wav, SnapshotOfTheWholeBufferMatchesTheEncoder) {
    Recorder recorder;
    EXPECT_EQ(*recorder.snapshot_wav(), header(48000, 0)) << "before any take: empty, 48 kHz";
    std::vector<float> samples;
    // Longer than one block of the buffer, so the copy crosses block boundaries.
    for (std::size_t i = 0; i < 3 * SampleBuffer::block_size + 17; ++i)
        samples.push_back(std::sin(float(i) * 0.01f));
    // A rate other than the recorder's initial 48 kHz, so a snapshot that ignored the stored rate
    // would differ in its header.
    fill(recorder, samples, 16000);
    EXPECT_EQ(*recorder.snapshot_wav(), *write_wav(samples, 16000));
}

// The step is the device rate divided by 16000, rounded down but at least 1: 44100 gives 2 and
// 31999 gives 1. Samples between the picks are dropped, not averaged.
TEST(Pull, ThinsByWholeStepsWithThePhaseRestartingAtEachPull) {
    // Sample k is k/16, which converts to trunc(32767 k / 16).
    auto value = [](std::size_t k) { return std::int16_t(std::trunc(32767.0 * double(k) / 16.0)); };
    struct Case {
        const char* name;
        std::uint32_t rate;
        std::vector<std::size_t> batches;             // samples appended before each pull
        std::vector<std::vector<std::size_t>> picked; // indices each pull returns
    };
    // In the phase row the first pull takes 0 and 3 of four samples. The second starts afresh at 4
    // and takes 4 and 7, where unbroken thinning would have gone on to 6.
    const Case cases[] = {
        {"48 kHz keeps every third", 48000, {10, 0}, {{0, 3, 6, 9}, {}}},
        {"44.1 kHz keeps every second (22050 Hz)", 44100, {5}, {{0, 2, 4}}},
        {"16 kHz keeps all", 16000, {3}, {{0, 1, 2}}},
        {"8 kHz keeps all", 8000, {3}, {{0, 1, 2}}},
        {"31999 Hz keeps all", 31999, {3}, {{0, 1, 2}}},
        {"88.2 kHz keeps every fifth", 88200, {11}, {{0, 5, 10}}},
        {"96 kHz keeps every sixth", 96000, {7}, {{0, 6}}},
        {"the phase restarts at the first fresh sample", 48000, {4, 4, 1}, {{0, 3}, {4, 7}, {8}}},
        {"nothing captured", 48000, {0}, {{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        recorder.sample_rate = c.rate;
        // Runs on across the pulls, so a sample's value tells its index in the whole take. Indices
        // must not pass 16, or the values would exceed 1.0 and be clamped to the same number.
        std::size_t appended = 0;
        for (std::size_t pull = 0; pull < c.batches.size(); ++pull) {
            {
                // The inner block ends the lock's life before the pull below.
                std::lock_guard guard(recorder.samples->lock);
                for (std::size_t i = 0; i < c.batches[pull]; ++i)
                    recorder.samples->push_back(float(appended++) / 16.0f);
            }
            Bytes expected;
            for (std::size_t k : c.picked[pull]) {
                auto v = static_cast<std::uint16_t>(value(k));
                // Low byte first, as in the WAV data.
                expected.push_back(std::uint8_t(v));
                expected.push_back(std::uint8_t(v >> 8));
            }
            SCOPED_TRACE("pull " + std::to_string(pull));
            EXPECT_EQ(recorder.pull_pcm16_16k_chunk(), expected);
            // The cursor counts captured samples, not returned ones: after ten samples and four
            // picks it stands at 10, so the next pull returns nothing until more arrive.
            EXPECT_EQ(recorder.pull_cursor, appended) << "every fresh sample counts as handed out";
        }
    }
}
