#include "minisign.h"

#include "../base64.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace shell::update {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' '))
        s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    return s;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        auto line = trim(text.substr(start, end - start));
        if (!line.empty())
            lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// The file's text: given as is, or base64 of it.
std::string file_text(std::string_view given) {
    given = trim(given);
    if (given.starts_with("untrusted comment:"))
        return std::string(given);
    if (auto decoded = detail::base64_decode(std::string(given));
        decoded && decoded->starts_with("untrusted comment:"))
        return *decoded;
    return std::string(given);
}

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

} // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
    std::string file = file_text(text);
    auto lines = lines_of(file);
    std::string_view key_line;
    if (lines.size() == 2 && lines[0].starts_with("untrusted comment:"))
        key_line = lines[1];
    else if (lines.size() == 1)
        key_line = lines[0];
    else
        return std::unexpected(std::string("update public key: not a minisign public key"));
    auto bytes = detail::base64_decode(std::string(key_line));
    if (!bytes || bytes->size() != 42 || !bytes->starts_with("Ed"))
        return std::unexpected(std::string("update public key: not a minisign Ed25519 public key"));
    PublicKey key;
    std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes->begin() + 10, 32, key.key.begin());
    return key;
}

std::expected<void, std::string> verify_signature(std::string_view data, std::string_view signature,
                                                  const PublicKey& key) {
    if (!sodium_ready())
        return std::unexpected(std::string("signature: libsodium failed to start"));
    std::string file = file_text(signature);
    auto lines = lines_of(file);
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
        !lines[2].starts_with("trusted comment: "))
        return std::unexpected(std::string("signature: not a minisign signature"));
    auto sig = detail::base64_decode(std::string(lines[1]));
    auto global = detail::base64_decode(std::string(lines[3]));
    if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
        return std::unexpected(std::string("signature: malformed minisign signature"));
    const bool prehashed = sig->starts_with("ED");
    if (!prehashed && !sig->starts_with("Ed"))
        return std::unexpected(std::string("signature: unsupported signature algorithm"));
    if (std::memcmp(key.key_id.data(), sig->data() + 2, key.key_id.size()) != 0)
        return std::unexpected(
            std::string("signature: made with another key than the configured one"));
    const auto* ed = reinterpret_cast<const unsigned char*>(sig->data() + 10);

    int verified;
    if (prehashed) {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        verified = crypto_sign_verify_detached(ed, digest, sizeof digest, key.key.data());
    } else {
        verified = crypto_sign_verify_detached(
            ed, reinterpret_cast<const unsigned char*>(data.data()), data.size(), key.key.data());
    }
    if (verified != 0)
        return std::unexpected(std::string("signature: the archive does not match its signature"));

    // The trusted comment is signed together with the signature itself.
    std::string trusted(sig->data() + 10, crypto_sign_BYTES);
    trusted += lines[2].substr(std::string_view("trusted comment: ").size());
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(trusted.data()),
                                    trusted.size(), key.key.data()) != 0)
        return std::unexpected(
            std::string("signature: the trusted comment does not match its signature"));
    return {};
}

} // namespace shell::update
