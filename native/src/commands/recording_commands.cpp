/*
 * Runs a take from its start to the queue. Starting opens the recorder, a journal that writes the
 * samples to disk, and a worker that paces the events to the pages; stopping ends the recorder and
 * the journal, and the worker leaves by itself once it sees no take running. The stopped take
 * waits in last_take until it is saved to the queue, discarded, or dropped by the next start. The
 * recorder is shared with the worker, so it and last_take are used under recorder_lock. Takes left
 * by an earlier run are recovered at start-up.
 */
#include "commands/recording_commands.h"

#include "desktop/hotkey.h"
#include "desktop/lifecycle.h"
#include "desktop/perms.h"
#include "records/files.h"
#include "records/settings.h"

#include <shell/app.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <mutex>

namespace dorima {

namespace {

// The clock used when the platform brings none of its own. A false from sleep ends run_ticker.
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

// The worker keeps a reference to mode, so mode must outlive it; a local of the caller would not
// do. The clock is held by a shared pointer of the worker's own.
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
            [&app, &mode] { app.emit(mode.event, nullptr); },
            [&app, &core] {
                float level = 0.0f;
                {
                    // Only the reading is done under the lock; the event goes out after its
                    // release, so sending does not delay a stop or a snapshot.
                    std::lock_guard lock(core.state.recorder_lock);
                    level = core.state.recorder.recent_level(level_window);
                }
                app.emit_to(overlay_label, "audio-level", level_payload(level));
            });
    });
    // The take itself runs; only its pacing is missing.
    if (!started)
        std::cerr << ("[audio] cannot start the ticker: " + started.error() + "\n");
}

// A stopped take nobody staged goes with its files, as its samples go from the buffer.
void drop_last_take(CommandContext& ctx) {
    // The caller must hold recorder_lock. The files are discarded first, because the reset below
    // loses the id that names them.
    LastTake& take = ctx.core.state.last_take;
    if (take.record)
        takes::discard(ctx.app.data_dir(), take.record->id);
    take = LastTake{};
}

// The take just started is written to disk as it grows. Without the disk it still runs, in
// memory only, as a take always did.
void begin_take_on_disk(CommandContext& ctx) {
    // Called under recorder_lock, once the recorder runs. The record and the journal enter
    // last_take only when both exist, so a failure on the way leaves a take in memory only.
    LastTake& take = ctx.core.state.last_take;
    // One reading of the clock serves both the id and the start time, so the two agree.
    const auto now = std::chrono::system_clock::now();
    const std::filesystem::path data_dir = ctx.app.data_dir();
    takes::TakeRecord record{pending::make_id(now), settings::load(data_dir).style,
                             files::millis_since_epoch(now), ctx.core.state.recorder.sample_rate};
    auto paths = takes::begin(data_dir, record);
    if (!paths) {
        std::cerr << ("[audio] the take is not written to disk: " + paths.error() + "\n");
        return;
    }
    auto journal = TakeJournal::start(paths->wav, record.sample_rate, ctx.core.state.recorder.samples);
    if (!journal) {
        // The files just begun are removed, so that recovery at the next start does not find a
        // take that was never written.
        takes::discard(data_dir, record.id);
        std::cerr << ("[audio] the take is not written to disk: " + journal.error() + "\n");
        return;
    }
    take.record = std::move(record);
    take.journal = std::move(*journal);
}

// Waits for the writer to put the rest of the take on disk.
void finish_take_on_disk(LastTake& take) {
    // No journal means the take ran in memory only; pending_save_take then works from the buffer.
    if (!take.journal)
        return;
    // finish comes before stats so that the figures include the last writes, and the journal is
    // released only after both.
    take.whole_on_disk = take.journal->finish();
    const JournalStats stats = take.journal->stats();
    take.journal.reset();
    std::cerr << ("[audio] take on disk: " + std::to_string(stats.bytes) + " bytes in " +
                  std::to_string(stats.writes) + " writes, " + std::to_string(stats.syncs) +
                  " flushes, " +
                  std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(stats.busy).count()) +
                  " µs of writing" + (take.whole_on_disk ? "" : " (not whole)") + "\n");
}

} // namespace

// Made at the first call and then shared by all tickers that need it; the language makes that
// first call safe across threads.
std::shared_ptr<TickClock> real_tick_clock() {
    static const auto clock = std::make_shared<RealTickClock>();
    return clock;
}

Json level_payload(float level) {
    return std::round(std::clamp(level, 0.0f, 1.0f) * 100.0) / 100.0;
}

// Merges two rhythms into one loop. Time here is the sum of the planned sleeps, not a reading of a
// clock, so a test clock can drive it without waiting. The first tick comes after one full period,
// not at once.
void run_ticker(const TickMode& mode, TickClock& clock, std::stop_token stop,
                const std::function<bool()>& take_running, const std::function<void()>& tick,
                const std::function<void()>& level) {
    using std::chrono::milliseconds;
    milliseconds now{0};
    milliseconds next_tick = mode.period;
    // Without a level function the next level lies at the largest time there is, so min never
    // picks it and it is never advanced.
    milliseconds next_level = level ? level_period : milliseconds::max();
    for (;;) {
        // Sleeps to the nearer of the two times. With a tick every 100 ms and a level every 40 ms
        // it would wake at 40, 80, 100 and 120, sleeping 40, 40, 20 and 20.
        const milliseconds due = std::min(next_tick, next_level);
        if (!clock.sleep(due - now, stop))
            break;
        now = due;
        // Asked after the sleep and before the callbacks, so a take that ended meanwhile gets no
        // further event.
        if (!take_running())
            break;
        if (now == next_tick) {
            tick();
            next_tick += mode.period;
        }
        // A separate test, not an else: when both fall due together, as at 200 in that example,
        // the tick goes first and the level follows in the same round.
        if (now == next_level) {
            level();
            next_level += level_period;
        }
    }
    clock.ticker_ended();
}

shell::CommandResult start_recording(CommandContext& ctx, const Json& args) {
    // Binds to one of two existing modes without a copy, as the worker goes on using it after this
    // command returns.
    const TickMode& mode = args.at("streaming").get<bool>() ? stream_pull_ticks : snapshot_ticks;
    {
        // The check and the start share one hold of the lock, so two starts cannot both pass. It
        // is released before the ticker starts, whose worker takes the same lock.
        std::lock_guard lock(ctx.core.state.recorder_lock);
        if (ctx.core.state.recorder.is_recording())
            return std::unexpected(std::string("already recording"));
        // The earlier take goes before the recorder starts, so it is gone even if the start then
        // fails.
        drop_last_take(ctx);
        if (auto started = ctx.core.state.recorder.start(ctx.core.platform.audio_host); !started)
            return std::unexpected(started.error());
        // Must follow the start: the record and the journal take the sample rate and the samples
        // from the running recorder.
        begin_take_on_disk(ctx);
    }
    start_ticker(ctx.app, ctx.core, mode);
    take_cancel_key(ctx.app, ctx.core);
    show_recording_in_tray(ctx.app, true);
    return nullptr;
}

// The cancel key and the tray are put back first and in every case, even when no take is running.
shell::CommandResult stop_recording(CommandContext& ctx, const Json&) {
    give_back_cancel_key(ctx.app, ctx.core);
    show_recording_in_tray(ctx.app, false);
    std::lock_guard lock(ctx.core.state.recorder_lock);
    // Read before stop, which ends the recording. A second stop therefore does not finish or mark
    // a take again.
    const bool was_recording = ctx.core.state.recorder.is_recording();
    auto wav = ctx.core.state.recorder.stop();
    if (was_recording) {
        finish_take_on_disk(ctx.core.state.last_take);
        // Set whether or not stop returned a usable WAV, so the page can still ask to keep the
        // take.
        ctx.core.state.last_take.stopped = true;
    }
    return bytes_result(std::move(wav));
}

shell::CommandResult pending_save_take(CommandContext& ctx, const Json& args) {
    const std::string style = args.at("style").get<std::string>();
    std::lock_guard lock(ctx.core.state.recorder_lock);
    LastTake& take = ctx.core.state.last_take;
    if (!take.stopped || ctx.core.state.recorder.is_recording())
        return std::unexpected(std::string("no finished take to keep"));
    const std::filesystem::path data_dir = ctx.app.data_dir();
    std::expected<std::string, std::string> id;
    // Files known to be complete are staged as they are; otherwise the WAV is built from the
    // buffer and stored under the take's record, or as a new entry if there is none.
    if (take.record && take.whole_on_disk) {
        id = takes::stage(data_dir, *take.record, style);
    } else {
        // The disk failed it during the take: the buffer still has all of it.
        auto wav = ctx.core.state.recorder.snapshot_wav();
        if (!wav)
            return std::unexpected(wav.error());
        id = take.record ? takes::stage_bytes(data_dir, *take.record, style, *wav)
                         : pending::save(data_dir, *wav, style);
    }
    if (!id)
        return std::unexpected(id.error());
    // Forgotten only after success: a failed save can be tried again, and a later start cannot
    // discard the files that now belong to the queue.
    take = LastTake{};
    return *id;
}

// During a recording this leaves the running take alone and still answers null.
shell::CommandResult discard_take(CommandContext& ctx, const Json&) {
    std::lock_guard lock(ctx.core.state.recorder_lock);
    if (!ctx.core.state.recorder.is_recording())
        drop_last_take(ctx);
    return nullptr;
}

std::expected<void, std::string> recover_takes_step(shell::App& app, Core&) {
    // A write cut short by the death leaves its temporary beside the file it would replace.
    const std::filesystem::path data_dir = app.data_dir();
    // With an empty data directory these paths would be relative to the working directory, so the
    // cleaning is skipped. The "" entry stands for the data directory itself. Leftovers go before
    // recovery looks at the takes.
    if (!data_dir.empty())
        for (const char* dir : {"", "pending", "takes"})
            files::remove_torn_replacements(data_dir / dir);
    const takes::Recovery recovery = takes::recover(data_dir);
    if (!recovery.staged.empty())
        std::cerr << ("[takes] " + std::to_string(recovery.staged.size()) +
                      " take(s) left by an unexpected exit are back in the queue\n");
    // A take that cannot be recovered is only logged; the step still succeeds and start-up goes
    // on.
    for (const std::string& name : recovery.set_aside)
        std::cerr << ("[takes] set aside, cannot be recovered: " + name + "\n");
    return {};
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

// The recorder returns plain bytes here, with no error to pass on, so bytes_result is not needed.
shell::CommandResult pull_pcm16_chunk(CommandContext& ctx, const Json&) {
    std::lock_guard lock(ctx.core.state.recorder_lock);
    return Json::binary(ctx.core.state.recorder.pull_pcm16_16k_chunk());
}

shell::CommandResult is_recording(CommandContext& ctx, const Json&) {
    std::lock_guard lock(ctx.core.state.recorder_lock);
    return ctx.core.state.recorder.is_recording();
}

} // namespace dorima
