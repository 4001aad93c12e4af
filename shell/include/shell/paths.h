#pragma once
#include <filesystem>
#include <string>

namespace shell {

// Where the application keeps its files: $XDG_DATA_HOME/<identifier>, or
// ~/.local/share/<identifier>; the same folder App::data_dir() answers.
std::filesystem::path user_data_dir(const std::string& identifier);

} // namespace shell
