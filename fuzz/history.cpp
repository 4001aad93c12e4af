// The history file (history.json): any bytes that pass the UTF-8 check of the file reader.
// The reader builds entries from the parser's events with a depth limit; what it accepts is
// written in the exact form and reads back as the same entries.
// libFuzzer: -max_len=16384 -dict=json.dict
#include "fuzz_support.h"

#include "records/history.h"
#include "records/utf8.h"

using namespace dorima;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    if (!utf8::is_valid(text))
        return 0; // files::read_text turns such a file away before the parser sees it
    auto entries = history::parse(text);
    if (!entries) {
        FUZZ_CHECK(entries.error().find("last read") == std::string::npos);
        return 0;
    }
    auto written = history::serialize(*entries);
    FUZZ_CHECK(written.has_value());
    auto again = history::parse(*written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *entries);
    FUZZ_CHECK(history::serialize(*again).value() == *written);
    for (const auto& entry : *entries) {
        FUZZ_CHECK(history::delivery_from_name(history::delivery_name(entry.delivery)) ==
                   entry.delivery);
        FUZZ_CHECK(!history::to_json(entry).dump().empty());
    }
    return 0;
}
