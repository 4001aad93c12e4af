/*
 * Draws 16 random bytes and writes each as two hex digits, high half first, so the byte 0x3f
 * becomes "3f".
 */
#include "random_id.h"

#include <cstdint>
#include <cstdlib>

namespace shell::detail {

std::string random_hex_id() {
    std::uint8_t bytes[16];
    // Seeded from getrandom(2); never fails.
    arc4random_buf(bytes, sizeof bytes);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof bytes);
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

} // namespace shell::detail
