#pragma once
// Small file helpers for the state the core keeps on disk. Errors are the operating
// system's own descriptions. Called on the main thread; they block only on the disk.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace dorima::files {

// The whole file as bytes.
std::expected<std::string, std::string> read_bytes(const std::filesystem::path& path);

// The whole file as UTF-8 text; bytes that are not UTF-8 are an error.
std::expected<std::string, std::string> read_text(const std::filesystem::path& path);

// Creates the directory and any missing ancestors, each new one readable by its owner only.
// An existing directory is left as it is.
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir);

// Replaces the file with `bytes` so that a reader sees either the old or the new contents,
// never a part: a temporary file (mode 0600) in the same directory is written, flushed to
// disk and renamed over the target. A failed write leaves the old file and no temporary.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes);

// Removes the temporaries of replace_file calls that a dead process left in `dir` (never one of
// a write under way: called at start, before anything writes). Answers how many went.
std::size_t remove_torn_replacements(const std::filesystem::path& dir);

// A time as the stored records keep it: milliseconds since 1970-01-01 UTC, 0 before then.
std::int64_t millis_since_epoch(std::chrono::system_clock::time_point time);

// The path in double quotes, with quotes and backslashes escaped by a backslash.
std::string quoted(const std::filesystem::path& path);

} // namespace dorima::files
