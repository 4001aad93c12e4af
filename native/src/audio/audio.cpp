#include "audio/audio.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <new>
#include <thread>

namespace dorima {

const char* short_name(SampleFormat format) {
    switch (format) {
    case SampleFormat::I8:
        return "I8";
    case SampleFormat::I16:
        return "I16";
    case SampleFormat::I32:
        return "I32";
    case SampleFormat::I64:
        return "I64";
    case SampleFormat::U8:
        return "U8";
    case SampleFormat::U16:
        return "U16";
    case SampleFormat::U32:
        return "U32";
    case SampleFormat::U64:
        return "U64";
    case SampleFormat::F32:
        return "F32";
    case SampleFormat::F64:
        return "F64";
    }
    return "?";
}

void SampleBuffer::grow() {
    // Default-initialised: zeroing a block on the audio thread would be wasted work.
    blocks_.push_back(std::unique_ptr<float[]>(new float[block_size]));
}

void SampleBuffer::copy_tail(std::size_t first, std::vector<float>& out) const {
    out.reserve(out.size() + (size_ > first ? size_ - first : 0));
    for_each_piece(first, [&](std::span<const float> piece) { out.insert(out.end(), piece.begin(), piece.end()); });
}

void SampleBuffer::clear() {
    if (blocks_.size() > 1)
        blocks_.resize(1);
    size_ = 0;
}

namespace {

using Signal = std::monostate;

void report_stream_error(const std::string& text) {
    // One write, so the line stays whole when other threads log too.
    std::cerr << ("[audio] input stream error: " + text + "\n") << std::flush;
}

DataCallback data_callback(SampleFormat format, std::uint16_t channels,
                           std::shared_ptr<SampleBuffer> buffer) {
    switch (format) {
    case SampleFormat::I16:
        return [buffer, channels](const void* data, std::size_t count) {
            append_downmixed<std::int16_t, convert_i16>(
                *buffer, static_cast<const std::int16_t*>(data), count, channels);
        };
    case SampleFormat::U16:
        return [buffer, channels](const void* data, std::size_t count) {
            append_downmixed<std::uint16_t, convert_u16>(
                *buffer, static_cast<const std::uint16_t*>(data), count, channels);
        };
    case SampleFormat::F32:
        return [buffer, channels](const void* data, std::size_t count) {
            append_downmixed<float, convert_f32>(*buffer, static_cast<const float*>(data), count,
                                                 channels);
        };
    default:
        return nullptr;
    }
}

// One per start. It owns the stream: it opens it, replies, waits for the stop signal (or for
// the recorder to forget it) and releases it. It takes no lock of the recorder's.
void capture(std::shared_ptr<AudioHost> host, OneShotReceiver<Signal> stop,
             OneShotSender<ReadyReply> ready, OneShotSender<Signal> finished,
             std::shared_ptr<SampleBuffer> buffer) {
    std::unique_ptr<InputDevice> device = host ? host->default_input_device() : nullptr;
    if (!device) {
        ready.send(std::unexpected(std::string("no input device")));
        return;
    }
    auto config = device->default_input_config();
    if (!config) {
        ready.send(std::unexpected(config.error()));
        return;
    }
    DataCallback on_data = data_callback(config->format, config->channels, std::move(buffer));
    if (!on_data) {
        ready.send(std::unexpected(std::string("unsupported sample format: ") +
                                   short_name(config->format)));
        return;
    }
    auto stream = device->build_input_stream(*config, std::move(on_data), report_stream_error);
    if (!stream) {
        ready.send(std::unexpected(stream.error()));
        return;
    }
    if (auto played = (*stream)->play(); !played) {
        ready.send(std::unexpected(played.error()));
        stream->reset();
        return;
    }
    ready.send(config->sample_rate);
    // Also ends when the recorder dropped the sender: a start that gave up waiting for this
    // thread must not leave the microphone open.
    (void)stop.recv();
    stream->reset();
    finished.send(Signal{});
}

} // namespace

std::expected<void, std::string> Recorder::start(std::shared_ptr<AudioHost> host) {
    if (stop_signal)
        return std::unexpected(std::string("already recording"));
    {
        std::lock_guard guard(samples->lock);
        samples->clear();
    }
    pull_cursor = 0;

    auto [stop_tx, stop_rx] = one_shot<Signal>();
    auto [ready_tx, ready_rx] = one_shot<ReadyReply>();
    auto [finished_tx, finished_rx] = one_shot<Signal>();
    try {
        std::thread([host = std::move(host), stop_rx = std::move(stop_rx),
                     ready_tx = std::move(ready_tx), finished_tx = std::move(finished_tx),
                     buffer = samples]() mutable {
            try {
                capture(std::move(host), std::move(stop_rx), std::move(ready_tx),
                        std::move(finished_tx), std::move(buffer));
            } catch (const std::exception& e) {
                // The dropped ready sender tells the waiting start.
                std::cerr << (std::string("[audio] capture thread failed: ") + e.what() + "\n");
            } catch (...) {
                std::cerr << "[audio] capture thread failed\n";
            }
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("capture thread: ") + e.what());
    }

    auto reply = ready_rx.recv_for(ready_wait);
    if (!reply) {
        return std::unexpected(std::string(reply.error() == RecvError::Timeout
                                               ? "timed out waiting on channel"
                                               : "channel is empty and sending half is closed"));
    }
    if (!*reply)
        return std::unexpected(reply->error());
    sample_rate = **reply;
    stop_signal = std::move(stop_tx);
    finished_signal = std::move(finished_rx);
    return {};
}

Recorder::~Recorder() {
    if (!stop_signal)
        return;
    OneShotSender<Signal> stop_tx = std::move(*stop_signal);
    stop_signal.reset();
    stop_tx.send(Signal{});
    if (finished_signal)
        (void)finished_signal->recv_for(finished_wait);
}

std::expected<Bytes, std::string> Recorder::stop() {
    if (!stop_signal)
        return std::unexpected(std::string("not recording"));
    OneShotSender<Signal> stop_tx = std::move(*stop_signal);
    stop_signal.reset();
    std::optional<OneShotReceiver<Signal>> finished_rx = std::move(finished_signal);
    finished_signal.reset();

    stop_tx.send(Signal{});
    // A device that hangs while closing costs two seconds, not the take.
    if (finished_rx)
        (void)finished_rx->recv_for(finished_wait);
    // The take is over and nothing writes to the buffer any more: encoded straight from its
    // blocks, without the copy a snapshot of a running take needs.
    std::lock_guard guard(samples->lock);
    auto wav = wav_with_room(samples->size(), sample_rate);
    if (wav) {
        std::uint8_t* out = wav->data() + wav_header_size;
        samples->for_each_piece(0, [&](std::span<const float> piece) { out = put_pcm16(out, piece); });
    }
    return wav;
}

namespace {

// Copies under the buffer lock; the encoding happens after it is released.
std::expected<Bytes, std::string> wav_of_tail(SampleBuffer& buffer, std::uint64_t keep,
                                              std::uint32_t sample_rate) {
    std::vector<float> copy;
    try {
        std::lock_guard guard(buffer.lock);
        const std::uint64_t length = buffer.size();
        buffer.copy_tail(length >= keep ? static_cast<std::size_t>(length - keep) : 0, copy);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("write wav: out of memory"));
    }
    return write_wav(copy, sample_rate);
}

} // namespace

std::expected<Bytes, std::string> Recorder::snapshot_wav() const {
    return wav_of_tail(*samples, UINT64_MAX, sample_rate);
}

std::expected<Bytes, std::string> Recorder::snapshot_recent_wav(std::uint32_t seconds) const {
    // 64-bit: seconds × rate overflows 32 bits for any window longer than a day at 48 kHz.
    return wav_of_tail(*samples, std::uint64_t{seconds} * sample_rate, sample_rate);
}

namespace {

double square_sum(std::span<const float> samples) {
    double sum = 0.0;
    for (float s : samples)
        sum += double{s} * s;
    return sum;
}

float level_of(double square_sum, std::size_t count) {
    const double mean = count == 0 ? 0.0 : square_sum / static_cast<double>(count);
    // Digital silence, and anything not a number, is the floor.
    if (!(mean > 0.0))
        return 0.0f;
    const double db = 10.0 * std::log10(mean);
    const double level = (db - level_floor_db) / (level_top_db - level_floor_db);
    return static_cast<float>(std::clamp(level, 0.0, 1.0));
}

} // namespace

float input_level(std::span<const float> samples) {
    return level_of(square_sum(samples), samples.size());
}

float Recorder::recent_level(std::chrono::milliseconds window) const {
    const std::uint64_t wanted = std::uint64_t{sample_rate} * static_cast<std::uint64_t>(window.count()) / 1000;
    std::lock_guard guard(samples->lock);
    const std::size_t length = samples->size();
    const std::size_t first = wanted >= length ? 0 : length - static_cast<std::size_t>(wanted);
    // Read in place: the audio thread waits on this lock, so no copy and no allocation.
    double sum = 0.0;
    samples->for_each_piece(first, [&sum](std::span<const float> piece) { sum += square_sum(piece); });
    return level_of(sum, length - first);
}

Bytes Recorder::pull_pcm16_16k_chunk() {
    std::lock_guard guard(samples->lock);
    const std::size_t length = samples->size();
    if (pull_cursor >= length)
        return {};
    const std::size_t step = pcm16_16k_step(sample_rate);
    const std::size_t fresh = length - pull_cursor;
    Bytes chunk;
    chunk.reserve((fresh + step - 1) / step * 2);
    for (std::size_t i = 0; i < fresh; i += step)
        append_pcm16(chunk, (*samples)[pull_cursor + i]);
    pull_cursor = length;
    return chunk;
}

} // namespace dorima
