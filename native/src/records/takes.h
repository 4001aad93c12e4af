#pragma once
// Takes on disk: while a take is recorded, and until it is staged in the queue of unsent
// recordings or dropped, the "takes" directory of the data directory holds its WAV (written
// as it grows) and a small record of it (`<id>.json`: its identifier, style, start time and
// sample rate). A take found there at start belonged to a process that died: it is repaired
// and moved into the queue, where the retry loop sends it like any other.
// Main thread only.
#include "records/pending.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dorima::takes {

struct TakeRecord {
    std::string id;
    std::string style;
    std::int64_t created_at = 0; // ms since 1970-01-01 UTC: when the take began
    std::uint32_t sample_rate = 0;

    bool operator==(const TakeRecord&) const = default;
};

// The failure text a recovered recording carries in the queue.
inline constexpr std::string_view recovered_error =
    "Запись восстановлена после неожиданного завершения программы";

// Sample rates a record may name; anything else is not one of ours.
inline constexpr std::uint32_t min_sample_rate = 1000;
inline constexpr std::uint32_t max_sample_rate = 768000;

std::expected<TakeRecord, std::string> parse_record(std::string_view text);
std::expected<std::string, std::string> serialize_record(const TakeRecord& record);

struct TakePaths {
    std::filesystem::path wav;
    std::filesystem::path record;
};

// "takes" inside the data directory, created if needed. Errors: "app_data_dir unavailable: …",
// "create takes dir: …".
std::expected<std::filesystem::path, std::string>
takes_dir(const std::filesystem::path& data_dir);

// Writes the record of a take that begins; its WAV, at the returned path, is the writer's.
std::expected<TakePaths, std::string> begin(const std::filesystem::path& data_dir,
                                            const TakeRecord& record);

// Moves a finished take's WAV into the queue under the take's identifier, with `style`, and
// removes its record. Returns the queue identifier.
std::expected<std::string, std::string>
stage(const std::filesystem::path& data_dir, const TakeRecord& record, std::string_view style);

// The same for a take whose WAV on disk is not whole: `wav` (the take from memory) is written
// into the queue instead, and the take's files are removed.
std::expected<std::string, std::string> stage_bytes(const std::filesystem::path& data_dir,
                                                    const TakeRecord& record,
                                                    std::string_view style,
                                                    std::span<const std::uint8_t> wav);

// Removes a take's files; missing files are fine.
void discard(const std::filesystem::path& data_dir, std::string_view id);

// The samples a WAV file of `file_size` bytes holds whole, as a data length in bytes: what
// follows the 44-byte header, a torn last sample cut off, at most what the header can state.
// Nullopt when not even the header is there.
std::optional<std::uint32_t> recoverable_data_bytes(std::uint64_t file_size);

struct Recovery {
    std::vector<std::string> staged;    // queue identifiers
    std::vector<std::string> set_aside; // file names moved to takes/set-aside
    std::vector<std::string> skipped;   // takes still being written by a live process
};

// Recovers every take left in the takes directory: repairs each WAV's header from the data
// on disk and the take's record, moves it into the queue with `recovered_error`, removes the
// record. A take that cannot be recovered (unreadable record, no samples, missing WAV) is
// moved to "takes/set-aside", which is never read again. Never fails: a start must not.
Recovery recover(const std::filesystem::path& data_dir);

} // namespace dorima::takes
