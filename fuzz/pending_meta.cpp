// The metadata file of a kept recording (pending/<id>.json), as the queue listing reads it:
// any bytes that pass the UTF-8 check of the file reader. What parses is written back in the
// exact form and reads as the same record; the record as the window receives it serialises.
// libFuzzer: -max_len=8192 -dict=json.dict
#include "fuzz_support.h"

#include "records/pending.h"
#include "records/utf8.h"

using namespace dorima;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    if (!utf8::is_valid(text))
        return 0; // files::read_text turns such a file away before the parser sees it
    auto meta = pending::parse_meta(text);
    if (!meta)
        return 0;
    auto written = pending::serialize_meta(*meta);
    FUZZ_CHECK(written.has_value());
    auto again = pending::parse_meta(*written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *meta);
    FUZZ_CHECK(pending::serialize_meta(*again).value() == *written);
    // What pending_list hands the page.
    FUZZ_CHECK(!pending::to_json(*meta).dump().empty());
    return 0;
}
