// minisign keys and signatures as the manifest and the build hand them over: any text. Input: a
// mode byte, then the text. A public key that parses is the key its canonical line names. A
// signature file that verifies against the fixed test key below is the one that key made (no
// edit of the comment or the signature slips through), and the in-memory and the file check
// agree. A signature made here over fuzzed data and comment verifies and gives the comment
// back; the version check takes only what the comment names.
// libFuzzer: -max_len=4096 -dict=minisign.dict
#include "fuzz_support.h"

#include "base64.h"
#include "update/minisign.h"
#include "update/semver.h"

#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>

using namespace shell::update;
using shell::detail::base64_decode;
using shell::detail::base64_encode;

namespace {

// The seed corpus's signatures were made with this key (seed bytes 1..32, key id "DORIMAFZ")
// over `signed_data`, with `signed_comment`.
constexpr std::string_view signed_data = "dorima release archive\n";
constexpr std::string_view signed_comment = "timestamp:1700000000\tfile:dorima-2.0.1-linux-x86_64.tar.gz\thashed";

struct TestKey {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
    std::string key_id = "DORIMAFZ";
    PublicKey parsed;

    TestKey() {
        FUZZ_CHECK(sodium_init() >= 0);
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
        for (std::size_t i = 0; i < seed.size(); ++i)
            seed[i] = static_cast<unsigned char>(i + 1);
        crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
        auto key = parse_public_key(key_line());
        FUZZ_CHECK(key.has_value());
        parsed = *key;
    }
    std::string key_line() const {
        return base64_encode("Ed" + key_id +
                             std::string(reinterpret_cast<const char*>(public_key.data()), public_key.size()));
    }
    std::string sign(std::string_view data, std::string_view comment) const {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), nullptr, 0);
        std::array<unsigned char, crypto_sign_BYTES> sig{}, global{};
        crypto_sign_detached(sig.data(), nullptr, digest, sizeof digest, secret_key.data());
        const std::string sig_bytes(reinterpret_cast<const char*>(sig.data()), sig.size());
        const std::string global_input = sig_bytes + std::string(comment);
        crypto_sign_detached(global.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(global_input.data()),
                             global_input.size(), secret_key.data());
        return "untrusted comment: signature from minisign secret key\n" +
               base64_encode("ED" + key_id + sig_bytes) + "\ntrusted comment: " + std::string(comment) +
               "\n" +
               base64_encode(std::string(reinterpret_cast<const char*>(global.data()), global.size())) +
               "\n";
    }
};

const TestKey& test_key() {
    static const TestKey key;
    return key;
}

void check_public_key(std::string_view text) {
    auto key = parse_public_key(text);
    if (!key)
        return;
    const std::string line =
        base64_encode("Ed" + std::string(reinterpret_cast<const char*>(key->key_id.data()), 8) +
                      std::string(reinterpret_cast<const char*>(key->key.data()), 32));
    for (const std::string& form :
         {line, "untrusted comment: minisign public key\n" + line + "\n",
          base64_encode("untrusted comment: minisign public key\n" + line + "\n")}) {
        auto again = parse_public_key(form);
        FUZZ_CHECK(again && again->key == key->key && again->key_id == key->key_id);
    }
}

void check_signature(std::string_view signature) {
    const TestKey& key = test_key();
    auto verified = verify_signature(signed_data, signature, key.parsed);
    if (verified)
        FUZZ_CHECK(*verified == signed_comment);
    // The installer checks the downloaded file in pieces; it must agree with the check in memory
    // for the prehashed form releases use.
    int fd = ::memfd_create("archive", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::write(fd, signed_data.data(), signed_data.size()) ==
               static_cast<ssize_t>(signed_data.size()));
    auto from_file = verify_file_signature(fd, signature, key.parsed);
    ::close(fd);
    if (from_file)
        FUZZ_CHECK(verified && *from_file == *verified);
}

void check_round_trip(fuzz::Input& input) {
    const TestKey& key = test_key();
    const std::string_view version = input.part();
    const std::string_view comment = input.part('\n'); // a comment is one line
    const std::string_view data = input.rest();
    const std::string file = key.sign(data, comment);
    for (const std::string& form : {file, base64_encode(file)}) {
        auto verified = verify_signature(data, form, key.parsed);
        // minisign's reader takes the comment as the line is: a final blank or CR is the line's.
        if (comment.ends_with('\r'))
            continue;
        FUZZ_CHECK(verified && *verified == comment);
    }
    // Only a version the comment mentions is taken; and the form the release process signs
    // names every semantic version.
    if (check_signed_version(comment, version))
        FUZZ_CHECK(comment.find(version) != std::string_view::npos);
    if (parse_version(version))
        FUZZ_CHECK(check_signed_version("timestamp:1700000000\tfile:" + archive_name(version) + "\thashed",
                                        version)
                       .has_value());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    switch (input.byte() % 3) {
    case 0:
        check_public_key(input.rest());
        break;
    case 1:
        check_signature(input.rest());
        break;
    default:
        check_round_trip(input);
        break;
    }
    return 0;
}
