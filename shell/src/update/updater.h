#pragma once
// The updater facility's steps: check the manifest, download and verify the archive, install
// it. Each blocks (network, disk): the bridge runs them off the main thread.
#include "manifest.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace shell::update {

struct UpdaterSettings {
    std::string endpoint;
    std::string pubkey;
    std::string current_version;
    std::string bundle_type;
};

// A release newer than the running version, or nullopt.
std::expected<std::optional<Release>, std::string> check(const UpdaterSettings& settings);

// The archive's bytes once its signature verifies against the configured key.
std::expected<std::string, std::string> download(const Release& release, const std::string& pubkey);

// Replaces the installed version that `executable` belongs to.
std::expected<void, std::string> install(const Release& release, const std::string& archive,
                                         const std::filesystem::path& executable);

// The real path of the running executable.
std::filesystem::path running_executable();

// Releases found by checks, by the handle the page was given; their archives once downloaded.
// Thread-safe.
int remember(Release release);
std::optional<Release> release_of(int handle);
void keep_archive(int handle, std::string archive);
std::optional<std::string> archive_of(int handle);

} // namespace shell::update
