// The generic record reader (settings and queue metadata go through it): any bytes, at most a
// record's size. What it reads must be written and read back as the same fields, and each typed
// accessor must agree with the kind the reader recorded.
// libFuzzer: -max_len=8192 -dict=json.dict
#include "fuzz_support.h"

#include "records/json_record.h"

#include <limits>

using namespace dorima::json_record;

namespace {

// The fields whose values the reader keeps; floats and nested values keep only their kind.
nlohmann::ordered_json kept_fields(const Object& object) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [key, value] : object.fields) {
        switch (value.kind) {
        case Value::Kind::Null:
            out[key] = nullptr;
            break;
        case Value::Kind::Boolean:
            out[key] = value.integer != 0;
            break;
        case Value::Kind::Integer:
            out[key] = value.integer;
            break;
        case Value::Kind::Unsigned:
            out[key] = value.unsigned_;
            break;
        case Value::Kind::String:
            out[key] = value.text;
            break;
        case Value::Kind::Float:
        case Value::Kind::Array:
        case Value::Kind::Object:
            break;
        }
    }
    return out;
}

void check_accessors(const Object& object) {
    for (const auto& [key, value] : object.fields) {
        FUZZ_CHECK(object.find(key) == &value); // keys are unique
        auto text = object.string(key);
        FUZZ_CHECK(text.has_value() == (value.kind == Value::Kind::String));
        if (text)
            FUZZ_CHECK(*text == value.text);
        auto optional = object.optional_string(key);
        FUZZ_CHECK(optional.has_value() ==
                   (value.kind == Value::Kind::String || value.kind == Value::Kind::Null));
        auto signed_ = object.int64(key);
        if (signed_) {
            FUZZ_CHECK(value.kind == Value::Kind::Integer || value.kind == Value::Kind::Unsigned);
            FUZZ_CHECK(value.kind == Value::Kind::Integer ? *signed_ == value.integer
                                                          : *signed_ >= 0);
        }
        FUZZ_CHECK(object.optional_int64(key).has_value() ==
                   (signed_.has_value() || value.kind == Value::Kind::Null));
        auto u32 = object.uint64(key, std::numeric_limits<std::uint32_t>::max());
        if (u32)
            FUZZ_CHECK(*u32 <= std::numeric_limits<std::uint32_t>::max());
        // An error names where the value ends, which lies inside the text read.
        FUZZ_CHECK(value.end.line >= 1);
    }
    FUZZ_CHECK(!object.string("\x01 no such key").has_value());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    auto object = read_object(text);
    if (!object) {
        // The JSON library's message without the excerpt that could copy a token into a log
        // (only a duplicate key is quoted, and a key is no secret).
        if (!object.error().starts_with("duplicate field"))
            FUZZ_CHECK(object.error().find("last read") == std::string::npos);
        FUZZ_CHECK(!object.error().starts_with("[json.exception"));
        return 0;
    }
    check_accessors(*object);
    const auto kept = kept_fields(*object);
    auto written = write_object(kept);
    FUZZ_CHECK(written.has_value()); // read strings are UTF-8, so they can be written
    auto again = read_object(*written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(kept_fields(*again) == kept);
    FUZZ_CHECK(write_object(kept_fields(*again)).value() == *written);
    return 0;
}
