/*
 * Converts bytes to padded base64 and back, three bytes to four characters at a time, with one
 * alphabet behind both directions. The output is sized up front and filled by index, so size
 * formulas and loops must agree. Decoding gives up on the first bad group.
 */
#include "base64.h"

#include <array>
#include <cstdint>

namespace shell::detail {

namespace {
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 marks what lies outside the alphabet, '=' included; decoding relies on it.
constexpr std::array<int8_t, 256> make_reverse() {
    std::array<int8_t, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return table;
}
constexpr auto reverse = make_reverse();
} // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, the last two of them
    // '='.
    out.resize((bytes.size() + 2) / 3 * 4);
    auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size(), i = 0, o = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out[o++] = alphabet[v >> 18];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = alphabet[(v >> 6) & 63];
        out[o++] = alphabet[v & 63];
    }
    if (n - i == 1) {
        uint32_t v = in[i] << 16;
        out[o++] = alphabet[v >> 18];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = '=';
        out[o++] = '=';
    } else if (n - i == 2) {
        uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
        out[o++] = alphabet[v >> 18];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = alphabet[(v >> 6) & 63];
        out[o++] = '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    std::string out;
    // Each '=' stands for one missing byte: "TQ==" gives 4 / 4 * 3 - 2 = 1.
    out.resize(text.size() / 4 * 3 - pad);
    std::size_t o = 0;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int a = reverse[static_cast<unsigned char>(text[i])];
        int b = reverse[static_cast<unsigned char>(text[i + 1])];
        // Padding counts as zero bits in the final group only; an '=' elsewhere looks up -1 and is
        // refused, as in "AB=C".
        int c = (last && pad >= 2) ? 0 : reverse[static_cast<unsigned char>(text[i + 2])];
        int d = (last && pad >= 1) ? 0 : reverse[static_cast<unsigned char>(text[i + 3])];
        // A single -1 makes the combined value negative.
        if ((a | b | c | d) < 0) return std::nullopt;
        uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        out[o++] = static_cast<char>(v >> 16);
        if (!(last && pad >= 2)) out[o++] = static_cast<char>((v >> 8) & 0xff);
        if (!(last && pad >= 1)) out[o++] = static_cast<char>(v & 0xff);
    }
    return out;
}

} // namespace shell::detail
