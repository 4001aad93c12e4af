#include "commands/recording_commands.h"

#include "desktop/hotkey.h"

#include <shell/app.h>

#include <iostream>
#include <mutex>

namespace dorima {

namespace {

class RealTickClock : public TickClock {
  public:
    bool sleep(std::chrono::milliseconds period, std::stop_token stop) override {
        return sleep_unless_stopped(period, stop);
    }
};

shell::CommandResult bytes_result(std::expected<Bytes, std::string> bytes) {
    if (!bytes)
        return std::unexpected(bytes.error());
    return Json::binary(std::move(*bytes));
}

void start_ticker(shell::App& app, Core& core, const TickMode& mode) {
    std::shared_ptr<TickClock> clock = core.platform.tick_clock;
    if (!clock)
        clock = real_tick_clock();
    // The core stops and joins its workers before the application and the core go away.
    auto started = core.workers.start([&app, &core, &mode, clock](std::stop_token stop) {
        run_ticker(
            mode, *clock, stop,
            [&core] {
                std::lock_guard lock(core.state.recorder_lock);
                return core.state.recorder.is_recording();
            },
            [&app, &mode] { app.emit(mode.event, nullptr); });
    });
    // The take itself runs; only its pacing is missing.
    if (!started)
        std::cerr << ("[audio] cannot start the ticker: " + started.error() + "\n");
}

} // namespace

std::shared_ptr<TickClock> real_tick_clock() {
    static const auto clock = std::make_shared<RealTickClock>();
    return clock;
}

void run_ticker(const TickMode& mode, TickClock& clock, std::stop_token stop,
                const std::function<bool()>& take_running, const std::function<void()>& tick) {
    while (clock.sleep(mode.period, stop)) {
        if (!take_running())
            break;
        tick();
    }
    clock.ticker_ended();
}

shell::CommandResult start_recording(CommandContext& ctx, const Json& args) {
    const TickMode& mode = args.at("streaming").get<bool>() ? stream_pull_ticks : snapshot_ticks;
    {
        std::lock_guard lock(ctx.core.state.recorder_lock);
        if (auto started = ctx.core.state.recorder.start(ctx.core.platform.audio_host); !started)
            return std::unexpected(started.error());
    }
    start_ticker(ctx.app, ctx.core, mode);
    take_cancel_key(ctx.app, ctx.core);
    return nullptr;
}

shell::CommandResult stop_recording(CommandContext& ctx, const Json&) {
    give_back_cancel_key(ctx.app, ctx.core);
    std::lock_guard lock(ctx.core.state.recorder_lock);
    return bytes_result(ctx.core.state.recorder.stop());
}

shell::CommandResult snapshot_recording(CommandContext& ctx, const Json&) {
    std::lock_guard lock(ctx.core.state.recorder_lock);
    return bytes_result(ctx.core.state.recorder.snapshot_wav());
}

shell::CommandResult snapshot_recent(CommandContext& ctx, const Json& args) {
    const auto seconds = args.at("seconds").get<std::uint32_t>();
    std::lock_guard lock(ctx.core.state.recorder_lock);
    return bytes_result(ctx.core.state.recorder.snapshot_recent_wav(seconds));
}

shell::CommandResult pull_pcm16_chunk(CommandContext& ctx, const Json&) {
    std::lock_guard lock(ctx.core.state.recorder_lock);
    return Json::binary(ctx.core.state.recorder.pull_pcm16_16k_chunk());
}

shell::CommandResult is_recording(CommandContext& ctx, const Json&) {
    std::lock_guard lock(ctx.core.state.recorder_lock);
    return ctx.core.state.recorder.is_recording();
}

} // namespace dorima
