#pragma once
// Unpacks a gzip-compressed tar archive (ustar/GNU/pax as tar writes them) into a directory,
// reading and writing in pieces: regular files and directories only; links, devices and names
// that leave the archive's root are refused, as is anything past the limits.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>

namespace shell::update {

struct UnpackLimits {
    std::uint64_t max_total_bytes = std::uint64_t(512) << 20; // the tar stream, headers included
    std::size_t max_entries = 10000;
};

// Programs (any execute bit in the archive) are made 0755, other files 0644, directories
// 0755, whatever the archive or the umask say. Every file is synced; the directories made
// (`into` among them) are given back so the caller can sync them once complete. On an error
// what was unpacked stays for the caller to remove.
std::expected<std::set<std::filesystem::path>, std::string>
unpack_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& into,
              const UnpackLimits& limits = {});

} // namespace shell::update
