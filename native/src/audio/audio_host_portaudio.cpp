// The audio host on PortAudio. On Linux its default input is ALSA's `default` device, which
// reaches PulseAudio or PipeWire on a desktop.
#include "audio/audio_host.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

// PortAudio's start-up opens a JACK client twice (its JACK host and ALSA's "jack" device),
// and libjack then opens its metadata database under /dev/shm, whose locks outlive a process
// killed at that moment: from then on every JACK client of the user, the microphone's
// start-up included, waits there forever. Defined in the program, this takes the place of
// libjack's own for PortAudio and ALSA's plugin alike. Without a JACK server there is
// nothing to gain there, so both go on without JACK at once; with one running (ALSA's
// default device may lead to it), libjack is asked as before.
namespace {
bool jack_server_runs() {
    const char* name = std::getenv("JACK_DEFAULT_SERVER");
    const std::string socket = "/dev/shm/jack_" + std::string(name && *name ? name : "default") +
                               "_" + std::to_string(getuid()) + "_0";
    struct stat st{};
    return stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}
} // namespace

extern "C" jack_client_t* jack_client_open(const char* client, jack_options_t options,
                                           jack_status_t* status, ...) {
    if (jack_server_runs()) {
        using Open = jack_client_t* (*)(const char*, jack_options_t, jack_status_t*, ...);
        static const auto libjack = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "jack_client_open"));
        if (libjack) {
            if (!(options & JackServerName))
                return libjack(client, options, status);
            va_list rest;
            va_start(rest, status);
            const char* server = va_arg(rest, const char*);
            va_end(rest);
            return libjack(client, options, status, server);
        }
    }
    if (status)
        *status = jack_status_t(JackFailure | JackServerFailed);
    return nullptr;
}

namespace dorima {

namespace {

// PortAudio's set-up and tear-down calls are not thread-safe, and a late capture thread may
// still be closing its stream while the next one opens a new one.
std::mutex pa_mutex;
bool pa_initialised = false;
int open_streams = 0;

std::string pa_error(const char* call, PaError error) {
    std::string text = Pa_GetErrorText(error);
    if (error == paUnanticipatedHostError) {
        const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
        if (info && info->errorText && *info->errorText)
            text += std::string(": ") + info->errorText;
    }
    return std::string(call) + ": " + text;
}

void alsa_silent(const char*, int, const char*, int, const char*, ...) {}
void jack_silent(const char*) {}

// Probing every ALSA and JACK device prints dozens of lines about cards that do not exist;
// PortAudio reports the errors that matter to us itself.
PaError initialise_quietly() {
    snd_lib_error_set_handler(alsa_silent);
    jack_set_error_function(jack_silent);
    jack_set_info_function(jack_silent);
    PaError error = Pa_Initialize();
    snd_lib_error_set_handler(nullptr);
    return error;
}

// With pa_mutex held. Initialises once per process (it takes about a quarter of a second);
// when the last look found no input device and nothing is open, starts afresh, since
// PortAudio sees a device plugged in later only after a new initialisation.
PaDeviceIndex default_input_locked() {
    if (pa_initialised && open_streams == 0 && Pa_GetDefaultInputDevice() == paNoDevice) {
        Pa_Terminate();
        pa_initialised = false;
    }
    if (!pa_initialised) {
        if (PaError error = initialise_quietly(); error != paNoError) {
            std::cerr << ("[audio] " + pa_error("Pa_Initialize", error) + "\n");
            return paNoDevice;
        }
        pa_initialised = true;
    }
    return Pa_GetDefaultInputDevice();
}

class PortAudioStream : public InputStream {
  public:
    PortAudioStream(DataCallback on_data, ErrorCallback on_error, std::uint16_t channels)
        : on_data_(std::move(on_data)), on_error_(std::move(on_error)), channels_(channels) {}

    ~PortAudioStream() override {
        std::lock_guard lock(pa_mutex);
        if (!stream_)
            return;
        releasing_ = true;
        Pa_StopStream(stream_);
        Pa_CloseStream(stream_);
        --open_streams;
    }

    // With pa_mutex held.
    std::expected<void, std::string> open(PaDeviceIndex device, const PaDeviceInfo& info,
                                          const InputConfig& config) {
        PaStreamParameters input{};
        input.device = device;
        input.channelCount = config.channels;
        input.sampleFormat = paFloat32;
        // The low latency brings the first buffer about 10 ms after the start instead of
        // 25 ms: the first word of a dictation must not be cut.
        input.suggestedLatency = info.defaultLowInputLatency;
        PaError error = Pa_OpenStream(&stream_, &input, nullptr, config.sample_rate,
                                      paFramesPerBufferUnspecified, paNoFlag,
                                      &PortAudioStream::on_buffer, this);
        if (error != paNoError) {
            stream_ = nullptr;
            return std::unexpected(pa_error("Pa_OpenStream", error));
        }
        ++open_streams;
        Pa_SetStreamFinishedCallback(stream_, &PortAudioStream::on_finished);
        return {};
    }

    std::expected<void, std::string> play() override {
        std::lock_guard lock(pa_mutex);
        if (PaError error = Pa_StartStream(stream_); error != paNoError)
            return std::unexpected(pa_error("Pa_StartStream", error));
        return {};
    }

  private:
    static int on_buffer(const void* input, void*, unsigned long frames,
                         const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* self) {
        auto* stream = static_cast<PortAudioStream*>(self);
        if (input)
            stream->on_data_(input, frames * stream->channels_);
        return paContinue;
    }

    // PortAudio ends a stream on its own only when the device goes away (the sound server
    // died, the card was unplugged); our own release comes through here too.
    static void on_finished(void* self) {
        auto* stream = static_cast<PortAudioStream*>(self);
        if (!stream->releasing_)
            stream->on_error_("the input device stopped delivering audio");
    }

    DataCallback on_data_;
    ErrorCallback on_error_;
    std::uint16_t channels_;
    PaStream* stream_ = nullptr;
    std::atomic<bool> releasing_ = false;
};

class PortAudioDevice : public InputDevice {
  public:
    PortAudioDevice(PaDeviceIndex index, std::shared_ptr<AudioHost> host)
        : index_(index), host_(std::move(host)) {}

    std::expected<InputConfig, std::string> default_input_config() override {
        std::lock_guard lock(pa_mutex);
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
        if (!info)
            return std::unexpected(pa_error("Pa_GetDeviceInfo", paInvalidDevice));
        if (info->maxInputChannels < 1)
            return std::unexpected(
                std::string("Pa_GetDeviceInfo: the device has no input channels"));
        InputConfig config;
        config.sample_rate = static_cast<std::uint32_t>(std::lround(info->defaultSampleRate));
        // PortAudio has no default channel count or sample format. It converts to 32-bit
        // float itself, so that is what we ask for; and a device reports only its maximum
        // channel count (ALSA's `default` says 32), so take at most two: stereo is the widest
        // a microphone delivers, and the recorder mixes down to mono anyway.
        config.channels =
            static_cast<std::uint16_t>(info->maxInputChannels < 2 ? info->maxInputChannels : 2);
        config.format = SampleFormat::F32;
        return config;
    }

    std::expected<std::unique_ptr<InputStream>, std::string>
    build_input_stream(const InputConfig& config, DataCallback on_data,
                       ErrorCallback on_error) override {
        if (config.format != SampleFormat::F32)
            return std::unexpected(std::string("Pa_OpenStream: ") + short_name(config.format) +
                                   " is not offered by this host");
        std::lock_guard lock(pa_mutex);
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
        if (!info)
            return std::unexpected(pa_error("Pa_GetDeviceInfo", paInvalidDevice));
        auto stream = std::make_unique<PortAudioStream>(std::move(on_data), std::move(on_error),
                                                        config.channels);
        if (auto opened = stream->open(index_, *info, config); !opened)
            return std::unexpected(opened.error());
        return stream;
    }

  private:
    PaDeviceIndex index_;
    std::shared_ptr<AudioHost> host_;
};

class PortAudioHost : public AudioHost, public std::enable_shared_from_this<PortAudioHost> {
  public:
    // Waits for the look ahead: libraries torn down under PortAudio's start-up abort the
    // process. A sound system that never answers must not keep us from ending, though.
    ~PortAudioHost() override {
        if (!prepared_.joinable())
            return;
        if (prepared_done_.wait_for(std::chrono::seconds(2)) == std::future_status::ready)
            prepared_.join();
        else
            prepared_.detach();
    }

    // PortAudio's start-up takes about a quarter of a second; the first take should not pay it.
    void prepare() override {
        if (prepared_.joinable())
            return;
        std::promise<void> done;
        prepared_done_ = done.get_future();
        prepared_ = std::thread([done = std::move(done)]() mutable {
            {
                std::lock_guard lock(pa_mutex);
                default_input_locked();
            }
            done.set_value();
        });
    }

    std::unique_ptr<InputDevice> default_input_device() override {
        PaDeviceIndex device;
        {
            std::lock_guard lock(pa_mutex);
            device = default_input_locked();
        }
        if (device == paNoDevice)
            return nullptr;
        return std::make_unique<PortAudioDevice>(device, shared_from_this());
    }

  private:
    std::future<void> prepared_done_;
    std::thread prepared_;
};

} // namespace

std::shared_ptr<AudioHost> make_portaudio_host() { return std::make_shared<PortAudioHost>(); }

} // namespace dorima
