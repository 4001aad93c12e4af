/*
 * Reads a gzip-compressed tar from front to back in one pass and writes its members below a target
 * directory. unpack_tar_gz pulls 512-byte headers through GzipReader, and the same reader then
 * feeds file data to write_entry. Nothing can be reread, so a member's data and padding must be
 * consumed exactly before the next header. The reader also keeps the running total against the
 * size limit. Failures come back as text and end the unpacking at once.
 */
#include "archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace shell::update {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t block = 512;
constexpr std::size_t chunk = 1 << 16;
// Long names and pax records are read into memory: a name is never this long.
constexpr std::size_t max_header_data = 64 * 1024;

std::string errno_text() {
    return std::strerror(errno);
}

// The tar stream inside the gzip file, handed out in pieces, never more than the limit.
class GzipReader {
  public:
    GzipReader(int fd, std::uint64_t limit) : fd_(fd), limit_(limit), in_(chunk) {
        // Adding 16 to the window bits makes zlib expect a gzip header and trailer. A constructor
        // can't return the failure, so `ok_` keeps it for read to report and tells the destructor
        // whether there is anything to end.
        ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
    }
    ~GzipReader() {
        if (ok_)
            inflateEnd(&z_);
    }
    // A copy would share zlib's internal state, and both destructors would free it.
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;

    // Exactly `n` bytes, or an error.
    std::expected<void, std::string> read(char* out, std::size_t n) {
        if (!ok_)
            return std::unexpected(std::string("archive: zlib failed to start"));
        // Checked before inflating and counted in unpacked bytes, so a tiny file that expands
        // hugely stops here. The message shows whole MiB: a limit of 536870912 gives 512.
        if (consumed_ + n > limit_)
            return std::unexpected("archive: larger than " + std::to_string(limit_ >> 20) +
                                   " MiB unpacked");
        consumed_ += n;
        z_.next_out = reinterpret_cast<Bytef*>(out);
        z_.avail_out = static_cast<uInt>(n);
        // Input left over from one call stays in `in_` for the next, so the file is read only when
        // that is used up. The end of the gzip stream is an error only while bytes are still owed.
        while (z_.avail_out > 0) {
            if (ended_)
                return std::unexpected(std::string("archive: truncated tar"));
            if (z_.avail_in == 0) {
                ssize_t got = ::read(fd_, in_.data(), in_.size());
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0)
                    return std::unexpected("archive: read: " + errno_text());
                if (got == 0)
                    return std::unexpected(std::string("archive: truncated gzip stream"));
                z_.next_in = reinterpret_cast<Bytef*>(in_.data());
                z_.avail_in = static_cast<uInt>(got);
            }
            int status = inflate(&z_, Z_NO_FLUSH);
            // Z_BUF_ERROR means no progress was possible yet, not damage; the loop goes round and
            // refills the input.
            if (status == Z_STREAM_END)
                ended_ = true;
            else if (status != Z_OK && status != Z_BUF_ERROR)
                return std::unexpected(std::string("archive: not a valid gzip stream"));
        }
        return {};
    }

    // A gzip stream can't be jumped over, so skipping inflates and discards; these bytes count
    // toward the limit too.
    std::expected<void, std::string> skip(std::uint64_t n) {
        char buffer[block];
        for (; n > 0; n -= std::min<std::uint64_t>(n, block))
            if (auto r = read(buffer, std::min<std::uint64_t>(n, block)); !r)
                return r;
        return {};
    }

  private:
    int fd_;
    std::uint64_t limit_;
    std::uint64_t consumed_ = 0;
    std::vector<char> in_;
    z_stream z_{};
    bool ok_ = false;
    bool ended_ = false;
};

// A tar field that fills its whole width has no terminating zero, hence strnlen.
std::string field(const char* p, std::size_t n) {
    return std::string(p, strnlen(p, n));
}

// Leading spaces are passed over; a zero byte, or a space after a digit, ends the number.
// "0000644" gives 6*64 + 4*8 + 4 = 420, and a blank field gives 0. Other characters are refused,
// including the binary form some tars use for huge sizes.
std::expected<std::uint64_t, std::string> octal(const char* p, std::size_t n) {
    std::uint64_t value = 0;
    bool any = false;
    for (std::size_t i = 0; i < n && p[i]; ++i) {
        if (p[i] == ' ') {
            if (any)
                break;
            continue;
        }
        // The value is tested before it is multiplied by 8, so it can't wrap round to a small
        // size.
        if (p[i] < '0' || p[i] > '7' || value > (UINT64_MAX >> 3))
            return std::unexpected(std::string("archive: malformed header"));
        value = value * 8 + static_cast<std::uint64_t>(p[i] - '0');
        any = true;
    }
    return value;
}

// "./bin/x" -> "bin/x"; refuses absolute names and "..".
std::expected<std::string, std::string> clean_path(std::string name) {
    if (name.starts_with("/"))
        return std::unexpected("archive: absolute name " + name);
    std::string out;
    std::size_t start = 0;
    while (start <= name.size()) {
        auto end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        std::string part = name.substr(start, end - start);
        // Compared as a whole part, so a name like "a..b" remains acceptable.
        if (part == "..")
            return std::unexpected("archive: name leaves the archive: " + name);
        // Empty parts come from doubled or trailing slashes: "bin//x/" becomes "bin/x". A name
        // such as "./" ends up empty, which the caller takes for the root.
        if (!part.empty() && part != ".")
            out += (out.empty() ? "" : "/") + part;
        start = end + 1;
    }
    return out;
}

// The "path" record of a pax extended header, if it has one.
std::string pax_path(std::string_view records) {
    // A record's length counts the whole record, its own digits included. In "13 path=a/bc\n" the
    // space is at 2, which leaves 13 - 2 - 2 = 9 characters: "path=a/bc".
    while (!records.empty()) {
        auto space = records.find(' ');
        if (space == std::string_view::npos)
            break;
        std::size_t length = 0;
        // The cap is tested before each multiplication, so a long run of digits can't overflow
        // `length`.
        for (char c : records.substr(0, space)) {
            if (c < '0' || c > '9' || length > max_header_data)
                return {};
            length = length * 10 + static_cast<std::size_t>(c - '0');
        }
        // A length that ends before the record's text or runs past the data stops the search; it
        // also keeps the subtraction below from wrapping.
        if (length <= space + 1 || length > records.size())
            break;
        auto record = records.substr(space + 1, length - space - 2); // without the final '\n'
        if (record.starts_with("path="))
            return std::string(record.substr(5));
        records.remove_prefix(length);
    }
    return {};
}

std::expected<void, std::string> make_directory(const fs::path& dir) {
    // A directory that exists already is accepted, since members share parents. lstat doesn't
    // follow links, so a symbolic link to a directory is refused.
    if (::mkdir(dir.c_str(), 0755) != 0) {
        struct stat st{};
        if (errno != EEXIST || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return std::unexpected("install: create " + dir.string() + ": " + errno_text());
    }
    // The mode asked for, whatever the umask made of it.
    if (::chmod(dir.c_str(), 0755) != 0)
        return std::unexpected("install: chmod " + dir.string() + ": " + errno_text());
    return {};
}

std::expected<void, std::string> write_entry(GzipReader& tar, const fs::path& path,
                                             std::uint64_t size, unsigned mode) {
    // O_EXCL makes an existing name an error, so a second member with the same path fails instead
    // of overwriting the first. The file stays 0600 until its data is complete.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected("install: create " + path.string() + ": " + errno_text());
    std::vector<char> buffer(chunk);
    std::string error;
    // An empty file skips this loop but is still created, given its mode and synced.
    for (std::uint64_t left = size; left > 0 && error.empty();) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        if (auto got = tar.read(buffer.data(), n); !got) {
            error = got.error();
            break;
        }
        left -= n;
        for (std::size_t done = 0; done < n;) {
            ssize_t w = ::write(fd, buffer.data() + done, n - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                error = "install: write " + path.string() + ": " + errno_text();
                break;
            }
            done += static_cast<std::size_t>(w);
        }
    }
    // fchmod sets the exact mode, where the one given to open would be trimmed by the umask.
    if (error.empty() && (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0))
        error = "install: write " + path.string() + ": " + errno_text();
    ::close(fd);
    if (!error.empty())
        return std::unexpected(error);
    return {};
}

} // namespace

std::expected<std::set<fs::path>, std::string>
unpack_tar_gz(const fs::path& archive, const fs::path& into, const UnpackLimits& limits) {
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected("archive: open " + archive.string() + ": " + errno_text());
    // GzipReader only borrows the descriptor, so this closes it on every return below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    GzipReader tar(fd, limits.max_total_bytes);
    std::set<fs::path> directories;
    // mkdir makes one level only, so the parent of `into` must exist already.
    if (auto made = make_directory(into); !made)
        return std::unexpected(made.error());
    directories.insert(into);

    std::string long_name;
    char h[block];
    for (std::size_t entries = 0;; ++entries) {
        if (entries > limits.max_entries)
            return std::unexpected("archive: more than " + std::to_string(limits.max_entries) +
                                   " entries");
        if (auto r = tar.read(h, block); !r)
            return std::unexpected(r.error());
        if (std::all_of(h, h + block, [](char c) { return c == 0; }))
            break; // end of archive; whatever follows is never inflated
        auto size = octal(h + 124, 12);
        auto mode = octal(h + 100, 8);
        if (!size || !mode)
            return std::unexpected(size ? mode.error() : size.error());
        // Data is filled up to whole blocks: 1000 bytes need (512 - 488) % 512 = 24 more. The
        // outer remainder turns 512 into 0 when the size is already a multiple.
        const std::uint64_t padding = (block - *size % block) % block;
        const char type = h[156];

        // These members make no file. Their size is bounded before memory is taken for it. 'L' and
        // 'x' can name the next member; 'g' is read only to reach the header after it.
        if (type == 'L' || type == 'x' || type == 'g') {
            if (*size > max_header_data)
                return std::unexpected(std::string("archive: header record too long"));
            std::string data(static_cast<std::size_t>(*size), '\0');
            if (auto r = tar.read(data.data(), data.size()); !r)
                return std::unexpected(r.error());
            if (auto r = tar.skip(padding); !r)
                return std::unexpected(r.error());
            if (type == 'L') // GNU long name for the next member
                long_name = data.substr(0, strnlen(data.data(), data.size()));
            else if (type == 'x')
                long_name = pax_path(data);
            continue;
        }
        std::string name = field(h, 100);
        if (std::memcmp(h + 257, "ustar", 5) == 0 && h[345])
            name = field(h + 345, 155) + "/" + name;
        // Overrides the name in the header, and is emptied so that it applies to one member only.
        if (!long_name.empty())
            name = std::exchange(long_name, {});
        auto path = clean_path(name);
        if (!path)
            return std::unexpected(path.error());
        const bool directory = type == '5';
        // '0' and the zero byte mark regular files, and '7' is handled as one. Links, devices and
        // other types end the unpacking.
        if (!directory && type != '0' && type != '\0' && type != '7')
            return std::unexpected("archive: " + *path + " is neither a file nor a directory");
        if (directory && *size != 0)
            return std::unexpected("archive: malformed header");

        // Parents first, each as a plain directory of ours: the archive makes no links.
        fs::path target = into;
        std::string rest = *path;
        // For the file "bin/x" the first round makes into/bin; the second appends "x" and leaves
        // before making it a directory. For a directory the last part is made as well.
        for (std::size_t start = 0; !rest.empty() && start < rest.size();) {
            auto end = rest.find('/', start);
            if (end == std::string::npos)
                end = rest.size();
            target /= rest.substr(start, end - start);
            start = end + 1;
            if (end == rest.size() && !directory)
                break;
            if (auto made = make_directory(target); !made)
                return std::unexpected(made.error());
            directories.insert(target);
        }
        // An empty path is the root, which exists already. Any data is skipped to stay in step
        // with the next header.
        if (directory || path->empty()) {
            if (auto r = tar.skip(*size + padding); !r)
                return std::unexpected(r.error());
            continue;
        }
        // Only the execute bits are looked at, so 0700 becomes 0755 and a setuid bit is dropped.
        const unsigned file_mode = (*mode & 0111) ? 0755 : 0644;
        if (auto written = write_entry(tar, target, *size, file_mode); !written)
            return std::unexpected(written.error());
        if (auto r = tar.skip(padding); !r)
            return std::unexpected(r.error());
    }
    return directories;
}

} // namespace shell::update
