/*
 * Reads whole files, creates private directories and replaces files through a temporary that is
 * renamed into place. Failures travel as the text of errno, and Descriptor closes what was opened
 * on early returns. replace_file and remove_torn_replacements share one naming pattern for
 * temporaries, so a change to one must be made in the other.
 */
#include "records/files.h"

#include "records/utf8.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dorima::files {

namespace {

std::string os_error(int error) {
    return std::strerror(error);
}

// Closes the descriptor on every path out of a function.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

std::expected<std::string, std::string> read_bytes(const std::filesystem::path& path) {
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        return std::unexpected(os_error(errno));
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal arrived before any data; the read is repeated, not reported.
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
    auto bytes = read_bytes(path);
    if (!bytes)
        return bytes;
    if (!utf8::is_valid(*bytes))
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return bytes;
}

// Works from the deepest existing ancestor down: with only /a present, /a/b/c recurses to /a, then
// makes /a/b and /a/b/c.
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir) {
    if (dir.empty())
        return {};
    struct stat info {};
    if (::stat(dir.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return {};
        return std::unexpected(os_error(EEXIST));
    }
    if (errno != ENOENT)
        return std::unexpected(os_error(errno));
    // The comparison ends the recursion at the root, whose parent is itself.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto parent = create_private_dirs(dir.parent_path()); !parent)
            return parent;
    }
    // EEXIST is accepted because another process may create the directory after the stat, and
    // because "a/b/" has "a/b" as its parent, which the recursion has just made.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(os_error(errno));
    return {};
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes) {
    // The temporary's name never ends in the target's extension, so a listing that
    // looks for ".json" files cannot pick up a half-written one.
    std::string temporary =
        (path.parent_path() / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    // mkostemp writes the chosen name into the string, so the later unlink and rename act on the
    // real file.
    Descriptor file{::mkostemp(temporary.data(), O_CLOEXEC)}; // created 0600
    if (file.fd < 0)
        return std::unexpected(os_error(errno));
    // The error arrives by value, so the unlink cannot overwrite the errno being reported.
    auto fail = [&](int error) -> std::expected<void, std::string> {
        ::unlink(temporary.c_str());
        return std::unexpected(os_error(error));
    };
    for (std::size_t written = 0; written < bytes.size();) {
        ssize_t n = ::write(file.fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        // A write may take only part of the bytes; the next one starts where it stopped.
        written += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, or a crash could leave the target's name on contents that never
    // reached the disk.
    if (::fsync(file.fd) != 0)
        return fail(errno);
    // Taken out of the guard so that the result of close can be checked and the descriptor is not
    // closed twice.
    int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0)
        return fail(errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return fail(errno);
    // Make the rename itself durable; a failure here loses nothing already written.
    Descriptor dir{::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0)
        ::fsync(dir.fd);
    return {};
}

std::size_t remove_torn_replacements(const std::filesystem::path& dir) {
    std::size_t removed = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
         it.increment(error)) {
        // ".<name>.tmp-XXXXXX", as replace_file names them.
        const std::string name = it->path().filename().string();
        const auto mark = name.rfind(".tmp-");
        // The mark and its six characters take 11: ".history.json.tmp-Ab12Cd" has the mark at 13
        // and a length of 24. A bare ".tmp-Ab12Cd" has it at 0 and is kept.
        if (name.size() > 1 && name[0] == '.' && mark != std::string::npos && mark > 0 &&
            name.size() == mark + 11 && it->is_regular_file(error) && ::unlink(it->path().c_str()) == 0)
            ++removed;
    }
    return removed;
}

std::string quoted(const std::filesystem::path& path) {
    std::string out = "\"";
    for (char c : path.string()) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::int64_t millis_since_epoch(std::chrono::system_clock::time_point time) {
    auto since = time.time_since_epoch();
    if (since.count() < 0)
        return 0;
    // The cast drops the fraction: 1.2349 seconds becomes 1234.
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

} // namespace dorima::files
