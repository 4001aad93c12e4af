#pragma once
// The one capture object of the process: records the default input device into memory as
// mono 32-bit float samples at the device's own rate, and hands out copies as WAV or as
// thinned 16-bit chunks.
//
// Every member function is called with the application's recorder lock held. The sample
// buffer has its own lock, shared with the audio thread; it is always taken after the
// recorder lock.
#include "audio/audio_host.h"
#include "audio/one_shot.h"
#include "audio/wav.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace dorima {

// Mono samples of the current or last take, in capture order. It grows in fixed blocks, so
// an append never moves what is already captured: the audio thread never waits on a copy
// of a long take.
class SampleBuffer {
  public:
    static constexpr std::size_t block_size = std::size_t{1} << 16;

    std::mutex lock; // the buffer lock; everything below is called with it held

    std::size_t size() const { return size_; }

    void push_back(float sample) {
        if (size_ == blocks_.size() * block_size)
            grow();
        blocks_[size_ / block_size][size_ % block_size] = sample;
        ++size_;
    }

    float operator[](std::size_t index) const {
        return blocks_[index / block_size][index % block_size];
    }

    // Samples [first, size()) appended to `out`.
    void copy_tail(std::size_t first, std::vector<float>& out) const;

    // Calls `f` with each contiguous piece of samples [first, size()), in order.
    template <class F> void for_each_piece(std::size_t first, F&& f) const {
        while (first < size_) {
            const float* block = blocks_[first / block_size].get();
            const std::size_t offset = first % block_size;
            const std::size_t n = std::min(block_size - offset, size_ - first);
            f(std::span<const float>(block + offset, n));
            first += n;
        }
    }

    // Empties the buffer, returning the memory of all blocks but the first.
    void clear();

  private:
    void grow();

    std::vector<std::unique_ptr<float[]>> blocks_;
    std::size_t size_ = 0;
};

// Down-mix of one delivered buffer: each frame of `channels` converted samples is summed
// from negative zero and divided by `channels`; a trailing short frame is summed over what
// it has and still divided by `channels`. Appends under the buffer lock, nothing more.
template <class Sample, float (*Convert)(Sample)>
void append_downmixed(SampleBuffer& buffer, const Sample* interleaved, std::size_t count,
                      std::uint16_t channels) {
    if (channels == 0)
        return;
    const float divisor = static_cast<float>(channels);
    std::lock_guard guard(buffer.lock);
    for (std::size_t frame = 0; frame < count; frame += channels) {
        const std::size_t end = frame + channels < count ? frame + channels : count;
        float sum = -0.0f;
        for (std::size_t i = frame; i < end; ++i)
            sum += Convert(interleaved[i]);
        buffer.push_back(sum / divisor);
    }
}

inline float convert_i16(std::int16_t value) {
    return static_cast<float>(value) / 32767.0f;
}
inline float convert_u16(std::uint16_t value) {
    return (static_cast<float>(value) - 32768.0f) * (1.0f / 32768.0f);
}
inline float convert_f32(float value) {
    return value;
}

// The input level shown while recording: the RMS of a stretch of samples in dB of full scale,
// mapped linearly from level_floor_db (0) to level_top_db (1) and clamped; no samples is 0.
inline constexpr float level_floor_db = -60.0f;
inline constexpr float level_top_db = -10.0f;
float input_level(std::span<const float> samples);

// The ready reply of a capture thread: the device's sample rate, or why it cannot record.
using ReadyReply = std::expected<std::uint32_t, std::string>;

inline constexpr std::chrono::seconds ready_wait{3};
inline constexpr std::chrono::seconds finished_wait{2};

struct Recorder {
    // Present exactly while a take runs: its presence is the recording state.
    std::optional<OneShotSender<std::monostate>> stop_signal;
    // Signalled by the capture thread once it has released the stream.
    std::optional<OneShotReceiver<std::monostate>> finished_signal;
    // The same buffer for the life of the process; every take empties and refills it.
    std::shared_ptr<SampleBuffer> samples = std::make_shared<SampleBuffer>();
    // First sample not yet handed out by pull_pcm16_16k_chunk.
    std::size_t pull_cursor = 0;
    // Rate of the samples in the buffer, Hz; changes only when a start succeeds.
    std::uint32_t sample_rate = 48000;

    Recorder() = default;
    // A take still running (the application ended without stopping it) is ended here, and
    // the device released, waiting at most as long as stop() does.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    bool is_recording() const { return stop_signal.has_value(); }

    // Opens the host's default input device on a capture thread of its own and waits up to
    // three seconds for it to start. A null host has no input device.
    std::expected<void, std::string> start(std::shared_ptr<AudioHost> host);

    // Ends the take (waiting up to two seconds for the device to be released) and returns
    // the whole buffer as WAV. The buffer keeps the take until the next start.
    std::expected<Bytes, std::string> stop();

    std::expected<Bytes, std::string> snapshot_wav() const;
    // The last `seconds` of the buffer (all of it when it is shorter).
    std::expected<Bytes, std::string> snapshot_recent_wav(std::uint32_t seconds) const;
    // input_level of the last `window` of the buffer (all of it when it is shorter).
    float recent_level(std::chrono::milliseconds window) const;
    // Every sample not yet pulled, every step-th kept (see pcm16_16k_step), as headerless
    // 16-bit little-endian samples; the picking restarts at each pull.
    Bytes pull_pcm16_16k_chunk();
};

} // namespace dorima
