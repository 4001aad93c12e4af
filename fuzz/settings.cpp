// The settings file as the core reads it at every use: any bytes that pass the UTF-8 check of
// the file reader. Whatever parses is written in the one exact form, which parses back to the
// same settings.
// libFuzzer: -max_len=8192 -dict=json.dict
#include "fuzz_support.h"

#include "records/settings.h"
#include "records/utf8.h"

using namespace dorima;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    if (!utf8::is_valid(text))
        return 0; // files::read_text turns such a file away before the parser sees it
    auto parsed = settings::parse(text);
    if (!parsed)
        return 0;
    // The options this version knows are kept only with known values.
    FUZZ_CHECK(settings::is_hotkey_mode(parsed->hotkey_mode));
    FUZZ_CHECK(settings::is_paste_chord(parsed->paste_chord));
    auto written = settings::serialize(*parsed);
    FUZZ_CHECK(written.has_value());
    auto again = settings::parse(*written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *parsed);
    FUZZ_CHECK(settings::serialize(*again).value() == *written);
    return 0;
}
