/*
 * Makes a fresh Ed25519 key pair with a random key id and signs test data with it, so that no real
 * secret key is needed. The constructor fills the three arrays, and the other methods only read
 * them, so the public key and the signatures from one object belong together. signature_file does
 * the signing: first the data or its digest, then that signature joined with the trusted comment.
 * The two base64 methods wrap its text once more.
 */
#pragma once
// A minisign key pair made for one test run, and signatures by it, in the forms a release
// process hands out: the public key as base64 of its two-line file, signatures as base64 of
// their four-line file.
#include "../src/base64.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>

namespace shell::testing {

// Prehashed signs a BLAKE2b digest of the data and is tagged "ED"; Legacy signs the data itself
// and is tagged "Ed".
enum class SignatureForm { Prehashed, Legacy };

class TestSigningKey {
  public:
    TestSigningKey() {
        // sodium_init returns 1 when the library is already set up, so only a negative result is a
        // failure and several keys can be made in one process.
        if (sodium_init() < 0)
            return;
        crypto_sign_keypair(public_.data(), secret_.data());
        randombytes_buf(key_id_.data(), key_id_.size());
    }

    // Base64 of "untrusted comment: …\n<base64 of Ed + key id + key>\n": 152 characters.
    std::string public_key_base64() const {
        // 2 + 8 + 32 = 42 bytes, which become 56 base64 characters. The tag is "Ed" for the key
        // whichever form the signatures take.
        std::string raw = "Ed" + bytes(key_id_) + bytes(public_);
        std::string file = "untrusted comment: minisign public key " + key_id_hex() + "\n" +
                           detail::base64_encode(raw) + "\n";
        return detail::base64_encode(file);
    }

    // Returns the four lines as plain text. A test can pass its own trusted comment, which is
    // signed along with the rest.
    std::string signature_file(
        std::string_view data, SignatureForm form = SignatureForm::Prehashed,
        std::string trusted_comment = "timestamp:1700000000\tfile:release.tar.gz") const {
        std::array<unsigned char, crypto_sign_BYTES> sig{};
        if (form == SignatureForm::Prehashed) {
            // The digest has the greatest length BLAKE2b allows, 64 bytes, and is made without a
            // key.
            unsigned char digest[crypto_generichash_BYTES_MAX];
            crypto_generichash(digest, sizeof digest,
                               reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                               nullptr, 0);
            crypto_sign_detached(sig.data(), nullptr, digest, sizeof digest, secret_.data());
        } else {
            crypto_sign_detached(sig.data(), nullptr,
                                 reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                 secret_.data());
        }
        // The second signature covers the raw first signature followed by the comment's text,
        // without the "trusted comment: " label or the line break. Changing either part afterwards
        // makes it invalid.
        std::string global_input = bytes(sig) + trusted_comment;
        std::array<unsigned char, crypto_sign_BYTES> global{};
        crypto_sign_detached(global.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(global_input.data()),
                             global_input.size(), secret_.data());
        // 2 + 8 + 64 = 74 bytes. The tag must agree with the branch taken above, since it tells a
        // verifier whether to hash the data first.
        std::string line =
            (form == SignatureForm::Prehashed ? "ED" : "Ed") + bytes(key_id_) + bytes(sig);
        return "untrusted comment: signature from minisign secret key\n" +
               detail::base64_encode(line) + "\ntrusted comment: " + trusted_comment + "\n" +
               detail::base64_encode(bytes(global)) + "\n";
    }

    std::string signature_base64(std::string_view data,
                                 SignatureForm form = SignatureForm::Prehashed) const {
        return detail::base64_encode(signature_file(data, form));
    }

    // As `minisign -S -m dorima-<version>-linux-x86_64.tar.gz` signs a release archive.
    std::string release_signature_base64(std::string_view data, const std::string& version) const {
        // The version appears only in the trusted comment, so the same data signed for two
        // versions differs in the comment and the signature over it.
        return detail::base64_encode(signature_file(
            data, SignatureForm::Prehashed,
            "timestamp:1700000000\tfile:dorima-" + version + "-linux-x86_64.tar.gz\thashed"));
    }

  private:
    // The explicit length keeps zero bytes, which random keys and signatures may contain.
    template <std::size_t N> static std::string bytes(const std::array<unsigned char, N>& a) {
        return std::string(reinterpret_cast<const char*>(a.data()), N);
    }
    std::string key_id_hex() const {
        static const char* digits = "0123456789ABCDEF";
        std::string out;
        // Runs from the last byte to the first, printing the id as a little-endian number: bytes
        // 01 02 03 04 05 06 07 08 give "0807060504030201".
        for (auto it = key_id_.rbegin(); it != key_id_.rend(); ++it) {
            out += digits[*it >> 4];
            out += digits[*it & 15];
        }
        return out;
    }

    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_{};
    std::array<unsigned char, 8> key_id_{};
};

} // namespace shell::testing
