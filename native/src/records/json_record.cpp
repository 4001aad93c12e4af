/*
 * Reads one flat JSON object into a list of fields without building a document tree, and writes
 * such records back. read_object() checks the size, then feeds the text through a counting
 * iterator into the JSON library's event parser. Reader receives the events, keeps the values of
 * top-level keys and stamps each with the position reached, using the character count it shares
 * with the iterator. The typed getters check kind and range only when a field is asked for, so an
 * unexpected value under an unused key does no harm. Failures come back as error text, stripped of
 * the library's tag and excerpt.
 */
#include "records/json_record.h"

#include <iterator>
#include <limits>
#include <unordered_set>

namespace dorima::json_record {

namespace {

using Json = nlohmann::json;

// Counts the characters the JSON reader has taken, so every event knows where it is.
class CountingIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // Copies share the one counter behind `taken`, so the text may be walked only once; a second
    // pass would count its characters twice.
    CountingIterator(const char* at, std::size_t* taken) : at_(at), taken_(taken) {}
    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        ++at_;
        ++*taken_;
        return *this;
    }
    CountingIterator operator++(int) {
        auto before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

  private:
    const char* at_;
    std::size_t* taken_;
};

// Where the reader stands, counted on from the last position asked for: asking after
// every value stays linear in the size of the record.
class PositionCounter {
  public:
    // Positions can only be asked for in rising order: the scan never goes back, and a smaller
    // `taken` just returns the last position.
    explicit PositionCounter(std::string_view text) : text_(text) {}
    Position at(std::size_t taken) {
        for (; counted_ < taken && counted_ < text_.size(); ++counted_) {
            if (text_[counted_] == '\n') {
                ++position_.line;
                position_.column = 0;
            } else {
                ++position_.column;
            }
        }
        return position_;
    }

  private:
    std::string_view text_;
    std::size_t counted_ = 0;
    Position position_;
};

std::string at(Position p) {
    return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

// Depth 0 is outside the object, depth 1 directly inside it, and anything deeper belongs to a
// nested value. A handler that returns false stops the parse, and error_ then says why.
class Reader : public nlohmann::json_sax<Json> {
  public:
    Reader(std::string_view text, const std::size_t& taken) : positions_(text), taken_(taken) {}

    bool null() override { return value(Value::Kind::Null); }
    bool boolean(bool v) override {
        pending_.integer = v ? 1 : 0;
        return value(Value::Kind::Boolean);
    }
    // The library sends numbers with a minus sign here. "-0" arrives as 0 and is filed as
    // Unsigned, so Integer always means a negative number and uint64() need not look at it.
    bool number_integer(number_integer_t v) override {
        if (v >= 0) {
            pending_.unsigned_ = static_cast<std::uint64_t>(v);
            return value(Value::Kind::Unsigned);
        }
        pending_.integer = v;
        return value(Value::Kind::Integer);
    }
    bool number_unsigned(number_unsigned_t v) override {
        pending_.unsigned_ = v;
        return value(Value::Kind::Unsigned);
    }
    // The number itself is dropped, as no getter accepts a Float. Whole numbers too large for 64
    // bits also arrive here, so 18446744073709551616 is later refused as a floating point number.
    bool number_float(number_float_t, const string_t&) override {
        return value(Value::Kind::Float);
    }
    bool string(string_t& v) override {
        // Only a top-level string is kept; text inside a nested value would otherwise end up in
        // the pending value of its parent.
        if (depth_ == 1)
            pending_.text = std::move(v);
        return value(Value::Kind::String);
    }
    // Required by the interface; JSON text has no binary values.
    bool binary(binary_t&) override { return value(Value::Kind::Array); }
    bool start_object(std::size_t) override { return open(Value::Kind::Object); }
    bool end_object() override {
        // The depth drops before close() looks at it: 0 means the record itself has ended, 1 means
        // a nested value of a top-level key has.
        if (--depth_ == 0)
            object_.end = here();
        return close();
    }
    bool start_array(std::size_t) override { return open(Value::Kind::Array); }
    bool end_array() override {
        --depth_;
        return close();
    }
    bool key(string_t& key) override {
        // Keys of nested objects are neither stored nor checked for duplicates, and key_ stays
        // untouched by them.
        if (depth_ != 1)
            return true;
        if (!keys_.insert(key).second) {
            error_ = "duplicate field `" + key + "`" + at(here());
            return false;
        }
        key_ = std::move(key);
        return true;
    }
    // The library calls this for syntax errors, among them anything but white space after the
    // closing brace. By then object_ may be filled, but read_object() does not return it.
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        error_ = reader_message(e.what());
        return false;
    }

    Object object_;
    std::string error_;

  private:
    Position here() { return positions_.at(taken_); }
    // A scalar: kept only when it is the value of a top-level key.
    bool value(Value::Kind kind) {
        if (depth_ == 0)
            return not_an_object(kind);
        if (depth_ != 1)
            return true;
        // The handler has already put the payload into pending_; kind and position complete it.
        // The reset afterwards keeps this value's text or number out of the next field.
        pending_.kind = kind;
        pending_.end = here();
        object_.fields.emplace_back(std::move(key_), std::move(pending_));
        pending_ = {};
        return true;
    }
    bool open(Value::Kind kind) {
        if (depth_ == 0 && kind != Value::Kind::Object)
            return not_an_object(kind);
        // Only a value directly under a top-level key takes the key. Scalars inside it may still
        // write a number into pending_, but the kind set here stays, and the getters go by the
        // kind.
        if (depth_ == 1) {
            // A nested value stands for its key as a whole; its contents are not kept.
            pending_.kind = kind;
            nested_key_ = std::move(key_);
        }
        ++depth_;
        return true;
    }
    bool close() {
        // Runs after the depth was lowered, so 1 means the outermost nested value is complete,
        // while inner ones end at 2 or more.
        if (depth_ == 1) {
            pending_.end = here();
            object_.fields.emplace_back(std::move(nested_key_), std::move(pending_));
            pending_ = {};
        }
        return true;
    }
    bool not_an_object(Value::Kind) {
        error_ = "invalid type: expected a JSON object" + at(here());
        return false;
    }

    PositionCounter positions_;
    // A reference to the caller's count, so here() sees how far the parser has read at the moment
    // of the event.
    const std::size_t& taken_;
    std::unordered_set<std::string> keys_;
    int depth_ = 0;
    std::string key_;
    std::string nested_key_;
    Value pending_;
};

const char* kind_name(Value::Kind kind) {
    switch (kind) {
    case Value::Kind::Null:
        return "null";
    case Value::Kind::Boolean:
        return "boolean";
    case Value::Kind::Integer:
        return "integer";
    case Value::Kind::Unsigned:
        return "integer";
    case Value::Kind::Float:
        return "floating point number";
    case Value::Kind::String:
        return "string";
    case Value::Kind::Array:
        return "array";
    case Value::Kind::Object:
        return "map";
    }
    return "value";
}

std::string wrong_type(const Value& value, std::string_view key, std::string_view expected) {
    return "invalid type: " + std::string(kind_name(value.kind)) + ", expected " +
           std::string(expected) + " for `" + std::string(key) + "`" + at(value.end);
}

} // namespace

std::string reader_message(const std::string& what) {
    std::string message = what;
    if (message.starts_with("[json.exception.")) {
        if (auto close = message.find("] "); close != std::string::npos)
            message.erase(0, close + 2);
    }
    // Cuts to the end of the message, so a note on the expected token that follows the excerpt
    // goes too.
    if (auto excerpt = message.find("; last read: "); excerpt != std::string::npos)
        message.erase(excerpt);
    return message;
}

// A linear search; Reader refuses duplicate keys, so the first match is the only one. The pointer
// holds only while `fields` is unchanged.
const Value* Object::find(std::string_view key) const {
    for (const auto& field : fields)
        if (field.first == key)
            return &field.second;
    return nullptr;
}

// A missing field is reported at the closing brace, a wrong one at its own end. Null counts as a
// wrong type here.
std::expected<std::string, std::string> Object::string(std::string_view key) const {
    const Value* v = find(key);
    if (!v)
        return std::unexpected("missing field `" + std::string(key) + "`" + at(end));
    if (v->kind != Value::Kind::String)
        return std::unexpected(wrong_type(*v, key, "a string"));
    return v->text;
}

std::expected<std::optional<std::string>, std::string>
Object::optional_string(std::string_view key) const {
    const Value* v = find(key);
    // A missing key and an explicit null mean the same to the caller.
    if (!v || v->kind == Value::Kind::Null)
        return std::optional<std::string>{};
    if (v->kind != Value::Kind::String)
        return std::unexpected(wrong_type(*v, key, "a string or null"));
    return std::optional<std::string>{v->text};
}

std::expected<std::int64_t, std::string> Object::int64(std::string_view key) const {
    const Value* v = find(key);
    if (!v)
        return std::unexpected("missing field `" + std::string(key) + "`" + at(end));
    if (v->kind == Value::Kind::Integer)
        return v->integer;
    // Non-negative numbers are stored as Unsigned and must fit before the cast:
    // 9223372036854775807 passes, 9223372036854775808 is refused.
    if (v->kind == Value::Kind::Unsigned &&
        v->unsigned_ <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v->unsigned_);
    return std::unexpected(wrong_type(*v, key, "a signed 64-bit integer"));
}

std::expected<std::optional<std::int64_t>, std::string>
Object::optional_int64(std::string_view key) const {
    const Value* v = find(key);
    if (!v || v->kind == Value::Kind::Null)
        return std::optional<std::int64_t>{};
    // The key is present here, so int64() can fail only on type or range; its error is replaced by
    // one that also names null as allowed.
    auto number = int64(key);
    if (!number)
        return std::unexpected(wrong_type(*v, key, "a signed 64-bit integer or null"));
    return std::optional<std::int64_t>{*number};
}

std::expected<std::uint64_t, std::string> Object::uint64(std::string_view key,
                                                         std::uint64_t max) const {
    const Value* v = find(key);
    if (!v)
        return std::unexpected("missing field `" + std::string(key) + "`" + at(end));
    // With a maximum of 4294967295, the value 4294967296 is refused just like a negative number,
    // which has kind Integer.
    if (v->kind == Value::Kind::Unsigned && v->unsigned_ <= max)
        return v->unsigned_;
    return std::unexpected(wrong_type(*v, key,
                                      max == std::numeric_limits<std::uint32_t>::max()
                                          ? "an unsigned 32-bit integer"
                                          : "an unsigned 64-bit integer"));
}

std::expected<Object, std::string> read_object(std::string_view text) {
    if (text.size() > max_record_bytes)
        return std::unexpected("record too large: " + std::to_string(text.size()) +
                               " bytes, at most " + std::to_string(max_record_bytes));
    // Declared before the reader and the iterators, which all refer to it.
    std::size_t taken = 0;
    Reader reader(text, taken);
    CountingIterator first(text.data(), &taken);
    CountingIterator last(text.data() + text.size(), &taken);
    bool ok = false;
    try {
        // Syntax errors make this return false with error_ set; the catch is for what is thrown
        // instead, such as a failed allocation. Empty text is a syntax error too.
        ok = Json::sax_parse(first, last, &reader);
    } catch (const std::exception& e) {
        return std::unexpected(reader_message(e.what()));
    }
    if (!ok) {
        if (reader.error_.empty())
            return std::unexpected(std::string("unreadable JSON"));
        return std::unexpected(reader.error_);
    }
    return std::move(reader.object_);
}

std::expected<std::string, std::string> write_object(const nlohmann::ordered_json& object) {
    try {
        // dump() throws on text that is not UTF-8, which becomes the error result.
        return object.dump(2);
    } catch (const std::exception& e) {
        return std::unexpected(reader_message(e.what()));
    }
}

} // namespace dorima::json_record
