/*
 * Stores a list of entries, newest first, as one JSON array in history.json. add and load both go
 * through read_or_set_aside, which has parse drive the Reader over the text and renames a file it
 * cannot use, so that work goes on with an empty list. add then puts the new entry in front, trims
 * to the limits and rewrites the whole file through files::replace_file. The list is not held in
 * memory between calls and the file is not locked, so calls to add must not overlap.
 */
#include "records/history.h"

#include "records/files.h"
#include "records/json_record.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <limits>
#include <unistd.h>

namespace dorima::history {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The array, an entry, and whatever an unknown key holds down to this depth.
constexpr int max_depth = 6;

// The newline is joined to the text first, so both go out in one insertion and output from another
// thread is less likely to split the line.
void log_line(const std::string& line) {
    std::cerr << line + "\n" << std::flush;
}

// Builds the entries straight from the parser's events: no document tree, no recursion, and
// the first event that breaks the shape stops the reading.
class Reader : public nlohmann::json_sax<Json> {
  public:
    bool null() override { return scalar(Kind::Other); }
    bool boolean(bool) override { return scalar(Kind::Other); }
    bool number_integer(number_integer_t v) override {
        integer_ = v;
        return scalar(Kind::Integer);
    }
    // The parser reports integers without a minus sign here and negative ones to number_integer. A
    // value above the signed range, such as 9223372036854775808, becomes Other, so it fails as
    // `at` but passes under an unknown key.
    bool number_unsigned(number_unsigned_t v) override {
        if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
            return scalar(Kind::Other);
        integer_ = static_cast<std::int64_t>(v);
        return scalar(Kind::Integer);
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other); }
    bool string(string_t& v) override {
        // Only strings directly inside an entry can be field values; deeper ones belong to an
        // unknown key and are dropped.
        if (depth_ == 2)
            string_ = std::move(v);
        return scalar(Kind::String);
    }
    bool binary(binary_t&) override { return scalar(Kind::Other); }

    bool start_array(std::size_t) override {
        if (depth_ == 0)
            return open();
        return nested();
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool start_object(std::size_t) override {
        if (depth_ == 0)
            return fail("expected a JSON array");
        if (depth_ == 1) {
            // Both are reset for each entry, since entry_ was moved from when the previous one
            // closed and seen_ still holds its bits.
            entry_ = {};
            seen_ = 0;
            return open();
        }
        return nested();
    }
    bool end_object() override {
        // Depth 1 after the decrement means an entry has just closed, and not an object nested in
        // it. All four field bits must be set by then.
        if (--depth_ == 1) {
            for (auto [field, name] :
                 {std::pair{FieldAt, "at"}, std::pair{FieldStyle, "style"},
                  std::pair{FieldDelivery, "delivery"}, std::pair{FieldText, "text"}})
                if (!(seen_ & field))
                    return fail(where() + "missing `" + name + "`");
            entries_.push_back(std::move(entry_));
        }
        return true;
    }
    bool key(string_t& key) override {
        // Keys of nested objects are ignored, so field_ keeps naming the entry's own key until the
        // next one at depth 2.
        if (depth_ != 2)
            return true;
        field_ = key == "at"         ? FieldAt
                 : key == "style"    ? FieldStyle
                 : key == "delivery" ? FieldDelivery
                 : key == "text"     ? FieldText
                                     : FieldOther;
        // FieldOther is 0, so a repeated unknown key passes and leaves no bit in seen_.
        if (field_ && (seen_ & field_))
            return fail(where() + "duplicate `" + key + "`");
        seen_ |= field_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        // A message already recorded by fail is more exact and is kept.
        if (error_.empty())
            error_ = json_record::reader_message(e.what());
        return false;
    }

    std::vector<Entry> entries_;
    std::string error_;

  private:
    enum class Kind { Integer, String, Other };
    enum : unsigned {
        // One bit per known field, so seen_ can collect them: an entry with `at` and `text` only
        // has 1 + 8 = 9 and is reported as missing `style`.
        FieldOther = 0,
        FieldAt = 1,
        FieldStyle = 2,
        FieldDelivery = 4,
        FieldText = 8
    };

    // Counts from 1: with two finished entries, the one being read is "entry 3".
    std::string where() const { return "entry " + std::to_string(entries_.size() + 1) + ": "; }
    // The false goes back through the callback to the parser, which stops at once.
    bool fail(std::string error) {
        error_ = std::move(error);
        return false;
    }
    bool open() {
        // The array is level 1 and an entry level 2, so an unknown key may hold four levels more;
        // a fifth would make depth_ 7 and fail.
        if (++depth_ > max_depth)
            return fail("nested deeper than " + std::to_string(max_depth) + " levels");
        return true;
    }
    // An array or object inside an entry: fine under an unknown key, wrong anywhere else.
    bool nested() {
        if (depth_ == 1)
            return fail(where() + "expected an object");
        if (depth_ == 2 && field_)
            return fail(where() + "wrong type of a field");
        return open();
    }
    // Judges a simple value by its place: outside the array or directly in it is an error, under
    // an unknown key it is skipped, and under a known key its kind must fit the field. The
    // callbacks fill integer_ or string_ before calling this.
    bool scalar(Kind kind) {
        if (depth_ == 0)
            return fail("expected a JSON array");
        if (depth_ == 1)
            return fail(where() + "expected an object");
        if (depth_ > 2 || !field_)
            return true;
        switch (field_) {
        case FieldAt:
            if (kind != Kind::Integer)
                return fail(where() + "`at` must be a signed 64-bit integer");
            entry_.at = integer_;
            return true;
        case FieldStyle:
            if (kind != Kind::String)
                return fail(where() + "`style` must be a text");
            entry_.style = std::move(string_);
            return true;
        case FieldDelivery: {
            // A value that is not a string must not reach the lookup, as string_ could still hold
            // text from an earlier field.
            auto delivery = kind == Kind::String ? delivery_from_name(string_) : std::nullopt;
            if (!delivery)
                return fail(where() + "unknown delivery");
            entry_.delivery = *delivery;
            return true;
        }
        default:
            if (kind != Kind::String)
                return fail(where() + "`text` must be a text");
            entry_.text = std::move(string_);
            return true;
        }
    }

    // 0 before the array, 1 between entries, 2 inside an entry, more inside the value of an
    // unknown key.
    int depth_ = 0;
    unsigned field_ = 0;
    unsigned seen_ = 0;
    Entry entry_;
    std::int64_t integer_ = 0;
    std::string string_;
};

// Renames the file to "history.json.corrupt-<ms>" without replacing an earlier one.
std::expected<void, std::string> move_aside(const fs::path& path) {
    std::int64_t stamp = files::millis_since_epoch(std::chrono::system_clock::now());
    // A taken name moves the stamp on by one: if ".corrupt-5000" exists, ".corrupt-5001" is tried.
    // After 1000 taken names the answer is EEXIST.
    for (int attempt = 0; attempt < 1000; ++attempt, ++stamp) {
        fs::path aside = path;
        aside += ".corrupt-" + std::to_string(stamp);
        // RENAME_NOREPLACE makes the existence check and the rename one step, so no file can
        // appear in between and be overwritten.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
            return {};
        if (errno != EEXIST)
            return std::unexpected(std::string(std::strerror(errno)));
    }
    return std::unexpected(std::string(std::strerror(EEXIST)));
}

// The entries on disk. A file that cannot be used is set aside and reads as empty; the error
// says why setting it aside failed, and then the file must not be written over.
std::expected<std::vector<Entry>, std::string> read_or_set_aside(const fs::path& path) {
    std::error_code error;
    // Does not follow a link, so a dangling one counts as present, fails to read and is itself
    // moved aside.
    auto status = fs::symlink_status(path, error);
    if (!fs::exists(status))
        return std::vector<Entry>{};
    std::string reason;
    // Checked before reading, so an oversized file is not loaded into memory. file_size returns
    // the largest value when it fails, hence the test of error after it.
    if (fs::is_regular_file(status) && fs::file_size(path, error) > max_file_bytes && !error) {
        reason = "larger than " + std::to_string(max_file_bytes) + " bytes";
    } else if (auto text = files::read_text(path); !text) {
        // The size is tested again after reading because a link skips the first check and a file
        // can grow between the two.
        reason = text.error();
    } else if (text->size() > max_file_bytes) {
        reason = "larger than " + std::to_string(max_file_bytes) + " bytes";
    } else if (auto entries = parse(*text); !entries) {
        reason = entries.error();
    } else {
        return std::move(*entries);
    }
    if (auto moved = move_aside(path); !moved) {
        log_line("[history] unreadable history could not be moved aside: " + reason + " (" +
                 moved.error() + ")");
        return std::unexpected(moved.error());
    }
    log_line("[history] unreadable history moved aside: " + reason);
    return std::vector<Entry>{};
}

} // namespace

std::string_view delivery_name(Delivery delivery) {
    switch (delivery) {
    case Delivery::Pasted:
        return "pasted";
    case Delivery::Clipboard:
        return "clipboard";
    case Delivery::None:
        return "none";
    }
    return "none";
}

// Compares against delivery_name, so the spellings stand in one place. A new Delivery value must
// be added to this list too, or its name will not read back.
std::optional<Delivery> delivery_from_name(std::string_view name) {
    for (Delivery d : {Delivery::Pasted, Delivery::Clipboard, Delivery::None})
        if (delivery_name(d) == name)
            return d;
    return std::nullopt;
}

fs::path history_path(const fs::path& data_dir) {
    return data_dir / "history.json";
}

// The result is all or nothing: one bad entry discards those read before it. Empty text and
// anything after the closing bracket are errors as well.
std::expected<std::vector<Entry>, std::string> parse(std::string_view text) {
    Reader reader;
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &reader);
    } catch (const std::exception& e) {
        return std::unexpected(json_record::reader_message(e.what()));
    }
    if (!ok)
        return std::unexpected(reader.error_.empty() ? std::string("unreadable JSON")
                                                     : reader.error_);
    return std::move(reader.entries_);
}

std::expected<std::string, std::string> serialize(const std::vector<Entry>& entries) {
    // ordered_json writes the keys in the order they are set here; the plain type would sort them.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const Entry& entry : entries) {
        nlohmann::ordered_json object;
        object["at"] = entry.at;
        object["style"] = entry.style;
        object["delivery"] = delivery_name(entry.delivery);
        object["text"] = entry.text;
        array.push_back(std::move(object));
    }
    return json_record::write_object(array);
}

nlohmann::json to_json(const Entry& entry) {
    return {{"at", entry.at},
            {"style", entry.style},
            {"delivery", delivery_name(entry.delivery)},
            {"text", entry.text}};
}

// Not a pure read: an unusable file is renamed on the way. The caller cannot tell an empty history
// from one that failed to load, since both give an empty list.
std::vector<Entry> load(const fs::path& data_dir) {
    if (data_dir.empty())
        return {};
    auto entries = read_or_set_aside(history_path(data_dir));
    return entries ? std::move(*entries) : std::vector<Entry>{};
}

std::expected<void, std::string> add(const fs::path& data_dir, std::string_view text,
                                     std::string_view style, std::string_view delivery) {
    // The arguments are checked before the disk is touched, so a refused entry leaves the file as
    // it was.
    auto kind = delivery_from_name(delivery);
    if (!kind)
        return std::unexpected(std::string("history: unknown delivery"));
    if (text.size() > max_text_bytes)
        return std::unexpected(std::string("history: text too long"));
    if (data_dir.empty())
        return std::unexpected(std::string("write history: no per-user data directory is known"));
    if (auto made = files::create_private_dirs(data_dir); !made)
        return std::unexpected("write history: " + made.error());
    const fs::path path = history_path(data_dir);
    auto entries = read_or_set_aside(path);
    if (!entries)
        return std::unexpected("write history: " + entries.error());
    // An undelivered entry with the same text gives way to the new one: "hello" stored as none and
    // then pasted is listed once, as pasted. Earlier pasted or clipboard entries with that text
    // stay.
    std::erase_if(*entries,
                  [&](const Entry& e) { return e.delivery == Delivery::None && e.text == text; });
    const std::int64_t now = files::millis_since_epoch(std::chrono::system_clock::now());
    entries->insert(entries->begin(), Entry{now, std::string(style), *kind, std::string(text)});
    // The newest is at the front, so cutting the end drops the oldest.
    if (entries->size() > max_entries)
        entries->resize(max_entries);
    auto bytes = serialize(*entries);
    // Texts full of escaped characters can outgrow what the reader accepts; the oldest go.
    while (bytes && bytes->size() > max_file_bytes && entries->size() > 1) {
        entries->pop_back();
        bytes = serialize(*entries);
    }
    if (!bytes)
        return std::unexpected("write history: " + bytes.error());
    if (auto written = files::replace_file(path, *bytes); !written)
        return std::unexpected("write history: " + written.error());
    return {};
}

std::expected<void, std::string> clear(const fs::path& data_dir) {
    if (data_dir.empty())
        return {};
    // A file that is already gone counts as cleared.
    if (::unlink(history_path(data_dir).c_str()) != 0 && errno != ENOENT)
        return std::unexpected("clear history: " + std::string(std::strerror(errno)));
    return {};
}

} // namespace dorima::history
