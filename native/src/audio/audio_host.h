#pragma once
// The audio-host seam: the system's default input device, its default configuration and an
// input stream on it. The product runs on PortAudio; tests run on a fake with fault switches.
//
// Threads: every call below is made on the recorder's capture thread and may block (opening a
// device can take a while). The data callback runs on the host's audio thread, one delivered
// buffer at a time, never two at once; the error callback runs on a thread of the host's.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace dorima {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32"...
const char* short_name(SampleFormat format);

struct InputConfig {
    std::uint32_t sample_rate = 0; // Hz
    std::uint16_t channels = 0;    // interleaved in every delivered buffer
    SampleFormat format = SampleFormat::F32;
};

// `interleaved` points at `count` samples of the stream's format (channels interleaved).
// Runs on the audio thread: it must not block for long, log or do I/O.
using DataCallback = std::function<void(const void* interleaved, std::size_t count)>;
// A stream error or the loss of the device, with the host's text.
using ErrorCallback = std::function<void(const std::string& text)>;

// Destroying the stream releases it: capture stops and, once the destructor has returned, the
// data callback is never called again. Releasing may block.
class InputStream {
  public:
    virtual ~InputStream() = default;
    // Starts delivering buffers to the data callback.
    virtual std::expected<void, std::string> play() = 0;
};

class InputDevice {
  public:
    virtual ~InputDevice() = default;
    virtual std::expected<InputConfig, std::string> default_input_config() = 0;
    // A stream with exactly the configuration's rate, channel count and format, the host's
    // default buffer size and no time-out.
    virtual std::expected<std::unique_ptr<InputStream>, std::string>
    build_input_stream(const InputConfig& config, DataCallback on_data, ErrorCallback on_error) = 0;
};

class AudioHost {
  public:
    virtual ~AudioHost() = default;
    // The system's default input device; nullptr when there is none.
    virtual std::unique_ptr<InputDevice> default_input_device() = 0;
    // Looks for the device ahead of the first take, in the background. Only the running
    // instance calls it: a launch that just hands over must not touch the sound system.
    // The host's destructor waits for that work.
    virtual void prepare() {}
};

// The real host: PortAudio through ALSA's default device.
std::shared_ptr<AudioHost> make_portaudio_host();

} // namespace dorima
