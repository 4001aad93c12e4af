#pragma once
// The queue of recordings not yet delivered: per recording a WAV file and a JSON metadata
// file named by its identifier, in the "pending" directory of the data directory. The core
// only keeps them; sending, retrying and expiring are the main window's business.
// Main thread only; each item's files are written only by calls that name its identifier.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace dorima::pending {

struct PendingMeta {
    std::string id;
    std::string style;
    std::int64_t created_at = 0; // ms since 1970-01-01 UTC
    std::uint32_t retry_count = 0;
    std::optional<std::int64_t> last_tried_at; // ms since 1970-01-01 UTC
    std::optional<std::string> last_error;     // at most 120 Unicode scalar values
    std::uint64_t wav_bytes = 0;
    // The text already obtained for this recording and not yet delivered: sending it again
    // would pay for a second transcription.
    std::optional<std::string> text;

    bool operator==(const PendingMeta&) const = default;
};

// Longest failure text kept by bump_retry, in Unicode scalar values.
inline constexpr std::size_t max_error_length = 120;

// Longest text set_text keeps, in bytes. Even written with every byte escaped (six bytes
// each) it leaves the metadata file well inside json_record::max_record_bytes.
inline constexpr std::size_t max_text_bytes = 100'000;

// A metadata file's text as a record; the error is the reader's message with line and column.
std::expected<PendingMeta, std::string> parse_meta(std::string_view text);
// The exact bytes of a metadata file; the error is the writer's description.
std::expected<std::string, std::string> serialize_meta(const PendingMeta& meta);
// The record as the window receives it.
nlohmann::json to_json(const PendingMeta& meta);

// An identifier made from one reading of the wall clock: milliseconds since 1970, "-", the
// nanoseconds within the second as nine digits. Before 1970: "0-000000000".
std::string make_id(std::chrono::system_clock::time_point now);

// Identifiers only ever name files inside the directory: "/", NUL, "", "." and ".." are
// refused before anything on disk is touched.
std::expected<void, std::string> check_id(std::string_view id);

// "pending" inside the data directory, created if needed. Errors:
// "app_data_dir unavailable: …", "create pending dir: …".
std::expected<std::filesystem::path, std::string>
pending_dir(const std::filesystem::path& data_dir);

// The new identifier. Errors: those of pending_dir, "write wav: …", the writer's
// description, "write meta: …" (the WAV file then stays).
std::expected<std::string, std::string> save(const std::filesystem::path& data_dir,
                                             std::span<const std::uint8_t> wav,
                                             std::string_view style);

// Puts a recording into the queue under `meta.id`: the WAV file at `wav` is moved in (it must
// be on the same file system; a file already in place is fine), then the metadata written.
// `wav_bytes` is taken from the file. Errors: a refused identifier, pending_dir's,
// "move wav: …", the writer's description, "write meta: …".
std::expected<void, std::string> add_file(const std::filesystem::path& data_dir, PendingMeta meta,
                                          const std::filesystem::path& wav);

// The same with the WAV's bytes, written into the queue. Errors as save's.
std::expected<void, std::string> add_bytes(const std::filesystem::path& data_dir, PendingMeta meta,
                                           std::span<const std::uint8_t> wav);

// Every valid record, oldest first (stable for equal times), `wav_bytes` taken from the WAV
// file on disk. Bad files are left out silently. Fails only as pending_dir does.
std::expected<std::vector<PendingMeta>, std::string> list(const std::filesystem::path& data_dir);

// Errors: a refused identifier, those of pending_dir, "load wav <id>: …".
std::expected<std::vector<std::uint8_t>, std::string>
load_wav(const std::filesystem::path& data_dir, std::string_view id);

// Deletes both files; missing files are fine. Errors: a refused identifier, pending_dir's.
std::expected<void, std::string> discard(const std::filesystem::path& data_dir,
                                         std::string_view id);

// Counts one more failed attempt (saturating), stamps the time and keeps the first 120
// characters of the failure text. Errors: a refused identifier, pending_dir's,
// "read meta: …", the reader's message, the writer's description, "write meta: …".
std::expected<void, std::string> bump_retry(const std::filesystem::path& data_dir,
                                            std::string_view id, std::string_view error);

// Stores the text obtained for the recording in its metadata. Errors: a refused identifier,
// "pending: text too long", pending_dir's, "read meta: …", the reader's message, the writer's
// description, "write meta: …".
std::expected<void, std::string> set_text(const std::filesystem::path& data_dir,
                                          std::string_view id, std::string_view text);

} // namespace dorima::pending
