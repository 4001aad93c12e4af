#pragma once
// The local history of recent texts: every text obtained from the service, whether it was
// pasted, left on the clipboard or delivered nowhere, in "history.json" inside the data
// directory, newest first. It never leaves the machine. No copy is kept in memory: every call
// reads the file afresh. Main thread only, so no two read–change–write sequences overlap.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace dorima::history {

enum class Delivery { Pasted, Clipboard, None };

struct Entry {
    std::int64_t at = 0; // ms since 1970-01-01 UTC
    std::string style;   // a style key, or "" when none was known
    Delivery delivery = Delivery::None;
    std::string text;

    bool operator==(const Entry&) const = default;
};

inline constexpr std::size_t max_entries = 50;
inline constexpr std::size_t max_text_bytes = 100'000;
// The reader's limit; the writer drops the oldest entries rather than write past it.
inline constexpr std::size_t max_file_bytes = 8 << 20;

// "pasted", "clipboard", "none".
std::string_view delivery_name(Delivery delivery);
std::optional<Delivery> delivery_from_name(std::string_view name);

// "history.json" inside the data directory.
std::filesystem::path history_path(const std::filesystem::path& data_dir);

// The file's text as entries, in one pass that refuses nesting deeper than a few levels. Keys
// other than the four are ignored; an entry of any other shape refuses the whole text. The
// error never quotes the file.
std::expected<std::vector<Entry>, std::string> parse(std::string_view text);
// The exact bytes of the file: a JSON array with two-space indent and no final line break.
// Fails only on text that is not UTF-8.
std::expected<std::string, std::string> serialize(const std::vector<Entry>& entries);
// An entry as the window receives it: the file's form.
nlohmann::json to_json(const Entry& entry);

// Never fails: a missing file is an empty history; a file that cannot be read, is larger than
// max_file_bytes or does not parse is renamed to "history.json.corrupt-<ms>" beside it (kept,
// never read again), with one log line, and the history is empty.
std::vector<Entry> load(const std::filesystem::path& data_dir);

// Puts the text first, stamped with the current time. An entry with the same text that was
// delivered nowhere is dropped, so a kept text delivered later shows once; the newest
// max_entries stay. Errors: "history: unknown delivery", "history: text too long",
// "write history: …".
std::expected<void, std::string> add(const std::filesystem::path& data_dir, std::string_view text,
                                     std::string_view style, std::string_view delivery);

// Deletes the file; a missing one is fine. Error: "clear history: …".
std::expected<void, std::string> clear(const std::filesystem::path& data_dir);

} // namespace dorima::history
