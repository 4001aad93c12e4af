#pragma once
// The updater facility's steps: check the manifest, download and verify the archive, install
// it. Each blocks (network, disk): the bridge runs them off the main thread.
#include "archive.h"
#include "fetch.h"
#include "manifest.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace shell::update {

struct UpdaterSettings {
    std::string endpoint;
    std::string pubkey;
    std::string current_version;
    std::string bundle_type;
};

inline constexpr std::size_t archive_size_limit = std::size_t(256) << 20;

// A release newer than the running version, or nullopt.
std::expected<std::optional<Release>, std::string> check(const UpdaterSettings& settings);

// A downloaded, verified archive: a private file (0600) in a private directory (0700), beside
// the installed versions when there are some. The directory goes with the object.
class Download {
  public:
    explicit Download(std::filesystem::path dir) : dir_(std::move(dir)) {}
    ~Download();
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;
    std::filesystem::path file() const { return dir_ / "archive.tar.gz"; }

  private:
    std::filesystem::path dir_;
};

struct DownloadOptions {
    TransferLimits transfer{archive_size_limit, 600, 1024, 30};
    std::filesystem::path directory; // where the private directory goes; empty: chosen
};

// The archive, once its signature verifies against the configured key and its signed trusted
// comment names the release's version.
std::expected<std::unique_ptr<Download>, std::string>
download(const Release& release, const std::string& pubkey, const DownloadOptions& options = {});

// Replaces the installed version that `executable` belongs to; a release not newer than
// `running_version` is refused.
std::expected<void, std::string> install(const Release& release, const Download& archive,
                                         const std::filesystem::path& executable,
                                         const std::string& running_version,
                                         const UnpackLimits& limits = {});

// The real path of the running executable.
std::filesystem::path running_executable();

// Releases found by checks, by the handle the page was given; the one download of each until
// it is installed (or replaced by another download). Thread-safe.
int remember(Release release);
std::optional<Release> release_of(int handle);
void keep_download(int handle, std::unique_ptr<Download> download);
std::unique_ptr<Download> take_download(int handle);

} // namespace shell::update
