// Base64 of the bridge's inline byte arrays and of minisign keys and signatures: the decoder
// takes any text a page or a manifest sends. Bytes encode and decode back unchanged; a text that
// decodes is the encoding of its bytes, up to the unused low bits of its last character.
// libFuzzer: -max_len=4096
#include "fuzz_support.h"

#include "base64.h"

using namespace shell::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::as_text(data, size);

    const std::string encoded = base64_encode(bytes);
    FUZZ_CHECK(encoded.size() == (bytes.size() + 2) / 3 * 4);
    FUZZ_CHECK(base64_decode(encoded) == std::string(bytes));

    auto decoded = base64_decode(bytes);
    if (!decoded)
        return 0;
    const std::string again = base64_encode(*decoded);
    FUZZ_CHECK(again.size() == bytes.size());
    const std::size_t last = bytes.find('='); // the final character with data in it is before
    const std::size_t data_end = last == std::string_view::npos ? bytes.size() : last;
    if (data_end > 0) {
        FUZZ_CHECK(again.compare(0, data_end - 1, bytes, 0, data_end - 1) == 0);
        FUZZ_CHECK(again.compare(data_end, std::string::npos, bytes, data_end) == 0);
    }
    FUZZ_CHECK(base64_decode(again) == decoded);
    return 0;
}
