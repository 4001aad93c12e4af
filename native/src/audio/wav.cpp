/*
 * Turns float samples into a mono 16-bit WAV image in memory. Every route builds the header first
 * and converts samples after it: write_wav() does both for one contiguous span, while
 * wav_with_room() and put_pcm16() let a caller fill the space piece by piece. Nothing here keeps
 * state between calls, and all numbers are stored byte by byte, so the output does not depend on
 * the host's byte order.
 */
#include "audio/wav.h"

#include <cmath>
#include <cstring>
#include <new>

namespace dorima {

namespace {

void put_u16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

} // namespace

std::int16_t to_pcm16(float sample) {
    // NaN would pass both comparisons below unchanged, and converting it to an integer is
    // undefined.
    if (std::isnan(sample))
        return 0;
    if (sample > 1.0f)
        sample = 1.0f;
    if (sample < -1.0f)
        sample = -1.0f;
    // Within ±32767 after the clamp, so the truncating cast cannot overflow.
    return static_cast<std::int16_t>(sample * 32767.0f);
}

std::array<std::uint8_t, wav_header_size> wav_header(std::uint32_t sample_rate,
                                                     std::uint32_t data_bytes) {
    std::array<std::uint8_t, wav_header_size> header{};
    std::uint8_t* out = header.data();
    std::memcpy(out, "RIFF", 4);
    // Counts everything after the first 8 bytes: the other 36 bytes of the header plus the
    // samples.
    put_u32(out + 4, 36 + data_bytes);
    std::memcpy(out + 8, "WAVE", 4);
    std::memcpy(out + 12, "fmt ", 4);
    put_u32(out + 16, 16);
    put_u16(out + 20, 1); // integer PCM
    put_u16(out + 22, 1); // mono
    put_u32(out + 24, sample_rate);
    // Bytes per second: one channel of two bytes, so 48000 Hz gives 96000.
    put_u32(out + 28, sample_rate * 2);
    put_u16(out + 32, 2);
    put_u16(out + 34, 16);
    std::memcpy(out + 36, "data", 4);
    put_u32(out + 40, data_bytes);
    return header;
}

std::expected<Bytes, std::string> wav_with_room(std::uint64_t sample_count, std::uint32_t sample_rate) {
    // The RIFF length fields are 32-bit: a take longer than about 12 hours at 48 kHz would
    // overflow them, and a wrapped length would make a corrupt file.
    if (sample_count > (0xffffffffu - 36) / 2)
        return std::unexpected(std::string("write wav: recording too long"));
    const std::uint64_t data_size = 2 * sample_count;
    Bytes bytes;
    try {
        // resize also zeroes the room, so samples not yet filled in read as silence. A count of
        // zero yields just the header.
        bytes.resize(wav_header_size + data_size);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("write wav: out of memory"));
    }
    const auto header = wav_header(sample_rate, static_cast<std::uint32_t>(data_size));
    std::memcpy(bytes.data(), header.data(), header.size());
    return bytes;
}

// The caller must provide two bytes per sample, as no bound is checked here. The returned end is
// where the next piece goes.
std::uint8_t* put_pcm16(std::uint8_t* out, std::span<const float> samples) {
    for (float sample : samples) {
        put_u16(out, static_cast<std::uint16_t>(to_pcm16(sample)));
        out += 2;
    }
    return out;
}

// A failure to make room is handed on as it is, and no sample is converted then.
std::expected<Bytes, std::string> write_wav(std::span<const float> samples,
                                            std::uint32_t sample_rate) {
    auto bytes = wav_with_room(samples.size(), sample_rate);
    if (bytes)
        put_pcm16(bytes->data() + wav_header_size, samples);
    return bytes;
}

// 48000 gives 3, an exact 16 kHz; 44100 gives 2, so the real rate is 22050 Hz. For 8000 the
// division yields 0, which would never advance through the samples, hence the minimum of 1.
std::uint32_t pcm16_16k_step(std::uint32_t sample_rate) {
    std::uint32_t step = sample_rate / 16000;
    return step == 0 ? 1 : step;
}

} // namespace dorima
