// The transcription text on its way to the clipboard and a paste: it comes from the service, so
// it may carry terminal controls. Any text the page can send (UTF-8: the bridge reads JSON) comes
// out as UTF-8 with no control character but line feeds and tabs, no escape sequence and no
// 8-bit control; cleaning it again changes nothing; text without controls passes unchanged.
// libFuzzer: -max_len=4096
#include "fuzz_support.h"

#include "desktop/inject.h"
#include "records/utf8.h"

using namespace dorima;

namespace {

bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f)
            return true;
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9f)
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const std::string clean = clipboard_safe_text(text);
    FUZZ_CHECK(clean.size() <= text.size());
    if (!utf8::is_valid(text))
        return 0;
    FUZZ_CHECK(utf8::is_valid(clean));
    FUZZ_CHECK(!has_control(clean));
    FUZZ_CHECK(clipboard_safe_text(clean) == clean);
    if (!has_control(text) && text.find('\r') == std::string_view::npos)
        FUZZ_CHECK(clean == text);
    return 0;
}
