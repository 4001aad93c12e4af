/*
 * Carries an update from question to installation: check asks the endpoint for a newer release,
 * download fetches and verifies its archive, and install passes it on to be unpacked. A Release
 * travels through all three, and a Download owns the temporary directory that holds the archive.
 * Between steps both can be parked under an integer handle in one process-wide table guarded by a
 * mutex. install does not verify the signature again, so its archive must come from download.
 */
#include "updater.h"

#include "install.h"
#include "minisign.h"
#include "semver.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace shell::update {

namespace {

struct Handles {
    std::mutex mutex;
    int next = 0;
    std::map<int, Release> releases;
    std::map<int, std::unique_ptr<Download>> downloads;
};
Handles& handles() {
    // Built on first use, even with several threads. Its destruction at normal exit also removes
    // the directories of downloads still parked.
    static Handles h;
    return h;
}

std::expected<std::string, std::string> newer_than(const std::string& offered,
                                                   const std::string& running) {
    auto current = parse_version(running);
    if (!current)
        return std::unexpected("running version: " + current.error());
    auto candidate = parse_version(offered);
    if (!candidate)
        return std::unexpected("release manifest: " + candidate.error());
    // Equal precedence is refused too: "1.2.0+5" is not newer than "1.2.0", because build metadata
    // does not count.
    if (compare(*candidate, *current) <= 0)
        return std::unexpected("update: " + offered + " is not newer than the running " +
                               running);
    return offered;
}

} // namespace

Download::~Download() {
    // With an error code, a failed removal cannot throw out of the destructor. The archive
    // disappears with the directory, so a Download must outlive the use of its file.
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
}

std::expected<std::optional<Release>, std::string> check(const UpdaterSettings& settings) {
    if (settings.endpoint.empty())
        return std::unexpected(std::string("no update endpoint is configured"));
    // Checked before any network traffic. As parse_manifest validates the offered version too, a
    // failure of newer_than below can only mean that the release is not newer, which is an empty
    // result and not an error.
    if (auto current = parse_version(settings.current_version); !current)
        return std::unexpected("running version: " + current.error());
    std::string url =
        fill_endpoint(settings.endpoint, {settings.current_version, settings.bundle_type});
    auto fetched = http_get(url, "release manifest", {manifest_size_limit, 30, 1024, 15});
    if (!fetched)
        return std::unexpected(fetched.error());
    // Must come before parsing, as a 204 reply has no body and would be reported as not JSON.
    if (fetched->status == 204)
        return std::optional<Release>(); // the server says: nothing newer
    auto release = parse_manifest(fetched->body);
    if (!release)
        return std::unexpected(release.error());
    if (!newer_than(release->version, settings.current_version))
        return std::optional<Release>();
    return std::optional<Release>(std::move(*release));
}

std::expected<std::unique_ptr<Download>, std::string>
download(const Release& release, const std::string& pubkey, const DownloadOptions& options) {
    // Key problems are reported before anything is created on disk or fetched.
    if (pubkey.empty())
        return std::unexpected(std::string("no update public key is configured"));
    auto key = parse_public_key(pubkey);
    if (!key)
        return std::unexpected(key.error());

    std::filesystem::path where = options.directory;
    if (where.empty()) {
        // On the installed versions' disk (not a RAM-backed /tmp) when installed.
        auto layout = find_layout(running_executable());
        std::error_code error;
        where = layout ? layout->root : std::filesystem::temp_directory_path(error);
    }
    // mkdtemp writes the final name over the X's in place, so `pattern` is the real path
    // afterwards.
    std::string pattern = (where / ".download-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) // 0700
        return std::unexpected("update archive: create a directory in " + where.string() + ": " +
                               std::strerror(errno));
    // Takes ownership straight away, so each error return below also removes the directory.
    auto kept = std::make_unique<Download>(pattern);
    // Opened for reading as well as writing, since the signature check reads back through the same
    // descriptor. O_EXCL insists on a new file.
    int fd = ::open(kept->file().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return std::unexpected("update archive: create " + kept->file().string() + ": " +
                               std::strerror(errno));
    // Declared after `kept`, so on an error the file is closed before its directory is removed.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    auto fetched = http_download(release.url, "update archive", fd, options.transfer);
    if (!fetched)
        return std::unexpected(fetched.error());
    auto trusted = verify_file_signature(fd, release.signature, *key);
    if (!trusted)
        return std::unexpected(trusted.error());
    // A valid signature shows only that this archive was signed, not which release it is. This
    // refuses an archive signed for 1.1.0 that a manifest offers as 1.2.0.
    if (auto bound = check_signed_version(*trusted, release.version); !bound)
        return std::unexpected(bound.error());
    return kept;
}

std::expected<void, std::string> install(const Release& release, const Download& archive,
                                         const std::filesystem::path& executable,
                                         const std::string& running_version,
                                         const UnpackLimits& limits) {
    // Compares with the version that is running; install_archive compares with the one `current`
    // names. The two differ when an update was installed but the program has not been restarted.
    if (auto newer = newer_than(release.version, running_version); !newer)
        return std::unexpected(newer.error());
    auto layout = find_layout(executable);
    if (!layout)
        return std::unexpected(layout.error());
    return install_archive(*layout, archive.file(), release.version, limits);
}

// The kernel's link gives the resolved path, so a start through ROOT/current still yields the path
// under ROOT/versions. An empty path means failure.
std::filesystem::path running_executable() {
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : exe;
}

int remember(Release release) {
    auto& h = handles();
    std::lock_guard lock(h.mutex);
    // Incremented before use, so handles start at 1 and 0 is never given out.
    h.releases.emplace(++h.next, std::move(release));
    return h.next;
}

std::optional<Release> release_of(int handle) {
    auto& h = handles();
    std::lock_guard lock(h.mutex);
    auto it = h.releases.find(handle);
    if (it == h.releases.end())
        return std::nullopt;
    // Returns a copy, which stays valid after the lock is released.
    return it->second;
}

void keep_download(int handle, std::unique_ptr<Download> download) {
    // Declared before the lock, so a replaced download is destroyed after the mutex is free and
    // deleting its files holds up no other thread.
    std::unique_ptr<Download> replaced;
    auto& h = handles();
    std::lock_guard lock(h.mutex);
    replaced = std::exchange(h.downloads[handle], std::move(download));
}

std::unique_ptr<Download> take_download(int handle) {
    auto& h = handles();
    std::lock_guard lock(h.mutex);
    auto it = h.downloads.find(handle);
    if (it == h.downloads.end())
        return nullptr;
    // Ownership moves to the caller and the slot goes away, so of two callers with the same handle
    // only one gets the download and the other gets null.
    auto taken = std::move(it->second);
    h.downloads.erase(it);
    return taken;
}

} // namespace shell::update
