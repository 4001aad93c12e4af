#pragma once
// The two byte forms of captured audio: a mono 16-bit PCM WAV file, and headerless 16-bit
// samples thinned to about 16 kHz. Pure functions; the recorder feeds them copies.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace dorima {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t wav_header_size = 44;

// Clamps to [-1, 1], scales by 32767 in 32-bit float and truncates toward zero: 1.0 gives
// 32767, -1.0 gives -32767, NaN gives 0.
std::int16_t to_pcm16(float sample);

// A 44-byte header (integer PCM, mono, 16 bits, `sample_rate` Hz) and the converted samples,
// little-endian, nothing after them. Fails only when the bytes cannot be allocated.
std::expected<Bytes, std::string> write_wav(std::span<const float> samples,
                                            std::uint32_t sample_rate);

// The 44-byte header of such a file holding `data_bytes` bytes of samples.
std::array<std::uint8_t, wav_header_size> wav_header(std::uint32_t sample_rate,
                                                     std::uint32_t data_bytes);
// The same in two steps, for samples that are not in one piece: the file with its header and
// room for `sample_count` samples, then each piece converted into its place.
std::expected<Bytes, std::string> wav_with_room(std::uint64_t sample_count, std::uint32_t sample_rate);
// Writes the samples as little-endian 16-bit values from `out` on; returns the end.
std::uint8_t* put_pcm16(std::uint8_t* out, std::span<const float> samples);

// Keeps every step-th sample: sample_rate / 16000 rounded down, at least 1.
std::uint32_t pcm16_16k_step(std::uint32_t sample_rate);

// Appends the converted sample as two little-endian bytes.
inline void append_pcm16(Bytes& out, float sample) {
    auto value = static_cast<std::uint16_t>(to_pcm16(sample));
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

} // namespace dorima
