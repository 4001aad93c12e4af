/*
 * Installs a release beside the ones already there and switches to it through a symbolic link.
 * find_layout derives the directory tree from the program's path. install_archive unpacks into
 * that tree under a temporary name, renames the result to its version and then replaces the
 * `current` link, syncing each stage before the next relies on it. program_to_restart gives the
 * path through that link, and can_execute tests whether the system can start a program without
 * letting it run.
 */
#include "install.h"

#include "semver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <csignal>
#include <set>
#include <utility>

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
    // Taken before close, which may overwrite errno.
    std::string error = rc == 0 ? "" : errno_text();
    ::close(fd);
    if (rc != 0)
        return std::unexpected("fsync " + path.string() + ": " + error);
    return {};
}

std::string random_suffix() {
    std::random_device device;
    return std::to_string(device()) + std::to_string(::getpid());
}

// The version becomes a directory name under versions/, so it must be a single path component. A
// leading dot is barred, which also keeps it apart from the ".incoming-" and ".outgoing-" names.
bool safe_version_name(const std::string& version) {
    return !version.empty() && version != "." && version != ".." &&
           version.find('/') == std::string::npos && !version.starts_with(".");
}

} // namespace

// Takes the path apart from the end: /opt/app/versions/1.2.0/bin/app gives the root /opt/app, the
// program app and the version 1.2.0. The path must be the resolved one, since
// /opt/app/current/bin/app has no "versions" in the right place and is refused.
std::expected<InstallLayout, std::string> find_layout(const fs::path& executable) {
    fs::path bin = executable.parent_path();
    fs::path version_dir = bin.parent_path();
    fs::path versions = version_dir.parent_path();
    fs::path root = versions.parent_path();
    std::error_code error;
    if (bin.filename() != "bin" || versions.filename() != "versions" ||
        !fs::is_symlink(root / "current", error))
        return std::unexpected("not installed in an updatable layout: " + executable.string());
    return InstallLayout{root, executable.filename().string(), version_dir.filename().string()};
}

// Going through `current` means a restart after an install starts the new version, not the one
// `executable` lies in. Outside such a layout the path comes back unchanged.
fs::path program_to_restart(const fs::path& executable) {
    auto layout = find_layout(executable);
    if (!layout)
        return executable;
    return layout->root / "current" / "bin" / layout->program;
}

namespace {

// Held for the whole of an install; flock locks conflict between open files, so two threads
// of one process wait for each other as two processes do.
class InstallLock {
  public:
    static std::expected<InstallLock, std::string> take(const fs::path& root) {
        const fs::path path = root / ".install.lock";
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return std::unexpected("install: open " + path.string() + ": " + errno_text());
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno == EINTR)
                continue;
            std::string error = errno_text();
            ::close(fd);
            return std::unexpected("install: lock " + path.string() + ": " + error);
        }
        return InstallLock(fd);
    }
    // The moved-from object gets -1, so only one of the two closes the descriptor. Closing it
    // releases the lock; the lock file itself stays.
    InstallLock(InstallLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    InstallLock& operator=(InstallLock&&) = delete;
    ~InstallLock() {
        if (fd_ >= 0)
            ::close(fd_);
    }

  private:
    explicit InstallLock(int fd) : fd_(fd) {}
    int fd_;
};

// lstat judges the entry itself, so a symbolic link to a program doesn't count. 0100 is the
// owner's execute bit.
bool is_program(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0100);
}

} // namespace

std::expected<void, std::string> install_archive(const InstallLayout& layout,
                                                 const fs::path& archive,
                                                 const std::string& version,
                                                 const UnpackLimits& limits) {
    if (!safe_version_name(version))
        return std::unexpected("install: unusable version name " + version);
    auto offered = parse_version(version);
    if (!offered)
        return std::unexpected("install: " + offered.error());
    // Waits for any other install in this root to finish. Everything that reads or changes the
    // tree must come after this.
    auto lock = InstallLock::take(layout.root);
    if (!lock)
        return std::unexpected(lock.error());

    const fs::path versions = layout.root / "versions";
    const fs::path current_link = layout.root / "current";
    std::error_code error;
    // Read under the lock, as another install may have moved `current` since this process started;
    // it can differ from `layout.running`.
    const fs::path running = fs::read_symlink(current_link, error);
    if (error)
        return std::unexpected("install: read " + current_link.string() + ": " + error.message());
    // A second offer of the same release, clicked after the first: already in place.
    if (running.filename() == version)
        return {};
    // Whatever installed meanwhile, `current` never goes back to an older version.
    if (auto installed = parse_version(running.filename().string());
        installed && compare(*offered, *installed) < 0)
        return std::unexpected("install: " + version + " is older than the installed " +
                               running.filename().string());

    // 1. Unpack into a directory no one runs from, and sync every file and directory.
    const fs::path staging = versions / (".incoming-" + version + "-" + random_suffix());
    // Serves only until `staging` has been renamed. The text is complete before remove_all reuses
    // `error`, so it still tells of the step that failed.
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
        fs::remove_all(staging, error);
        return std::unexpected(std::move(text));
    };
    // unpack_tar_gz would accept an existing directory and mix old files with new. symlink_status
    // also notices a dangling link.
    if (fs::exists(fs::symlink_status(staging, error)))
        return std::unexpected("install: " + staging.string() + " is in the way");
    auto directories = unpack_tar_gz(archive, staging, limits);
    if (!directories)
        return fail(directories.error());
    const std::string program = "bin/" + layout.program;
    // Checked before the swap, so an archive without the program can't become `current`.
    if (!is_program(staging / program))
        return fail("install: the archive has no executable " + program);
    // The files' contents are synced already, but their names live in the directories, which need
    // a sync of their own.
    for (const auto& d : *directories)
        if (auto synced = sync_path(d, true); !synced)
            return fail(synced.error());
    if (auto synced = sync_path(versions, true); !synced)
        return fail(synced.error());

    // 2. Give it its version's name; a left-over of an earlier attempt at that version goes.
    const fs::path target = versions / version;
    if (fs::exists(fs::symlink_status(target, error))) {
        // A directory can't be renamed onto one that isn't empty, so the old one moves away first.
        // If deleting it fails, the clean-up at the end tries again.
        const fs::path old = versions / (".outgoing-" + version + "-" + random_suffix());
        fs::rename(target, old, error);
        if (error)
            return fail("install: move aside " + target.string() + ": " + error.message());
        fs::remove_all(old, error);
    }
    fs::rename(staging, target, error);
    if (error)
        return fail("install: rename to " + target.string() + ": " + error.message());
    // The new name must be on disk before `current` points to it. `staging` no longer exists, so
    // there is nothing for `fail` to remove.
    if (auto synced = sync_path(versions, true); !synced)
        return std::unexpected(synced.error());

    // 3. The swap: a new link renamed over `current` is the one atomic step.
    const fs::path new_link = layout.root / (".current-" + random_suffix());
    // The target is relative, "versions/1.2.0", and is resolved from the link's own directory, so
    // the root can be moved as a whole.
    fs::create_directory_symlink(fs::path("versions") / version, new_link, error);
    if (error)
        return std::unexpected("install: link " + new_link.string() + ": " + error.message());
    // rename replaces the link itself and doesn't follow it, so `current` exists at every moment.
    fs::rename(new_link, current_link, error);
    if (error) {
        fs::remove(new_link, error);
        return std::unexpected("install: replace " + current_link.string() + ": " +
                               error.message());
    }
    // An error from here comes after the swap: `current` already names the new version, and the
    // old ones are left in place.
    if (auto synced = sync_path(layout.root, true); !synced)
        return std::unexpected(synced.error());

    // Versions before the one just left are no longer needed; the one left and the one this
    // process runs from stay for whoever still runs them. Left-overs of interrupted attempts go
    // too: under the lock no other install is under way.
    for (const auto& dir : fs::directory_iterator(versions, error)) {
        // With 1.0.0 running, 1.1.0 current and 1.2.0 being installed, those three stay, while
        // 0.9.0 and any ".incoming-" directory go.
        const auto name = dir.path().filename();
        if (name != version && name != running.filename() && name != layout.running)
            fs::remove_all(dir.path(), error);
    }
    for (const auto& dir : fs::directory_iterator(layout.root, error))
        if (dir.path().filename().string().starts_with(".current-"))
            fs::remove(dir.path(), error);
    // The new version is in place, so a failed clean-up doesn't make the install fail.
    return {};
}

std::expected<void, std::string> can_execute(const fs::path& program) {
    const std::string failure = "cannot run " + program.string() + ": ";
    if (program.empty())
        return std::unexpected(std::string("cannot run: no program"));
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return std::unexpected(failure + "pipe: " + errno_text());
    // A writable copy for argv, made before fork because the child mustn't allocate memory.
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_t child = ::fork();
    if (child < 0) {
        std::string e = errno_text();
        ::close(report[0]);
        ::close(report[1]);
        return std::unexpected(failure + "fork: " + e);
    }
    if (child == 0) {
        // Only async-signal-safe calls here. Traced, the new image stops before it runs.
        int result[2] = {0, 0};
        // The first number tells the parent which call failed: 1 for ptrace, 0 for execve. The
        // second is its errno.
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            result[0] = 1;
        else
            ::execve(argv[0], argv, environ);
        result[1] = errno;
        (void)!::write(report[1], result, sizeof result);
        ::_exit(127);
    }
    ::close(report[1]);
    // The parent's write end is closed, so when exec closes the child's the read ends with 0
    // bytes. A full `result` means the start failed.
    int result[2] = {0, 0};
    ssize_t got;
    do
        got = ::read(report[0], result, sizeof result);
    while (got < 0 && errno == EINTR);
    ::close(report[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A successful exec stops the traced child before its first instruction. It is killed there
    // and waited for again, so no zombie remains.
    if (WIFSTOPPED(status)) {
        ::kill(child, SIGKILL);
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (got != static_cast<ssize_t>(sizeof result))
        return {}; // the pipe closed on exec: the program started
    // Without tracing, execve was not attempted, as the program would really have run. Permission
    // and file type are tested instead.
    if (result[0] == 1) {
        // Tracing is not allowed here: the checks the kernel makes first.
        if (::access(program.c_str(), X_OK) != 0)
            return std::unexpected(failure + errno_text());
        if (!is_program(program))
            return std::unexpected(failure + "not an executable file");
        return {};
    }
    return std::unexpected(failure + std::strerror(result[1]));
}

} // namespace shell::update
