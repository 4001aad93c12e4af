// The updater's pure parts: versions, manifests, signatures, archives and the versioned install.
#include "../src/update/archive.h"
#include "../src/update/install.h"
#include "../src/update/manifest.h"
#include "../src/update/minisign.h"
#include "../src/update/semver.h"
#include "test_signing_key.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

using namespace shell::update;
using shell::testing::SignatureForm;
using shell::testing::TestSigningKey;
namespace fs = std::filesystem;

namespace {

int order(const char* a, const char* b) {
    auto c = compare(*parse_version(a), *parse_version(b));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, const std::string& bytes,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, perms);
}

struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "dorima-update-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

int shell_run(const std::string& command) {
    return std::system(command.c_str());
}

// A release archive as tar makes it: bin/<program> and the web-process extension.
std::string make_archive(const fs::path& work, const std::string& program_bytes,
                         const std::string& extra = "") {
    fs::path stage = work / "stage";
    fs::remove_all(stage);
    write_file(stage / "bin" / "dorima", program_bytes,
               fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    write_file(stage / "lib" / "web-extensions" / "libdorima-bytes.so",
               "extension " + program_bytes);
    if (!extra.empty())
        write_file(stage / extra, "extra");
    fs::path out = work / "release.tar.gz";
    EXPECT_EQ(shell_run("tar -czf '" + out.string() + "' -C '" + stage.string() + "' ."), 0);
    return read_file(out);
}

// ROOT/versions/<version>/{bin/dorima, lib/web-extensions/…} and ROOT/current, as the install step
// leaves them.
InstallLayout make_installed(const fs::path& root, const std::string& version,
                             const std::string& program_bytes) {
    fs::path dir = root / "versions" / version;
    write_file(dir / "bin" / "dorima", program_bytes, fs::perms::owner_all);
    write_file(dir / "lib" / "web-extensions" / "libdorima-bytes.so", "extension " + program_bytes);
    fs::create_directory_symlink(fs::path("versions") / version, root / "current");
    return *find_layout(dir / "bin" / "dorima");
}

} // namespace

TEST(Versions, CompareUnderSemanticVersionRules) {
    struct Case {
        const char *a, *b;
        int expected;
    };
    const Case cases[] = {
        {"2.0.0", "2.0.0-45", 1},
        {"2.0.0-45", "2.0.0-45", 0},
        {"2.0.0-46", "2.0.0-45", 1},
        {"2.0.0-100", "2.0.0-45", 1},
        {"2.0.0-alpha", "2.0.0-45", 1},
        {"2.0.0-45.1", "2.0.0-45", 1},
        {"2.0.1-1", "2.0.0", 1},
        {"1.10.0", "1.9.9", 1},
        {"2.0.0+build.5", "2.0.0", 0},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.beta", "1.0.0-beta", -1},
        {"1.0.0-beta.11", "1.0.0-rc.1", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1},
        {"10.0.0", "9.99.99", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(order(c.a, c.b), c.expected);
        EXPECT_EQ(order(c.b, c.a), -c.expected);
    }
}

TEST(Versions, RefuseWhatIsNotASemanticVersion) {
    for (const char* bad : {"", "2", "2.0", "2.0.0.0", "v2.0.0", "02.0.0", "2.0.0-", "2.0.0-01",
                            "2.0.0-a..b", "2.0.0+", "2.0.x", "-1.0.0", "2.0.0-ä"}) {
        SCOPED_TRACE(bad);
        auto v = parse_version(bad);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error(), "not a semantic version: " + std::string(bad));
    }
}

TEST(Manifest, BothFormsAndTheirFaults) {
    struct Case {
        const char* name;
        std::string json;
        std::optional<std::string> error; // nullopt: parses
    };
    const Case cases[] = {
        {"per platform",
         R"({"version":"2.1.0","notes":"Новое","pub_date":"2026-12-01T10:00:00Z","platforms":{
             "darwin-x86_64":{"url":"https://x/mac.tar.gz","signature":"mac"},
             "linux-x86_64":{"url":"https://x/linux.tar.gz","signature":"sig"}}})",
         std::nullopt},
        {"flat", R"({"version":"2.1.0","url":"https://x/linux.tar.gz","signature":"sig"})",
         std::nullopt},
        {"not json", "<html>", "release manifest: not JSON"},
        {"not an object", "[1]", "release manifest: not a JSON object"},
        {"no version", R"({"url":"u","signature":"s"})", "release manifest: `version` is missing"},
        {"version not text", R"({"version":2,"url":"u","signature":"s"})",
         "release manifest: `version` is not a text"},
        {"bad version", R"({"version":"latest","url":"u","signature":"s"})",
         "release manifest: not a semantic version: latest"},
        {"other platforms only",
         R"({"version":"2.1.0","platforms":{"darwin-x86_64":{"url":"u","signature":"s"}}})",
         "release manifest: no release for platform linux-x86_64"},
        {"platforms not an object", R"({"version":"2.1.0","platforms":[]})",
         "release manifest: `platforms` is not an object"},
        {"platform without signature",
         R"({"version":"2.1.0","platforms":{"linux-x86_64":{"url":"u"}}})",
         "release manifest: platform linux-x86_64: `signature` is missing"},
        {"flat without url", R"({"version":"2.1.0","signature":"s"})",
         "release manifest: `url` is missing"},
        {"neither form", R"({"version":"2.1.0"})",
         "release manifest: neither `platforms` nor `url` and `signature`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_manifest(c.json);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->version, "2.1.0");
        EXPECT_EQ(r->url, "https://x/linux.tar.gz");
        EXPECT_EQ(r->signature, "sig");
        EXPECT_EQ(r->raw.at("version"), "2.1.0");
    }
    auto full = parse_manifest(cases[0].json);
    EXPECT_EQ(full->notes, "Новое");
    EXPECT_EQ(full->pub_date, "2026-12-01T10:00:00Z");
    EXPECT_EQ(parse_manifest(cases[1].json)->notes, "");
}

TEST(Manifest, EndpointPlaceholdersAreFilledIn) {
    EXPECT_EQ(
        fill_endpoint(
            "https://u/{{target}}/{{arch}}/{{current_version}}?b={{bundle_type}}&again={{arch}}",
            {"2.0.0-45", "gtk"}),
        "https://u/linux/x86_64/2.0.0-45?b=gtk&again=x86_64");
    EXPECT_EQ(fill_endpoint("https://u/latest.json", {"2.0.0-45", "gtk"}), "https://u/latest.json");
}

TEST(Signature, VerifiesOnlyTheArchiveSignedByTheConfiguredKey) {
    TestSigningKey key, other;
    const std::string archive = "archive bytes \x01\x02\x00 and more";
    ASSERT_EQ(key.public_key_base64().size(), 152u);
    auto configured = parse_public_key(key.public_key_base64());
    ASSERT_TRUE(configured) << configured.error();

    std::string good = key.signature_base64(archive);
    std::string flipped_archive = archive;
    flipped_archive[3] ^= 1;
    std::string sig_file = key.signature_file(archive);
    std::string flipped_sig = sig_file;
    flipped_sig[sig_file.find('\n') + 20] =
        flipped_sig[sig_file.find('\n') + 20] == 'A' ? 'B' : 'A';
    std::string comment_changed = sig_file;
    comment_changed.replace(comment_changed.find("timestamp"), 9, "timestamq");

    struct Case {
        const char* name;
        std::string data, signature;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"prehashed, base64 of the file", archive, good, std::nullopt},
        {"prehashed, the file itself", archive, sig_file, std::nullopt},
        {"legacy form", archive, key.signature_base64(archive, SignatureForm::Legacy),
         std::nullopt},
        {"another key", archive, other.signature_base64(archive),
         "signature: made with another key than the configured one"},
        {"a flipped byte in the archive", flipped_archive, good,
         "signature: the archive does not match its signature"},
        {"a flipped byte in the signature", archive, flipped_sig,
         "signature: the archive does not match its signature"},
        {"an edited trusted comment", archive, comment_changed,
         "signature: the trusted comment does not match its signature"},
        {"truncated signature", archive, good.substr(0, good.size() / 2),
         "signature: not a minisign signature"},
        {"truncated signature line", archive,
         sig_file.substr(0, sig_file.find('\n') + 30) + sig_file.substr(sig_file.find("\ntrusted")),
         "signature: malformed minisign signature"},
        {"missing signature", archive, "", "signature: not a minisign signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto verified = verify_signature(c.data, c.signature, *configured);
        if (!c.error) {
            EXPECT_TRUE(verified) << verified.error();
        } else {
            ASSERT_FALSE(verified);
            EXPECT_EQ(verified.error(), *c.error);
        }
    }
}

TEST(Signature, PublicKeysInTheirThreeForms) {
    TestSigningKey key;
    const std::string encoded = key.public_key_base64();
    const std::string file = *shell::detail::base64_decode(encoded);
    const std::string key_line = file.substr(file.find('\n') + 1, 56);
    for (const std::string& form : {encoded, file, key_line})
        EXPECT_TRUE(parse_public_key(form)) << form;
    for (const std::string& bad :
         std::vector<std::string>{"", "not a key", encoded.substr(0, 100),
                                  shell::detail::base64_encode("untrusted comment: x\nAAAA\n")})
        EXPECT_FALSE(parse_public_key(bad)) << bad;
}

// The Debian minisign tool signs; we verify. Proves the format, not just our own reading of it.
TEST(Signature, VerifiesWhatTheMinisignToolSigns) {
    if (shell_run("command -v minisign >/dev/null") != 0)
        GTEST_SKIP() << "minisign is not installed (scripts/setup)";
    TempDir dir;
    const fs::path d = dir.path;
    ASSERT_EQ(shell_run("cd '" + d.string() +
                        "' && minisign -G -W -p key.pub -s key.sec >/dev/null 2>&1"),
              0);
    write_file(d / "archive.tar.gz", std::string(100000, 'z') + "end");
    ASSERT_EQ(
        shell_run("cd '" + d.string() +
                  "' && minisign -S -s key.sec -m archive.tar.gz -x archive.sig >/dev/null 2>&1"),
        0);
    auto key = parse_public_key(shell::detail::base64_encode(read_file(d / "key.pub")));
    ASSERT_TRUE(key) << key.error();
    EXPECT_TRUE(verify_signature(read_file(d / "archive.tar.gz"),
                                 shell::detail::base64_encode(read_file(d / "archive.sig")), *key));
    EXPECT_FALSE(verify_signature(read_file(d / "archive.tar.gz") + "x",
                                  read_file(d / "archive.sig"), *key));
}

TEST(Archive, ReadsWhatTarWritesAndRefusesWhatLeavesIt) {
    TempDir dir;
    auto entries = read_tar_gz(make_archive(dir.path, "#!/bin/sh\necho new\n"));
    ASSERT_TRUE(entries) << entries.error();
    bool program = false;
    for (const auto& e : *entries)
        if (e.path == "bin/dorima") {
            program = true;
            EXPECT_EQ(e.bytes, "#!/bin/sh\necho new\n");
            EXPECT_EQ(e.mode & 0777, 0750u);
        }
    EXPECT_TRUE(program);

    const fs::path stage = dir.path / "evil";
    write_file(stage / "a", "a");
    fs::create_symlink("/etc/passwd", stage / "link");
    ASSERT_EQ(shell_run("tar -czf '" + (dir.path / "evil.tar.gz").string() + "' -C '" +
                        stage.string() + "' ."),
              0);
    auto refused = read_tar_gz(read_file(dir.path / "evil.tar.gz"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "archive: link is neither a file nor a directory");

    ASSERT_EQ(shell_run("tar -czf '" + (dir.path / "up.tar.gz").string() + "' -C '" +
                        stage.string() + "' --transform 's,^./a,../a,' ./a 2>/dev/null"),
              0);
    auto up = read_tar_gz(read_file(dir.path / "up.tar.gz"));
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error(), "archive: name leaves the archive: ../a");

    std::string whole = read_file(dir.path / "release.tar.gz");
    EXPECT_FALSE(read_tar_gz(whole.substr(0, whole.size() / 2)));
    EXPECT_FALSE(read_tar_gz("not gzip at all"));
}

TEST(Install, SwapsTheCurrentVersionInOneStepAndKeepsTheOneLeft) {
    TempDir dir;
    auto layout = make_installed(dir.path / "app", "2.0.0-45", "old program");
    const std::string archive = make_archive(dir.path, "new program");

    ASSERT_TRUE(install_archive(layout, archive, "2.1.0"));
    const fs::path root = dir.path / "app";
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/2.1.0"));
    EXPECT_EQ(read_file(root / "current/bin/dorima"), "new program");
    EXPECT_EQ(read_file(root / "current/lib/web-extensions/libdorima-bytes.so"),
              "extension new program");
    EXPECT_TRUE((fs::status(root / "current/bin/dorima").permissions() & fs::perms::owner_exec) !=
                fs::perms::none);
    EXPECT_EQ(read_file(root / "versions/2.0.0-45/bin/dorima"), "old program")
        << "the running version stays";
    EXPECT_EQ(program_to_restart(root / "versions/2.0.0-45/bin/dorima"),
              root / "current/bin/dorima");

    // The same release again (a second offer clicked): already in place.
    EXPECT_TRUE(install_archive(layout, archive, "2.1.0"));
    // The next one leaves 2.1.0 in place and removes 2.0.0-45 and the debris of an interrupted
    // attempt.
    fs::create_directories(root / "versions/.incoming-2.2.0-123/bin");
    ASSERT_TRUE(install_archive(layout, make_archive(dir.path, "newer program"), "2.2.0"));
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(root / "versions"))
        left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"2.1.0", "2.2.0"}));
}

TEST(Install, AFailureLeavesTheInstalledVersionAsItWas) {
    TempDir dir;
    auto layout = make_installed(dir.path / "app", "2.0.0-45", "old program");
    const fs::path root = dir.path / "app";
    auto unchanged = [&] {
        EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/2.0.0-45"));
        EXPECT_EQ(read_file(root / "current/bin/dorima"), "old program");
        std::set<std::string> left;
        for (const auto& e : fs::directory_iterator(root / "versions"))
            left.insert(e.path().filename().string());
        EXPECT_EQ(left, std::set<std::string>{"2.0.0-45"});
    };
    // No program in the archive.
    fs::path stage = dir.path / "empty";
    write_file(stage / "README", "nothing to run");
    ASSERT_EQ(shell_run("tar -czf '" + (dir.path / "e.tar.gz").string() + "' -C '" +
                        stage.string() + "' ."),
              0);
    auto refused = install_archive(layout, read_file(dir.path / "e.tar.gz"), "2.1.0");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "install: the archive has no executable bin/dorima");
    unchanged();
    // A version name that would leave the versions directory.
    EXPECT_FALSE(install_archive(layout, make_archive(dir.path, "x"), "../../evil"));
    unchanged();
    // A read-only versions directory: nothing can be unpacked.
    if (geteuid() != 0) {
        fs::permissions(root / "versions", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(install_archive(layout, make_archive(dir.path, "x"), "2.1.0"));
        fs::permissions(root / "versions", fs::perms::owner_all);
        unchanged();
    }
}

TEST(Install, OnlyAnUpdatableLayoutIsReplaced) {
    TempDir dir;
    write_file(dir.path / "build/bin/dorima", "x", fs::perms::owner_all);
    auto layout = find_layout(dir.path / "build/bin/dorima");
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error(),
              "not installed in an updatable layout: " + (dir.path / "build/bin/dorima").string());
    EXPECT_EQ(program_to_restart(dir.path / "build/bin/dorima"), dir.path / "build/bin/dorima");
}
