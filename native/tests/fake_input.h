#pragma once
// A clipboard and synthetic keys without a display: a manual clock, a log of every call in
// order, and switches for the faults a real desktop cannot produce on demand.
#include "desktop/inject.h"

#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace dorima::testing {

struct InputLog {
    std::vector<std::string> calls;
    std::chrono::steady_clock::time_point start{};
    std::chrono::steady_clock::time_point now{};
    std::optional<std::chrono::milliseconds> keys_at; // when the key-down was posted
    long elapsed_ms() const { return std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count(); }
};

class FakeClipboard : public Clipboard {
public:
    explicit FakeClipboard(InputLog& log) : log_(log) {}

    std::optional<std::string> open_error, set_error;
    // Reads before the clipboard gives back what was set; nullopt: never (another client
    // keeps overwriting it).
    std::optional<int> reads_until_equal = 0;
    std::string contents;

    std::expected<void, std::string> open() override {
        log_.calls.push_back("open");
        if (open_error) return std::unexpected(*open_error);
        return {};
    }
    std::expected<void, std::string> set_text(std::string_view text) override {
        log_.calls.push_back("set " + std::string(text));
        if (set_error) return std::unexpected(*set_error);
        contents = text;
        reads_ = 0;
        return {};
    }
    std::expected<std::string, std::string> read_text(std::chrono::steady_clock::time_point) override {
        log_.calls.push_back("read");
        if (!reads_until_equal || reads_++ < *reads_until_equal) return std::string("чужой текст");
        return contents;
    }
    std::chrono::steady_clock::time_point now() override { return log_.now; }
    void pause(std::chrono::milliseconds duration) override {
        log_.calls.push_back("pause " + std::to_string(duration.count()));
        log_.now += duration;
    }

    // What the clipboard held before a paste; what was put back after it, if anything.
    ClipboardContents earlier;
    std::optional<ClipboardContents> restored;
    std::string primary;
    // Whether reads can be seen; the watch's answer waits until the test gives it.
    bool can_watch = true;
    bool ours = true;
    std::function<void(TargetRead)> watch;
    int snapshots = 0;

    ClipboardContents snapshot(std::chrono::steady_clock::time_point) override {
        ++snapshots;
        return earlier;
    }
    std::expected<void, std::string> set_contents(const ClipboardContents& contents) override {
        restored = contents;
        return {};
    }
    void set_primary_text(std::string_view text) override { primary = text; }
    bool watch_target_read(std::chrono::milliseconds, std::chrono::milliseconds,
                           std::function<void(TargetRead)> done) override {
        if (!can_watch) return false;
        watch = std::move(done);
        return true;
    }
    bool holds_ours() override { return ours; }
    void answer_watch(TargetRead read) {
        auto done = std::exchange(watch, nullptr);
        if (done) done(read);
    }

private:
    InputLog& log_;
    int reads_ = 0;
};

class FakeKeys : public SyntheticKeys {
public:
    explicit FakeKeys(InputLog& log) : log_(log) {}

    bool trusted = true;
    std::optional<std::string> source_error;
    bool down_fails = false, up_fails = false;

    bool available() override { return trusted; }
    std::expected<void, std::string> open_event_source() override {
        log_.calls.push_back("source");
        if (source_error) return std::unexpected(*source_error);
        return {};
    }
    bool paste_down(PasteChord chord = PasteChord::CtrlV) override {
        if (down_fails) return false;
        log_.calls.push_back(chord == PasteChord::CtrlV ? "down" : "down " + std::string(chord == PasteChord::CtrlShiftV ? "ctrl+shift+v" : "shift+insert"));
        log_.keys_at = std::chrono::duration_cast<std::chrono::milliseconds>(log_.now - log_.start);
        return true;
    }
    bool paste_up(PasteChord = PasteChord::CtrlV) override {
        if (up_fails) return false;
        log_.calls.push_back("up");
        return true;
    }

private:
    InputLog& log_;
};

} // namespace dorima::testing
