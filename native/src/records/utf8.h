#pragma once
// UTF-8 checks for text that comes from disk or from the secret store.
#include <cstddef>
#include <string_view>

namespace dorima::utf8 {

// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid(std::string_view bytes);

// The first `count` Unicode scalar values of valid UTF-8 text (the whole text when shorter).
std::string_view first_scalars(std::string_view text, std::size_t count);

} // namespace dorima::utf8
