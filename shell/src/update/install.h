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
// the new complete version, never a mix. One install at a time, across threads and processes:
// each holds an flock on ROOT/.install.lock, a second one waits for the first.
#include "archive.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace shell::update {

struct InstallLayout {
    std::filesystem::path root;
    std::string program; // the executable's file name
    std::string running; // the version directory the executable runs from
};

// Given the running executable's real path; an error when it does not run from such a layout.
std::expected<InstallLayout, std::string> find_layout(const std::filesystem::path& executable);

// The program to start again after an update: the current version's, else the executable itself.
std::filesystem::path program_to_restart(const std::filesystem::path& executable);

// Unpacks the (already verified) archive file as `version` and makes it the current one. A
// version not newer than the current one is refused (the same one is already in place). On
// any failure the current version stays as it was.
std::expected<void, std::string> install_archive(const InstallLayout& layout,
                                                 const std::filesystem::path& archive,
                                                 const std::string& version,
                                                 const UnpackLimits& limits = {});

// Whether the kernel would start `program`: it is started stopped (traced) and killed before
// any of its code runs. Called before a restart gives up the running process.
std::expected<void, std::string> can_execute(const std::filesystem::path& program);

} // namespace shell::update
