#include "archive.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace shell::update {

namespace {

constexpr std::size_t block = 512;
constexpr std::size_t max_unpacked = std::size_t(1) << 30;

std::expected<std::string, std::string> gunzip(std::string_view in) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        return std::unexpected(std::string("archive: zlib failed to start"));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    std::string out;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        if (out.size() >= max_unpacked) {
            inflateEnd(&z);
            return std::unexpected(std::string("archive: larger than 1 GiB unpacked"));
        }
        std::size_t used = out.size();
        out.resize(used + (1 << 20));
        z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        z.avail_out = 1 << 20;
        status = inflate(&z, Z_NO_FLUSH);
        out.resize(out.size() - z.avail_out);
        if (status != Z_OK && status != Z_STREAM_END) {
            inflateEnd(&z);
            return std::unexpected(std::string("archive: not a valid gzip stream"));
        }
        if (status == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
            inflateEnd(&z);
            return std::unexpected(std::string("archive: truncated gzip stream"));
        }
    }
    inflateEnd(&z);
    return out;
}

std::string field(const char* p, std::size_t n) {
    return std::string(p, strnlen(p, n));
}

std::expected<std::size_t, std::string> octal(const char* p, std::size_t n) {
    std::size_t value = 0;
    bool any = false;
    for (std::size_t i = 0; i < n && p[i]; ++i) {
        if (p[i] == ' ') {
            if (any)
                break;
            continue;
        }
        if (p[i] < '0' || p[i] > '7')
            return std::unexpected(std::string("archive: malformed header"));
        value = value * 8 + static_cast<std::size_t>(p[i] - '0');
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
        if (part == "..")
            return std::unexpected("archive: name leaves the archive: " + name);
        if (!part.empty() && part != ".")
            out += (out.empty() ? "" : "/") + part;
        start = end + 1;
    }
    return out;
}

// The "path" record of a pax extended header, if it has one.
std::string pax_path(std::string_view records) {
    while (!records.empty()) {
        auto space = records.find(' ');
        if (space == std::string_view::npos)
            break;
        std::size_t length = 0;
        for (char c : records.substr(0, space))
            length = length * 10 + static_cast<std::size_t>(c - '0');
        if (length == 0 || length > records.size())
            break;
        auto record = records.substr(space + 1, length - space - 2); // without the final '\n'
        if (record.starts_with("path="))
            return std::string(record.substr(5));
        records.remove_prefix(length);
    }
    return {};
}

} // namespace

std::expected<std::vector<ArchiveEntry>, std::string> read_tar_gz(std::string_view archive) {
    auto tar = gunzip(archive);
    if (!tar)
        return std::unexpected(tar.error());
    std::vector<ArchiveEntry> entries;
    std::string long_name;
    for (std::size_t at = 0;;) {
        if (at + block > tar->size())
            return std::unexpected(std::string("archive: truncated tar"));
        const char* h = tar->data() + at;
        if (std::all_of(h, h + block, [](char c) { return c == 0; }))
            break; // end of archive
        auto size = octal(h + 124, 12);
        auto mode = octal(h + 100, 8);
        if (!size || !mode)
            return std::unexpected(size ? mode.error() : size.error());
        const char type = h[156];
        const std::size_t data_at = at + block;
        if (data_at + *size > tar->size())
            return std::unexpected(std::string("archive: truncated tar"));
        std::string_view data(tar->data() + data_at, *size);
        at = data_at + (*size + block - 1) / block * block;

        if (type == 'L') { // GNU long name for the next member
            long_name = std::string(data.substr(0, strnlen(data.data(), data.size())));
            continue;
        }
        if (type == 'x') {
            long_name = pax_path(data);
            continue;
        }
        if (type == 'g')
            continue;
        std::string name = field(h, 100);
        if (std::memcmp(h + 257, "ustar", 5) == 0 && h[345])
            name = field(h + 345, 155) + "/" + name;
        if (!long_name.empty())
            name = std::exchange(long_name, {});
        auto path = clean_path(name);
        if (!path)
            return std::unexpected(path.error());
        if (path->empty())
            continue; // the root itself
        if (type == '5') {
            entries.push_back({*path, true, static_cast<unsigned>(*mode & 0777), {}});
        } else if (type == '0' || type == '\0' || type == '7') {
            entries.push_back(
                {*path, false, static_cast<unsigned>(*mode & 0777), std::string(data)});
        } else {
            return std::unexpected("archive: " + *path + " is neither a file nor a directory");
        }
    }
    return entries;
}

} // namespace shell::update
