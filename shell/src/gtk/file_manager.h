#pragma once
// Showing a file in the user's file manager.
#include <expected>
#include <filesystem>
#include <string>

namespace shell::detail {

// Main thread; may block up to a few seconds on the session bus. Asks the file manager to show
// the file selected in its folder (org.freedesktop.FileManager1.ShowItems); where none answers,
// opens the folder with the default application for folders.
std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& path);

} // namespace shell::detail
