/*
 * Keeps audio items on disk until they are discarded, each as a WAV and a JSON record of the same
 * name in the "pending" directory. Adding puts the WAV in place first and the record second, and
 * list() goes by the records, so an item shows up only once both are there. Later changes read the
 * whole record, edit it and replace the file. Ids become file names, so the functions that take
 * one from a caller check it before building a path. Nothing is cached, and edits of the same item
 * must not overlap, or the later write undoes the earlier one.
 */
#include "records/pending.h"

#include "records/files.h"
#include "records/json_record.h"
#include "records/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unistd.h>

namespace dorima::pending {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// An unset value is written as null, so the key is present in the file either way.
template <class T> nlohmann::ordered_json optional_value(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Appends the extension instead of replacing one, because an id may contain dots: "a.b" gives
// "a.b.wav", where replace_extension() would give "a.wav". The id must have passed check_id().
fs::path item_file(const fs::path& dir, std::string_view id, std::string_view extension) {
    return dir / (std::string(id) + std::string(extension));
}

} // namespace

// Stops at the first field that is missing or wrong, so a record is taken whole or not at all. The
// id is taken as it stands, without check_id().
std::expected<PendingMeta, std::string> parse_meta(std::string_view text) {
    auto object = json_record::read_object(text);
    if (!object)
        return std::unexpected(object.error());
    PendingMeta meta;
    auto id = object->string("id");
    if (!id)
        return std::unexpected(id.error());
    meta.id = *id;
    auto style = object->string("style");
    if (!style)
        return std::unexpected(style.error());
    meta.style = *style;
    auto created_at = object->int64("created_at");
    if (!created_at)
        return std::unexpected(created_at.error());
    meta.created_at = *created_at;
    auto retry_count = object->uint64("retry_count", std::numeric_limits<std::uint32_t>::max());
    if (!retry_count)
        return std::unexpected(retry_count.error());
    // The cast loses nothing: uint64() has already refused anything above 4294967295.
    meta.retry_count = static_cast<std::uint32_t>(*retry_count);
    auto last_tried_at = object->optional_int64("last_tried_at");
    if (!last_tried_at)
        return std::unexpected(last_tried_at.error());
    meta.last_tried_at = *last_tried_at;
    auto last_error = object->optional_string("last_error");
    if (!last_error)
        return std::unexpected(last_error.error());
    meta.last_error = *last_error;
    // The key may be missing, but if present it must be a number; an explicit null is refused.
    if (object->find("wav_bytes")) {
        auto wav_bytes = object->uint64("wav_bytes", std::numeric_limits<std::uint64_t>::max());
        if (!wav_bytes)
            return std::unexpected(wav_bytes.error());
        meta.wav_bytes = *wav_bytes;
    }
    // Files written before texts were kept have no such key.
    auto kept_text = object->optional_string("text");
    // A missing key and null both leave the text unset; any other type refuses the record.
    if (!kept_text)
        return std::unexpected(kept_text.error());
    meta.text = *kept_text;
    return meta;
}

// ordered_json keeps the order of insertion, so the order of these lines is the order in the file.
std::expected<std::string, std::string> serialize_meta(const PendingMeta& meta) {
    nlohmann::ordered_json object;
    object["id"] = meta.id;
    object["style"] = meta.style;
    object["created_at"] = meta.created_at;
    object["retry_count"] = meta.retry_count;
    object["last_tried_at"] = optional_value(meta.last_tried_at);
    object["last_error"] = optional_value(meta.last_error);
    object["wav_bytes"] = meta.wav_bytes;
    object["text"] = optional_value(meta.text);
    return json_record::write_object(object);
}

// Same keys and null rule as the file, but as a JSON value; the library turns a list of pairs that
// start with strings into an object.
nlohmann::json to_json(const PendingMeta& meta) {
    return {{"id", meta.id},
            {"style", meta.style},
            {"created_at", meta.created_at},
            {"retry_count", meta.retry_count},
            {"last_tried_at", meta.last_tried_at ? nlohmann::json(*meta.last_tried_at) : nullptr},
            {"last_error", meta.last_error ? nlohmann::json(*meta.last_error) : nullptr},
            {"wav_bytes", meta.wav_bytes},
            {"text", meta.text ? nlohmann::json(*meta.text) : nullptr}};
}

// Milliseconds since the epoch, a dash, then the nanoseconds within the second. At
// 1700000000123456789 ns the second part is "123456789"; 5 ms into a second it is "005000000",
// padded so that its width stays the same.
std::string make_id(Clock::time_point now) {
    auto since = now.time_since_epoch();
    // Before 1970 the remainder would be negative and bring a minus sign into the name, so a fixed
    // id is used.
    if (since.count() < 0)
        return "0-000000000";
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    char nine[16];
    std::snprintf(nine, sizeof nine, "%09lld", static_cast<long long>(nanos % 1'000'000'000));
    return std::to_string(files::millis_since_epoch(now)) + "-" + nine;
}

// An id with "/" could lead out of the pending directory, and a NUL would cut the path short in
// the system calls. Dots within a longer name are allowed.
std::expected<void, std::string> check_id(std::string_view id) {
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
        id.find('\0') != std::string_view::npos)
        return std::unexpected(std::string(
            "invalid pending id: it must be a plain file name (no \"/\", NUL, \".\" or \"..\")"));
    return {};
}

std::expected<fs::path, std::string> pending_dir(const fs::path& data_dir) {
    // With an empty path, "pending" would be created relative to the working directory.
    if (data_dir.empty())
        return std::unexpected(
            std::string("app_data_dir unavailable: no per-user data directory is known"));
    fs::path dir = data_dir / "pending";
    // Runs on every call, so even listing or discarding creates the directory if it is missing.
    if (auto made = files::create_private_dirs(dir); !made)
        return std::unexpected("create pending dir: " + made.error());
    return dir;
}

namespace {

// Builds the path from meta.id, which the caller must have checked. The text is made before the
// file is touched, so a record that is not UTF-8 leaves an existing file as it was.
std::expected<void, std::string> write_meta(const fs::path& dir, const PendingMeta& meta) {
    auto text = serialize_meta(meta);
    if (!text)
        return std::unexpected(text.error());
    if (auto written = files::replace_file(item_file(dir, meta.id, ".json"), *text); !written)
        return std::unexpected("write meta: " + written.error());
    return {};
}

} // namespace

// `meta` is taken by value because wav_bytes is set here from the data; whatever the caller put
// there is ignored.
std::expected<void, std::string> add_bytes(const fs::path& data_dir, PendingMeta meta,
                                           std::span<const std::uint8_t> wav) {
    if (auto valid = check_id(meta.id); !valid)
        return std::unexpected(valid.error());
    auto dir = pending_dir(data_dir);
    if (!dir)
        return std::unexpected(dir.error());
    std::string_view bytes(reinterpret_cast<const char*>(wav.data()), wav.size());
    if (auto written = files::replace_file(item_file(*dir, meta.id, ".wav"), bytes); !written)
        return std::unexpected("write wav: " + written.error());
    meta.wav_bytes = wav.size();
    return write_meta(*dir, meta);
}

// Takes the WAV over by moving it: after the rename it is gone from its old path, even if writing
// the record then fails. rename() works only within one file system; when it fails, the source
// stays where it was.
std::expected<void, std::string> add_file(const fs::path& data_dir, PendingMeta meta,
                                          const fs::path& wav) {
    if (auto valid = check_id(meta.id); !valid)
        return std::unexpected(valid.error());
    auto dir = pending_dir(data_dir);
    if (!dir)
        return std::unexpected(dir.error());
    const fs::path target = item_file(*dir, meta.id, ".wav");
    if (::rename(wav.c_str(), target.c_str()) != 0)
        return std::unexpected("move wav: " + std::string(std::strerror(errno)));
    std::error_code error;
    meta.wav_bytes = fs::file_size(target, error);
    // On failure file_size() returns the largest possible number, so it is replaced by 0. The item
    // is still recorded, and list() measures the file again.
    if (error)
        meta.wav_bytes = 0;
    return write_meta(*dir, meta);
}

std::expected<std::string, std::string>
save(const fs::path& data_dir, std::span<const std::uint8_t> wav, std::string_view style) {
    PendingMeta meta;
    meta.id = make_id(Clock::now());
    meta.style = std::string(style);
    // A second reading of the clock, so created_at can be slightly later than the time in the id.
    meta.created_at = files::millis_since_epoch(Clock::now());
    if (auto added = add_bytes(data_dir, meta, wav); !added)
        return std::unexpected(added.error());
    return meta.id;
}

// Returns the oldest first. One bad item does not hide the others: a record that cannot be read or
// parsed is skipped without an error, and a directory that cannot be opened gives an empty list.
std::expected<std::vector<PendingMeta>, std::string> list(const fs::path& data_dir) {
    auto dir = pending_dir(data_dir);
    if (!dir)
        return std::unexpected(dir.error());
    std::vector<PendingMeta> records;
    std::error_code error;
    fs::directory_iterator entries(*dir, error);
    if (error)
        return records;
    for (fs::directory_iterator end; entries != end; entries.increment(error)) {
        if (error)
            break;
        const fs::path& path = entries->path();
        if (path.extension() != ".json")
            continue;
        auto text = files::read_text(path);
        if (!text)
            continue;
        auto meta = parse_meta(*text);
        if (!meta)
            continue;
        // The WAV beside this file decides the size, whatever the record's `id` says.
        std::error_code size_error;
        auto size = fs::file_size(fs::path(path).replace_extension(".wav"), size_error);
        // An item whose WAV is missing is still listed, with size 0.
        meta->wav_bytes = size_error ? 0 : size;
        records.push_back(std::move(*meta));
    }
    // Items with equal times stay in the order the directory gave them, which the file system
    // decides.
    std::ranges::stable_sort(records, {}, &PendingMeta::created_at);
    return records;
}

std::expected<std::vector<std::uint8_t>, std::string> load_wav(const fs::path& data_dir,
                                                               std::string_view id) {
    if (auto valid = check_id(id); !valid)
        return std::unexpected(valid.error());
    auto dir = pending_dir(data_dir);
    if (!dir)
        return std::unexpected(dir.error());
    auto bytes = files::read_bytes(item_file(*dir, id, ".wav"));
    if (!bytes)
        return std::unexpected("load wav " + std::string(id) + ": " + bytes.error());
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// The results of unlink() are not looked at, so discarding an item that is already gone succeeds.
// The WAV goes first: if only that happens, the record is still listed and the item can be
// discarded again.
std::expected<void, std::string> discard(const fs::path& data_dir, std::string_view id) {
    if (auto valid = check_id(id); !valid)
        return std::unexpected(valid.error());
    auto dir = pending_dir(data_dir);
    if (!dir)
        return std::unexpected(dir.error());
    ::unlink(item_file(*dir, id, ".wav").c_str());
    ::unlink(item_file(*dir, id, ".json").c_str());
    return {};
}

namespace {

// Reads one item's metadata, lets `change` edit it and writes it back in place.
template <class Change>
std::expected<void, std::string> update_meta(const fs::path& data_dir, std::string_view id,
                                             Change change) {
    if (auto valid = check_id(id); !valid)
        return std::unexpected(valid.error());
    auto dir = pending_dir(data_dir);
    if (!dir)
        return std::unexpected(dir.error());
    fs::path path = item_file(*dir, id, ".json");
    auto text = files::read_text(path);
    // A missing record is an error, so an edit does not bring a discarded item back.
    if (!text)
        return std::unexpected("read meta: " + text.error());
    auto meta = parse_meta(*text);
    if (!meta)
        return std::unexpected(meta.error());
    change(*meta);
    auto updated = serialize_meta(*meta);
    if (!updated)
        return std::unexpected(updated.error());
    // Writes to the path made from the requested id, whatever id the record itself holds.
    if (auto written = files::replace_file(path, *updated); !written)
        return std::unexpected("write meta: " + written.error());
    return {};
}

} // namespace

std::expected<void, std::string> bump_retry(const fs::path& data_dir, std::string_view id,
                                            std::string_view error) {
    return update_meta(data_dir, id, [&](PendingMeta& meta) {
        // Stays at 4294967295 instead of wrapping round to 0.
        if (meta.retry_count < std::numeric_limits<std::uint32_t>::max())
            ++meta.retry_count;
        meta.last_tried_at = files::millis_since_epoch(Clock::now());
        // The length is counted in Unicode scalars, not bytes: a cut inside a multi-byte character
        // would make the record impossible to serialize.
        meta.last_error = std::string(utf8::first_scalars(error, max_error_length));
    });
}

std::expected<void, std::string> set_text(const fs::path& data_dir, std::string_view id,
                                          std::string_view text) {
    // Checked here as well as in update_meta(), so that a bad id is reported ahead of a text that
    // is too long.
    if (auto valid = check_id(id); !valid)
        return std::unexpected(valid.error());
    // The limit counts bytes, so text outside ASCII reaches it with fewer characters; exactly
    // max_text_bytes is accepted.
    if (text.size() > max_text_bytes)
        return std::unexpected(std::string("pending: text too long"));
    // Replaces any earlier text. An empty one is stored as "", which stays distinct from null,
    // meaning no text was kept.
    return update_meta(data_dir, id, [&](PendingMeta& meta) { meta.text = std::string(text); });
}

} // namespace dorima::pending
