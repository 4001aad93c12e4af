// The UTF-8 check every file and secret-store read goes through, against an independent
// decoder (the JSON library's, which the records are later written with), and the cut of the
// first N characters that failure texts are kept to.
// libFuzzer: -max_len=1024
#include "fuzz_support.h"

#include "records/utf8.h"

#include <nlohmann/json.hpp>

using namespace dorima;

namespace {

bool json_accepts(std::string_view bytes) {
    try {
        (void)nlohmann::json(std::string(bytes)).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

std::size_t scalars(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::size_t count = input.byte();
    const std::string_view text = input.rest();
    const bool valid = utf8::is_valid(text);
    FUZZ_CHECK(valid == json_accepts(text));
    if (!valid)
        return 0;
    // A prefix, cut between characters, never longer than asked.
    const std::string_view first = utf8::first_scalars(text, count);
    FUZZ_CHECK(text.starts_with(first));
    FUZZ_CHECK(utf8::is_valid(first));
    FUZZ_CHECK(scalars(first) == std::min(count, scalars(text)));
    return 0;
}
