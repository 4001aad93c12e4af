#include "install.h"

#include "archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>

namespace shell::update {

namespace fs = std::filesystem;

namespace {

std::string errno_text() {
    return std::strerror(errno);
}

std::expected<void, std::string> sync_path(const fs::path& path, bool directory) {
    int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected("open " + path.string() + ": " + errno_text());
    int rc = ::fsync(fd);
    std::string error = rc == 0 ? "" : errno_text();
    ::close(fd);
    if (rc != 0)
        return std::unexpected("fsync " + path.string() + ": " + error);
    return {};
}

std::expected<void, std::string> write_file(const fs::path& path, const std::string& bytes,
                                            unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return std::unexpected("create " + path.string() + ": " + errno_text());
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::string error = errno_text();
            ::close(fd);
            return std::unexpected("write " + path.string() + ": " + error);
        }
        done += static_cast<std::size_t>(n);
    }
    // The mode asked for, whatever the umask made of it.
    int rc = ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0 ? 0 : -1;
    std::string error = rc == 0 ? "" : errno_text();
    ::close(fd);
    if (rc != 0)
        return std::unexpected("write " + path.string() + ": " + error);
    return {};
}

std::string random_suffix() {
    std::random_device device;
    return std::to_string(device()) + std::to_string(::getpid());
}

bool safe_version_name(const std::string& version) {
    return !version.empty() && version != "." && version != ".." &&
           version.find('/') == std::string::npos && !version.starts_with(".");
}

} // namespace

std::expected<InstallLayout, std::string> find_layout(const fs::path& executable) {
    fs::path bin = executable.parent_path();
    fs::path version_dir = bin.parent_path();
    fs::path versions = version_dir.parent_path();
    fs::path root = versions.parent_path();
    std::error_code error;
    if (bin.filename() != "bin" || versions.filename() != "versions" ||
        !fs::is_symlink(root / "current", error))
        return std::unexpected("not installed in an updatable layout: " + executable.string());
    return InstallLayout{root, executable.filename().string()};
}

fs::path program_to_restart(const fs::path& executable) {
    auto layout = find_layout(executable);
    if (!layout)
        return executable;
    return layout->root / "current" / "bin" / layout->program;
}

std::expected<void, std::string>
install_archive(const InstallLayout& layout, std::string_view archive, const std::string& version) {
    if (!safe_version_name(version))
        return std::unexpected("install: unusable version name " + version);
    auto entries = read_tar_gz(archive);
    if (!entries)
        return std::unexpected(entries.error());
    const std::string program = "bin/" + layout.program;
    bool has_program = std::ranges::any_of(*entries, [&](const ArchiveEntry& e) {
        return !e.directory && e.path == program && (e.mode & 0100);
    });
    if (!has_program)
        return std::unexpected("install: the archive has no executable " + program);

    const fs::path versions = layout.root / "versions";
    const fs::path current_link = layout.root / "current";
    std::error_code error;
    const fs::path running = fs::read_symlink(current_link, error);
    if (error)
        return std::unexpected("install: read " + current_link.string() + ": " + error.message());
    // A second offer of the same release, clicked after the first: already in place.
    if (running.filename() == version)
        return {};

    // 1. Unpack into a directory no one runs from, and sync every file and directory.
    const fs::path staging = versions / (".incoming-" + version + "-" + random_suffix());
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
        fs::remove_all(staging, error);
        return std::unexpected(std::move(text));
    };
    if (!fs::create_directory(staging, error))
        return fail("install: create " + staging.string() + ": " + error.message());
    std::set<fs::path> directories{staging};
    for (const auto& entry : *entries) {
        fs::path target = staging / entry.path;
        fs::create_directories(entry.directory ? target : target.parent_path(), error);
        if (error)
            return fail("install: create " + target.string() + ": " + error.message());
        for (fs::path d = entry.directory ? target : target.parent_path(); d != staging;
             d = d.parent_path())
            directories.insert(d);
        if (entry.directory)
            continue;
        if (auto written = write_file(target, entry.bytes, entry.mode & 0777); !written)
            return fail(written.error());
    }
    for (const auto& d : directories)
        if (auto synced = sync_path(d, true); !synced)
            return fail(synced.error());

    // 2. Give it its version's name; a left-over of an earlier attempt at that version goes.
    const fs::path target = versions / version;
    if (fs::exists(fs::symlink_status(target, error))) {
        const fs::path old = versions / (".outgoing-" + version + "-" + random_suffix());
        fs::rename(target, old, error);
        if (error)
            return fail("install: move aside " + target.string() + ": " + error.message());
        fs::remove_all(old, error);
    }
    fs::rename(staging, target, error);
    if (error)
        return fail("install: rename to " + target.string() + ": " + error.message());
    if (auto synced = sync_path(versions, true); !synced)
        return std::unexpected(synced.error());

    // 3. The swap: a new link renamed over `current` is the one atomic step.
    const fs::path new_link = layout.root / (".current-" + random_suffix());
    fs::create_directory_symlink(fs::path("versions") / version, new_link, error);
    if (error)
        return std::unexpected("install: link " + new_link.string() + ": " + error.message());
    fs::rename(new_link, current_link, error);
    if (error) {
        fs::remove(new_link, error);
        return std::unexpected("install: replace " + current_link.string() + ": " +
                               error.message());
    }
    if (auto synced = sync_path(layout.root, true); !synced)
        return std::unexpected(synced.error());

    // Versions before the one just left are no longer needed; the one left stays for whoever
    // still runs it. Left-overs of interrupted attempts go too.
    for (const auto& dir : fs::directory_iterator(versions, error)) {
        const auto name = dir.path().filename();
        if (name != version && name != running.filename())
            fs::remove_all(dir.path(), error);
    }
    for (const auto& dir : fs::directory_iterator(layout.root, error))
        if (dir.path().filename().string().starts_with(".current-"))
            fs::remove(dir.path(), error);
    return {};
}

} // namespace shell::update
