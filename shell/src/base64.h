#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace shell::detail {

std::string base64_encode(std::string_view bytes);
// Standard alphabet with padding; anything else is refused.
std::optional<std::string> base64_decode(std::string_view text);

} // namespace shell::detail
