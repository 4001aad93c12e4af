#pragma once
#include <filesystem>
#include <string>

namespace shell::detail {

// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier>.
std::filesystem::path user_data_dir(const std::string& identifier);
// $XDG_CACHE_HOME/<identifier>, or ~/.cache/<identifier>.
std::filesystem::path user_cache_dir(const std::string& identifier);

} // namespace shell::detail
