#pragma once
// minisign signatures (Ed25519), both the legacy form over the file itself ("Ed") and the
// prehashed form over its BLAKE2b-512 digest ("ED"), with the trusted comment's global
// signature. Keys and signatures come as their text files or as base64 of those files.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace shell::update {

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

// The 152-character base64 of a two-line public-key file, the file itself, or its key line.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// `signature` as a manifest carries it: base64 of the signature file, or the file itself.
// Gives the trusted comment, byte for byte as signed.
std::expected<std::string, std::string>
verify_signature(std::string_view data, std::string_view signature, const PublicKey& key);

// The same over an open file, read from its start in pieces. Only the prehashed form: the
// legacy one would need the whole file in memory.
std::expected<std::string, std::string> verify_file_signature(int fd, std::string_view signature,
                                                              const PublicKey& key);

// The trusted comment must name `version`: as `version:<v>`, or as the release archive's name
// in minisign's own `file:dorima-<v>-<platform>.tar.gz`. Every version it names must be that one.
std::expected<void, std::string> check_signed_version(std::string_view trusted_comment,
                                                      std::string_view version);

// The release archive's file name for a version.
std::string archive_name(std::string_view version);

} // namespace shell::update
