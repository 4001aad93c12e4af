#pragma once
// Reads a gzip-compressed tar archive (ustar/GNU/pax as tar writes them) into its regular files
// and directories; links, devices and names that leave the archive's root are refused.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace shell::update {

struct ArchiveEntry {
    std::string path; // relative, '/'-separated, no "." or ".." parts
    bool directory = false;
    unsigned mode = 0644;
    std::string bytes;
};

std::expected<std::vector<ArchiveEntry>, std::string> read_tar_gz(std::string_view archive);

} // namespace shell::update
