#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace shell::detail {

// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier>.
std::filesystem::path user_data_dir(const std::string& identifier);
// $XDG_CACHE_HOME/<identifier>, or ~/.cache/<identifier>.
std::filesystem::path user_cache_dir(const std::string& identifier);

} // namespace shell::detail

namespace shell::detail {

// Creates the directory and any missing ancestors with mode 0700. The directory itself, when it
// exists already, is made 0700 too: it is ours alone, whoever created it first.
std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir);

} // namespace shell::detail
