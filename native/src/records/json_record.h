#pragma once
// Reading and writing the small flat JSON records the core keeps on disk (settings, queue
// metadata). The reader is strict where a record must be unambiguous: one JSON object,
// each key at most once, nothing but white space after it. Its error texts give line and
// column and never quote a value, because the values can be a session token.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorima::json_record {

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

struct Value {
    enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
    Kind kind = Kind::Null;
    std::string text;            // String
    std::int64_t integer = 0;    // Integer (negative numbers); Boolean: 1 or 0
    std::uint64_t unsigned_ = 0; // Unsigned (non-negative numbers)
    Position end;                // just after the value
};

class Object {
  public:
    const Value* find(std::string_view key) const;

    // Typed readers for one field; the error names the field and where it stands.
    std::expected<std::string, std::string> string(std::string_view key) const;
    std::expected<std::optional<std::string>, std::string>
    optional_string(std::string_view key) const;
    std::expected<std::int64_t, std::string> int64(std::string_view key) const;
    std::expected<std::optional<std::int64_t>, std::string>
    optional_int64(std::string_view key) const;
    std::expected<std::uint64_t, std::string> uint64(std::string_view key, std::uint64_t max) const;

    std::vector<std::pair<std::string, Value>> fields;
    Position end; // the closing brace
};

// Our records are a few hundred bytes; anything past this is not one of ours.
inline constexpr std::size_t max_record_bytes = 1 << 20;

// One top-level JSON object, at most `max_record_bytes` long; values of other keys are skipped
// whatever they hold.
std::expected<Object, std::string> read_object(std::string_view text);

// The JSON library's message without its "[json.exception…] " tag and without the "last read"
// excerpt, which would copy part of the file (perhaps a token) into a log line.
std::string reader_message(const std::string& what);

// The written form: "{", one "  \"key\": value" line per field in the given order, commas
// between, "}" with no final line break. Fails on text that is not UTF-8.
std::expected<std::string, std::string> write_object(const nlohmann::ordered_json& object);

} // namespace dorima::json_record
