#pragma once
// The installed layout that updates replace as a whole:
//
//   ROOT/versions/<version>/bin/<program>            the executable
//   ROOT/versions/<version>/lib/web-extensions/...   its web-process extension
//   ROOT/current -> versions/<version>               the one link that says which version runs
//   (PREFIX/bin/<program> -> ROOT/current/bin/<program>, made by the install step)
//
// An update unpacks the new version beside the old one, syncs it to disk, then swaps `current`
// with a rename: after a crash or power loss at any moment `current` names either the old or
// the new complete version, never a mix.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace shell::update {

struct InstallLayout {
    std::filesystem::path root;
    std::string program; // the executable's file name
};

// Given the running executable's real path; an error when it does not run from such a layout.
std::expected<InstallLayout, std::string> find_layout(const std::filesystem::path& executable);

// The program to start again after an update: the current version's, else the executable itself.
std::filesystem::path program_to_restart(const std::filesystem::path& executable);

// Unpacks the (already verified) archive as `version` and makes it the current one. On any
// failure the current version stays as it was.
std::expected<void, std::string>
install_archive(const InstallLayout& layout, std::string_view archive, const std::string& version);

} // namespace shell::update
