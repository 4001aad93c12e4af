#include "updater.h"

#include "fetch.h"
#include "install.h"
#include "minisign.h"
#include "semver.h"

#include <map>
#include <mutex>

namespace shell::update {

namespace {
constexpr std::size_t max_manifest_bytes = 1 << 20;
constexpr std::size_t max_archive_bytes = std::size_t(512) << 20;

struct Handles {
    std::mutex mutex;
    int next = 0;
    std::map<int, Release> releases;
    std::map<int, std::string> archives;
};
Handles& handles() {
    static Handles h;
    return h;
}
} // namespace

std::expected<std::optional<Release>, std::string> check(const UpdaterSettings& settings) {
    if (settings.endpoint.empty())
        return std::unexpected(std::string("no update endpoint is configured"));
    auto current = parse_version(settings.current_version);
    if (!current)
        return std::unexpected("running version: " + current.error());
    std::string url =
        fill_endpoint(settings.endpoint, {settings.current_version, settings.bundle_type});
    auto fetched = http_get(url, "release manifest", max_manifest_bytes, 30);
    if (!fetched)
        return std::unexpected(fetched.error());
    if (fetched->status == 204)
        return std::optional<Release>(); // the server says: nothing newer
    auto release = parse_manifest(fetched->body);
    if (!release)
        return std::unexpected(release.error());
    auto offered = parse_version(release->version);
    if (!offered)
        return std::unexpected("release manifest: " + offered.error());
    if (compare(*offered, *current) <= 0)
        return std::optional<Release>();
    return std::optional<Release>(std::move(*release));
}

std::expected<std::string, std::string> download(const Release& release,
                                                 const std::string& pubkey) {
    if (pubkey.empty())
        return std::unexpected(std::string("no update public key is configured"));
    auto key = parse_public_key(pubkey);
    if (!key)
        return std::unexpected(key.error());
    auto fetched = http_get(release.url, "update archive", max_archive_bytes, 600);
    if (!fetched)
        return std::unexpected(fetched.error());
    if (auto verified = verify_signature(fetched->body, release.signature, *key); !verified)
        return std::unexpected(verified.error());
    return std::move(fetched->body);
}

std::expected<void, std::string> install(const Release& release, const std::string& archive,
                                         const std::filesystem::path& executable) {
    auto layout = find_layout(executable);
    if (!layout)
        return std::unexpected(layout.error());
    return install_archive(*layout, archive, release.version);
}

std::filesystem::path running_executable() {
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : exe;
}

int remember(Release release) {
    auto& h = handles();
    std::lock_guard lock(h.mutex);
    h.releases.emplace(++h.next, std::move(release));
    return h.next;
}

std::optional<Release> release_of(int handle) {
    auto& h = handles();
    std::lock_guard lock(h.mutex);
    auto it = h.releases.find(handle);
    if (it == h.releases.end())
        return std::nullopt;
    return it->second;
}

void keep_archive(int handle, std::string archive) {
    auto& h = handles();
    std::lock_guard lock(h.mutex);
    h.archives[handle] = std::move(archive);
}

std::optional<std::string> archive_of(int handle) {
    auto& h = handles();
    std::lock_guard lock(h.mutex);
    auto it = h.archives.find(handle);
    if (it == h.archives.end())
        return std::nullopt;
    return it->second;
}

} // namespace shell::update
