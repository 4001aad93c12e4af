/*
 * Decodes minisign keys and signatures, checks them with libsodium, and matches the signed trusted
 * comment against a version. Both verify functions take the same path: parse_signature splits the
 * text and compares key ids, the message is the data itself or its digest, and finish makes two
 * Ed25519 checks before handing back the trusted comment. That comment then belongs in
 * check_signed_version, which does no cryptography and so relies on having been given a verified
 * one.
 */
#include "minisign.h"

#include "../base64.h"

#include "manifest.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace shell::update {

namespace {

// Takes spaces and line endings off both ends, but not tabs. The result is a view into the
// caller's text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' '))
        s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    return s;
}

// Non-empty lines without their line ending; nothing else is taken off.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, which is why the parsers below keep the decoded file in a local
    // variable for as long as they use its lines.
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        auto line = text.substr(start, end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        // Trimming only decides whether the line is blank; the line is stored untrimmed, because
        // blanks at the end of a trusted comment are part of what was signed.
        if (!trim(line).empty())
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
    // A bare key line is valid base64 too, but decodes to bytes that start with "Ed". The prefix
    // test therefore lets it fall through and be returned as given.
    if (auto decoded = detail::base64_decode(std::string(given));
        decoded && decoded->starts_with("untrusted comment:"))
        return *decoded;
    return std::string(given);
}

bool sodium_ready() {
    // sodium_init gives 0 on the first start, 1 if already started and -1 on failure. The static
    // runs it once, even with several threads, and a failure is remembered for the life of the
    // process.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

} // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
    std::string file = file_text(text);
    auto lines = lines_of(file);
    std::string_view key_line;
    // Two lines must be comment and key; a single line is taken as the key alone. Blank lines were
    // already dropped.
    if (lines.size() == 2 && trim(lines[0]).starts_with("untrusted comment:"))
        key_line = trim(lines[1]);
    else if (lines.size() == 1)
        key_line = trim(lines[0]);
    else
        return std::unexpected(std::string("update public key: not a minisign public key"));
    auto bytes = detail::base64_decode(std::string(key_line));
    // 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the key. The copies below rely on
    // this size.
    if (!bytes || bytes->size() != 42 || !bytes->starts_with("Ed"))
        return std::unexpected(std::string("update public key: not a minisign Ed25519 public key"));
    PublicKey key;
    std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes->begin() + 10, 32, key.key.begin());
    return key;
}

namespace {

// `line` and `global` hold decoded binary that may contain zero bytes, so they are used by size
// and offset, never as C strings.
struct ParsedSignature {
    bool prehashed = false;
    std::string line;   // algorithm, key id, signature
    std::string global; // signature of the signature and the trusted comment
    std::string trusted_comment;
};

std::expected<ParsedSignature, std::string> parse_signature(std::string_view signature,
                                                            const PublicKey& key) {
    // Done before any parsing, so both verify functions can hash as soon as this function has
    // succeeded.
    if (!sodium_ready())
        return std::unexpected(std::string("signature: libsodium failed to start"));
    std::string file = file_text(signature);
    auto lines = lines_of(file);
    constexpr std::string_view trusted_prefix = "trusted comment: ";
    // The four lines are untrusted comment, signature, trusted comment and global signature. The
    // third is tested untrimmed, since its exact bytes are signed.
    if (lines.size() != 4 || !trim(lines[0]).starts_with("untrusted comment:") ||
        !lines[2].starts_with(trusted_prefix))
        return std::unexpected(std::string("signature: not a minisign signature"));
    auto sig = detail::base64_decode(std::string(trim(lines[1])));
    auto global = detail::base64_decode(std::string(trim(lines[3])));
    // 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the signature. The fixed offsets
    // used here and in finish are valid only because of this check.
    if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
        return std::unexpected(std::string("signature: malformed minisign signature"));
    ParsedSignature parsed;
    // The two forms differ only in the case of the second letter, so the comparison must stay
    // case-sensitive.
    parsed.prehashed = sig->starts_with("ED");
    if (!parsed.prehashed && !sig->starts_with("Ed"))
        return std::unexpected(std::string("signature: unsupported signature algorithm"));
    // A matching id proves nothing by itself; it gives a clearer error than a failed check would.
    // The proof is in finish.
    if (std::memcmp(key.key_id.data(), sig->data() + 2, key.key_id.size()) != 0)
        return std::unexpected(
            std::string("signature: made with another key than the configured one"));
    parsed.line = std::move(*sig);
    parsed.global = std::move(*global);
    // Exactly as signed: a comment may well end in a blank.
    parsed.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    return parsed;
}

// `message` is whatever the signature covers: the data for the legacy form, the 64-byte digest for
// the prehashed one. The trusted comment is returned only after both checks hold.
std::expected<std::string, std::string> finish(const ParsedSignature& parsed,
                                               const unsigned char* message, std::size_t size,
                                               const PublicKey& key) {
    // Skips the 2 algorithm bytes and the 8 bytes of key id.
    const auto* ed = reinterpret_cast<const unsigned char*>(parsed.line.data() + 10);
    if (crypto_sign_verify_detached(ed, message, size, key.key.data()) != 0)
        return std::unexpected(std::string("signature: the archive does not match its signature"));
    // The trusted comment is signed together with the signature itself.
    std::string trusted = parsed.line.substr(10, crypto_sign_BYTES) + parsed.trusted_comment;
    // With the comment "version:1.2.0" this covers 64 + 13 = 77 bytes. It ties the comment to this
    // one signature, so a comment taken from another release's signature fails.
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(parsed.global.data()),
                                    reinterpret_cast<const unsigned char*>(trusted.data()),
                                    trusted.size(), key.key.data()) != 0)
        return std::unexpected(
            std::string("signature: the trusted comment does not match its signature"));
    return parsed.trusted_comment;
}

} // namespace

std::expected<std::string, std::string>
verify_signature(std::string_view data, std::string_view signature, const PublicKey& key) {
    auto parsed = parse_signature(signature, key);
    if (!parsed)
        return std::unexpected(parsed.error());
    if (!parsed->prehashed)
        return finish(*parsed, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                      key);
    // The digest length is part of BLAKE2b's input, so it must be the full 64 bytes; a shorter
    // digest is not a prefix of the longer one. No key is used.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    return finish(*parsed, digest, sizeof digest, key);
}

std::expected<std::string, std::string> verify_file_signature(int fd, std::string_view signature,
                                                              const PublicKey& key) {
    // Parsed first, so a malformed signature or a wrong key id fails before the file is read.
    auto parsed = parse_signature(signature, key);
    if (!parsed)
        return std::unexpected(parsed.error());
    if (!parsed->prehashed)
        return std::unexpected(std::string(
            "signature: a legacy signature; releases are signed prehashed (minisign -S)"));
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> buffer(1 << 16);
    for (off_t at = 0;;) {
        // Reading at an explicit offset neither uses nor moves the descriptor's position, so it
        // does not matter where earlier writing left it. Short reads are fine, as `at` advances by
        // what was really read, and an interrupted read repeats the same offset.
        ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected("signature: read the archive: " + std::string(strerror(errno)));
        if (n == 0)
            break;
        crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
        at += n;
    }
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, digest, sizeof digest);
    return finish(*parsed, digest, sizeof digest, key);
}

// Version 1.2.0 gives "dorima-1.2.0-linux-x86_64.tar.gz". check_signed_version spells out the same
// prefix and suffix, so the two must change together.
std::string archive_name(std::string_view version) {
    return "dorima-" + std::string(version) + "-" + platform_key + ".tar.gz";
}

std::expected<void, std::string> check_signed_version(std::string_view trusted_comment,
                                                      std::string_view version) {
    const std::string prefix = "dorima-";
    const std::string suffix = std::string("-") + platform_key + ".tar.gz";
    bool named = false;
    // Fields are separated by tabs. The last one sets `start` to size + 1, which ends the loop; an
    // empty comment still yields one empty field, which is ignored.
    for (std::size_t start = 0; start <= trusted_comment.size();) {
        auto end = trusted_comment.find('\t', start);
        if (end == std::string_view::npos)
            end = trusted_comment.size();
        std::string_view field = trusted_comment.substr(start, end - start);
        start = end + 1;
        std::optional<std::string_view> signed_version;
        if (field.starts_with("version:")) {
            signed_version = field.substr(8);
        } else if (field.starts_with("file:")) {
            std::string_view file = field.substr(5);
            if (auto slash = file.rfind('/'); slash != std::string_view::npos)
                file.remove_prefix(slash + 1);
            // The strict size test keeps prefix and suffix from overlapping and the version from
            // being empty. For "dorima-1.2.0-linux-x86_64.tar.gz", 32 - 7 - 20 leaves the 5
            // characters "1.2.0". An archive for another platform does not match and so names no
            // version.
            if (file.size() > prefix.size() + suffix.size() && file.starts_with(prefix) &&
                file.ends_with(suffix))
                signed_version =
                    file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
        }
        if (!signed_version)
            continue;
        // Compared as text, not by precedence: "1.2.0+1" is not "1.2.0". One differing field fails
        // the whole comment, even after another field matched.
        if (*signed_version != version)
            return std::unexpected("signature: signed for version " + std::string(*signed_version) +
                                   ", not " + std::string(version));
        named = true;
    }
    // Without this, a validly signed comment that mentions no version would pass for any version.
    if (!named)
        return std::unexpected("signature: the trusted comment names no version (expected " +
                               archive_name(version) + ")");
    return {};
}

} // namespace shell::update
