#pragma once
#include <string>

namespace shell::detail {

// 128 random bits from the system's generator, as 32 lowercase hex digits.
std::string random_hex_id();

} // namespace shell::detail
