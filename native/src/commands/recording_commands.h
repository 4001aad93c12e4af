#pragma once
// The recording commands and the tick events that pace their readers.
//
// Each command holds the recorder lock for its whole run. A successful start_recording also
// starts a ticker thread: "snapshot-tick" every second for a take started with streaming
// false, "stream-pull-tick" every 100 ms for streaming true, until its first wake-up with no
// take running. A ticker does not know which take started it, so a stop followed quickly by a
// start leaves the old ticker running beside the new one.
//
// The same ticker sends the overlay window the input level ("audio-level", 0..1, see
// input_level) every level_period, from the last level_window of the take: only while a take
// runs, nothing at rest.
#include "commands/commands.h"
#include "runtime/tick_clock.h"

#include <chrono>
#include <functional>

namespace dorima {

shell::CommandResult start_recording(CommandContext& ctx, const Json& args);
shell::CommandResult stop_recording(CommandContext& ctx, const Json& args);
shell::CommandResult snapshot_recording(CommandContext& ctx, const Json& args);
shell::CommandResult snapshot_recent(CommandContext& ctx, const Json& args);
shell::CommandResult pull_pcm16_chunk(CommandContext& ctx, const Json& args);
shell::CommandResult is_recording(CommandContext& ctx, const Json& args);

// The last take is written to disk while it runs (see audio/take_journal.h) and stays there
// after stop_recording until one of these: pending_save_take moves it into the queue of
// unsent recordings (from memory when the disk failed it) and answers its identifier;
// discard_take drops it. The next start drops a take left unstaged.
shell::CommandResult pending_save_take(CommandContext& ctx, const Json& args);
shell::CommandResult discard_take(CommandContext& ctx, const Json& args);

// At start: takes left on disk by a process that died go into the queue.
std::expected<void, std::string> recover_takes_step(shell::App& app, Core& core);

struct TickMode {
    const char* event;
    std::chrono::milliseconds period;
};
inline constexpr TickMode snapshot_ticks{"snapshot-tick", std::chrono::milliseconds(1000)};
inline constexpr TickMode stream_pull_ticks{"stream-pull-tick", std::chrono::milliseconds(100)};
// About 14 levels a second, each over the samples since the one before.
inline constexpr std::chrono::milliseconds level_period{70};
inline constexpr std::chrono::milliseconds level_window{70};

// The "audio-level" payload: the level rounded to hundredths, all the bars can show.
Json level_payload(float level);

// One ticker's life: sleep until the next tick or level is due, look whether a take runs,
// tick or read the level, again; it ends at the first wake-up with no take, when the clock
// says so, or when a stop is requested. Ticks and levels each keep their own fixed pace from
// the ticker's start; without `level` there are only ticks.
void run_ticker(const TickMode& mode, TickClock& clock, std::stop_token stop,
                const std::function<bool()>& take_running, const std::function<void()>& tick,
                const std::function<void()>& level = {});

} // namespace dorima
