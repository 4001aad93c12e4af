/*
 * Validates UTF-8 and cuts it at a character boundary, working on views without copying; the cut
 * counts lead bytes only, so it relies on text the validator would accept.
 */
#include "records/utf8.h"

namespace dorima::utf8 {

bool is_valid(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        int length;
        unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0; // overlong
            if (lead == 0xED)
                high = 0x9F; // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90; // overlong
            if (lead == 0xF4)
                high = 0x8F; // above U+10FFFF
        } else {
            // A stray continuation byte (0x80 to 0xBF), 0xC0, 0xC1 or anything above 0xF4.
            return false;
        }
        // Must precede the reads of p[1] and beyond, which a truncated sequence would put past the
        // end.
        if (end - p < length)
            return false;
        if (p[1] < low || p[1] > high)
            return false;
        for (int i = 2; i < length; ++i)
            if ((p[i] & 0xC0) != 0x80)
                return false;
        p += length;
    }
    return true;
}

std::string_view first_scalars(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Every byte that is not a continuation byte starts a new scalar value.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Tested before counting, so the last scalar keeps its continuation bytes: for 61 C3
            // A9 62 and count 2, the cut is at i = 3.
            if (seen == count)
                return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

} // namespace dorima::utf8
