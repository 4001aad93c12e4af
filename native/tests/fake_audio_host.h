/*
 * Stands in for the audio system with a list of streams that a test feeds and breaks by hand. The
 * code under test takes a device from the host, builds a stream on it, plays it and destroys the
 * handle to release it; the test meanwhile calls deliver() or lose_device() and waits for states
 * to be reached. Devices and handles share ownership of the host, so it outlives them. One mutex
 * guards the shared state, and one condition variable announces changes to streams and gates.
 */
#pragma once
// An audio host that simulates an ideal input device, with switches for every fault the
// recorder must survive. The test thread plays the audio thread: deliver() calls the data
// callback of the playing stream, as the host's audio thread would.
#include "audio/audio_host.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace dorima {

class FakeAudioHost : public AudioHost, public std::enable_shared_from_this<FakeAudioHost> {
  public:
    // Read at the moment of the call they affect, so changing them influences later calls and
    // leaves streams already built in place.
    struct Switches {
        bool no_device = false;
        InputConfig config{48000, 1, SampleFormat::F32};
        std::optional<std::string> config_error;
        std::optional<std::string> build_error;
        std::optional<std::string> play_error;
        bool throw_on_build = false; // the capture thread dies without a reply
        bool stall_play = false;     // play() waits for resume_play(): a late ready reply
        bool hang_release = false;   // releasing waits for finish_release()
    };

    static std::shared_ptr<FakeAudioHost> make() { return make(Switches()); }
    // The host has to be owned by a shared_ptr, because default_input_device() calls
    // shared_from_this(), which throws otherwise.
    static std::shared_ptr<FakeAudioHost> make(Switches switches) {
        auto host = std::make_shared<FakeAudioHost>();
        host->switches_ = std::move(switches);
        return host;
    }

    // Replaces the whole set: a switch the caller leaves out goes back to its default. Gates
    // already opened stay open.
    void set(Switches switches) {
        std::lock_guard lock(mutex_);
        switches_ = std::move(switches);
    }

    // Delivers one buffer of interleaved samples to the playing stream. False when no stream
    // plays (none started, released or lost).
    template <class Sample> bool deliver(const std::vector<Sample>& interleaved) {
        std::lock_guard lock(mutex_);
        Stream* stream = playing();
        if (!stream)
            return false;
        // Runs under the lock, so a stream cannot be removed while its callback is working. The
        // callback must not call back into the host, which would lock the same mutex twice. The
        // size counts samples over all channels: 480 stereo frames are 960.
        stream->on_data(interleaved.data(), interleaved.size());
        return true;
    }

    // The device goes away: the error callback hears `text` and nothing more is delivered.
    void lose_device(const std::string& text) {
        // Copied under the lock and called after it is released, so the callback may destroy the
        // stream, whose destructor takes the same lock. The copy also stays valid if the stream is
        // removed in between.
        ErrorCallback on_error;
        {
            std::lock_guard lock(mutex_);
            Stream* stream = playing();
            if (!stream)
                return;
            stream->lost = true;
            on_error = stream->on_error;
        }
        on_error(text);
    }

    void resume_play() {
        std::lock_guard lock(mutex_);
        // The gate stays open: a later play() with `stall_play` set passes at once. Opening it
        // before play() is called works too.
        play_gate_open_ = true;
        changed_.notify_all();
    }

    void finish_release() {
        std::lock_guard lock(mutex_);
        // Like the play gate, it can be opened ahead of the release and is not closed again.
        release_gate_open_ = true;
        changed_.notify_all();
    }

    // Counts lost streams and those not yet playing as well, since a stream leaves the list only
    // when its handle is destroyed.
    int open_streams() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(streams_.size());
    }
    int built_streams() {
        std::lock_guard lock(mutex_);
        return built_;
    }
    std::vector<InputConfig> requested_configs() {
        std::lock_guard lock(mutex_);
        return requested_;
    }

    // Waits for the exact count, not for at least that many. On a time-out it answers whether the
    // count matches at that moment.
    bool wait_open_streams(int count, std::chrono::milliseconds within) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, within,
                                 [&] { return static_cast<int>(streams_.size()) == count; });
    }
    bool wait_playing(std::chrono::milliseconds within) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, within, [&] { return playing() != nullptr; });
    }

    std::unique_ptr<InputDevice> default_input_device() override {
        std::lock_guard lock(mutex_);
        if (switches_.no_device)
            return nullptr;
        return std::make_unique<Device>(shared_from_this());
    }

  private:
    // Gates never hold a test hostage for longer than this.
    static constexpr std::chrono::seconds gate_limit{10};

    // What the host knows of one stream. `lost` leaves the entry in the list but hides it from
    // playing().
    struct Stream {
        int id;
        DataCallback on_data;
        ErrorCallback on_error;
        bool playing = false;
        bool lost = false;
    };

    // The caller must hold `mutex_`. The newest stream wins: with 1 and 2 both playing it gives 2,
    // and once 2 is lost it gives 1.
    Stream* playing() {
        for (auto it = streams_.rbegin(); it != streams_.rend(); ++it)
            if (it->playing && !it->lost)
                return &*it;
        return nullptr;
    }

    class StreamHandle : public InputStream {
      public:
        StreamHandle(std::shared_ptr<FakeAudioHost> host, int id)
            : host_(std::move(host)), id_(id) {}
        ~StreamHandle() override {
            // Waiting gives up the lock, so other threads can still use the host. The stream is
            // removed when the gate opens or the limit passes, whichever comes first.
            std::unique_lock lock(host_->mutex_);
            if (host_->switches_.hang_release)
                host_->changed_.wait_for(lock, gate_limit,
                                         [&] { return host_->release_gate_open_; });
            // Until here the stream may still deliver, as a real one does while it closes.
            host_->streams_.remove_if([&](const Stream& s) { return s.id == id_; });
            host_->changed_.notify_all();
        }
        std::expected<void, std::string> play() override {
            std::unique_lock lock(host_->mutex_);
            // The stall comes before the error check, so an error set during the wait is still
            // reported. When the limit passes, play() goes on as if resumed.
            if (host_->switches_.stall_play)
                host_->changed_.wait_for(lock, gate_limit, [&] { return host_->play_gate_open_; });
            if (host_->switches_.play_error)
                return std::unexpected(*host_->switches_.play_error);
            for (auto& s : host_->streams_)
                if (s.id == id_)
                    s.playing = true;
            host_->changed_.notify_all();
            return {};
        }

      private:
        std::shared_ptr<FakeAudioHost> host_;
        int id_;
    };

    class Device : public InputDevice {
      public:
        explicit Device(std::shared_ptr<FakeAudioHost> host) : host_(std::move(host)) {}
        std::expected<InputConfig, std::string> default_input_config() override {
            std::lock_guard lock(host_->mutex_);
            if (host_->switches_.config_error)
                return std::unexpected(*host_->switches_.config_error);
            return host_->switches_.config;
        }
        std::expected<std::unique_ptr<InputStream>, std::string>
        build_input_stream(const InputConfig& config, DataCallback on_data,
                           ErrorCallback on_error) override {
            std::lock_guard lock(host_->mutex_);
            // Recorded ahead of the faults, so requested_configs() includes attempts that failed,
            // while built_streams() counts those that succeeded.
            host_->requested_.push_back(config);
            if (host_->switches_.throw_on_build)
                throw std::runtime_error("the driver crashed");
            if (host_->switches_.build_error)
                return std::unexpected(*host_->switches_.build_error);
            // Ids start at 1 and are not reused, so a handle removes its own entry and no other.
            int id = ++host_->built_;
            host_->streams_.push_back({id, std::move(on_data), std::move(on_error)});
            host_->changed_.notify_all();
            return std::make_unique<StreamHandle>(host_, id);
        }

      private:
        std::shared_ptr<FakeAudioHost> host_;
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    Switches switches_;
    // Oldest first. A list keeps the pointer from playing() valid while other entries come and go.
    std::list<Stream> streams_;
    int built_ = 0;
    std::vector<InputConfig> requested_;
    bool play_gate_open_ = false;
    bool release_gate_open_ = false;
};

} // namespace dorima
