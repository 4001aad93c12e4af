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
std::expected<void, std::string> verify_signature(std::string_view data, std::string_view signature,
                                                  const PublicKey& key);

} // namespace shell::update
