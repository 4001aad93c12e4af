// The updater: versions, manifests, signatures, archives, the versioned install, and the
// download from a server on the loopback address that misbehaves on purpose.
#include "../src/update/archive.h"
#include "../src/update/fetch.h"
#include "../src/update/install.h"
#include "../src/update/manifest.h"
#include "../src/update/minisign.h"
#include "../src/update/semver.h"
#include "../src/update/updater.h"
#include "test_signing_key.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

using namespace shell::update;
using shell::testing::SignatureForm;
using shell::testing::TestSigningKey;
namespace fs = std::filesystem;

namespace {

// Returns the sign of the comparison as -1, 0 or 1, so the test table can hold plain integers.
// Both texts must parse: the results are dereferenced without a check, so a malformed version
// belongs in the refusal test, not here.
int order(const char* a, const char* b) {
    auto c = compare(*parse_version(a), *parse_version(b));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// A file that can't be opened reads as an empty string, with no error. Comparing with an expected
// non-empty text therefore also proves that the file exists.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Makes the parent directories, then replaces the file's content.
void write_file(const fs::path& path, const std::string& bytes,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    // Set explicitly after the stream has closed, so the mode is exactly `perms` whatever the
    // process umask is. Tests that check modes after unpacking depend on this.
    fs::permissions(path, perms);
}

// A private directory that lives as long as the object. Objects that use files in it should be
// declared after it, so that they are destroyed before the tree is removed.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, not a temporary or
        // a literal.
        std::string pattern = (fs::temp_directory_path() / "dorima-update-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

// Returns the raw wait status from std::system, not the exit code: on Linux an exit code of 1
// comes back as 256. Zero still means that the command succeeded, which is what callers compare
// with.
int shell_run(const std::string& command) {
    return std::system(command.c_str());
}

// A release archive as tar makes it: bin/<program> and the web-process extension.
std::string make_archive(const fs::path& work, const std::string& program_bytes,
                         const std::string& extra = "") {
    // Tests call this several times with the same `work`, so the stage is emptied first. Otherwise
    // an `extra` file from an earlier call would end up in the next archive.
    fs::path stage = work / "stage";
    fs::remove_all(stage);
    // Mode 0750 here, while the install test expects 0755 on the installed program. That
    // difference shows that the unpacker sets modes itself and doesn't copy them from the archive.
    write_file(stage / "bin" / "dorima", program_bytes,
               fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    write_file(stage / "lib" / "web-extensions" / "libdorima-bytes.so",
               "extension " + program_bytes);
    if (!extra.empty())
        write_file(stage / extra, "extra");
    // The same output name is overwritten by each call, which is why the bytes are returned and
    // not the path. Callers that need a file on disk save them under a name of their own.
    fs::path out = work / "release.tar.gz";
    // With `-C stage .` the entries are named relative to the stage, such as ./bin/dorima. EXPECT
    // is used because the fatal ASSERT macros can't be used in a function that returns a value.
    EXPECT_EQ(shell_run("tar -czf '" + out.string() + "' -C '" + stage.string() + "' ."), 0);
    return read_file(out);
}

// ROOT/versions/<version>/{bin/dorima, lib/web-extensions/…} and ROOT/current, as the install step
// leaves them.
InstallLayout make_installed(const fs::path& root, const std::string& version,
                             const std::string& program_bytes) {
    // Builds an installed tree by hand, without the installer under test. It works once per root,
    // as creating the `current` link throws if the link already exists.
    fs::path dir = root / "versions" / version;
    write_file(dir / "bin" / "dorima", program_bytes, fs::perms::owner_all);
    write_file(dir / "lib" / "web-extensions" / "libdorima-bytes.so", "extension " + program_bytes);
    // The link's target is relative, so it resolves against the root that holds the link. The
    // install tests compare the link text itself, for example versions/2.0.0-45.
    fs::create_directory_symlink(fs::path("versions") / version, root / "current");
    return *find_layout(dir / "bin" / "dorima");
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask 07777 keeps
// the set-id and sticky bits, so a stray one makes a comparison with 0755 fail. A missing path
// gives 0.
unsigned mode_of(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Writes the file and hands its path back, so a file can be made inside an argument list or a
// table of cases. It gets write_file's default mode, 0600.
fs::path saved(const fs::path& path, const std::string& bytes) {
    write_file(path, bytes);
    return path;
}

// nested(3) gives [[[]]]: valid JSON, so a parser can object to its depth but not to its syntax.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// An HTTP/1.0 server on 127.0.0.1 answering each path with a fixed response; a response may
// be sent a byte at a time, slowly.
class LoopbackServer {
  public:
    // What one path answers with. serve() adds Content-Length and Connection to `head`, so a route
    // gives the status line and any extra header, such as Location for a redirect.
    struct Response {
        std::string head; // status line and headers, without the blank line
        std::string body;
        // Zero sends the body in one call. Otherwise it is the pause after each byte: 100 bytes at
        // 400 ms would take 40 seconds.
        int byte_interval_ms = 0;
    };
    // The address is zero-initialised, so bind is given port 0 and the system picks a free port,
    // which getsockname reads back. The thread starts last, once the socket is listening. A client
    // that connects before the first accept waits in the backlog, so url() can be used as soon as
    // the constructor returns.
    explicit LoopbackServer(std::map<std::string, Response> routes) : routes_(std::move(routes)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
        ::listen(fd_, 8);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters. The flag ends a slow body, and the shutdown wakes a thread blocked in
    // accept4, which then returns an error. The descriptor is closed after the join, so its number
    // can't be reused while serve() may still be using it.
    ~LoopbackServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    // Handles one connection at a time, on the server's own thread. A slow response holds up later
    // connections until its body is sent, the client hangs up or the server stops.
    void serve() {
        while (!stop_) {
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            std::string request;
            char buffer[4096];
            // The headers may arrive in several pieces, so reading goes on until the blank line
            // that ends them. A client that closes early ends the loop with whatever has arrived.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            // For "GET /a.tar.gz HTTP/1.0" the path starts at index 4 and the next space is at 13,
            // so nine characters are taken. If nothing was received, find returns npos, the added
            // 1 wraps it to 0, and the path comes out empty without an exception.
            auto start = request.find(' ') + 1;
            auto path = request.substr(start, request.find(' ', start) - start);
            auto route = routes_.find(path);
            Response r = route != routes_.end() ? route->second
                                                : Response{"HTTP/1.0 404 Not Found", ""};
            // The full body size is announced up front, also for a response that is then sent a
            // byte at a time.
            std::string head = r.head + "\r\nContent-Length: " + std::to_string(r.body.size()) +
                               "\r\nConnection: close\r\n\r\n";
            ::send(client, head.data(), head.size(), MSG_NOSIGNAL);
            if (r.byte_interval_ms == 0) {
                ::send(client, r.body.data(), r.body.size(), MSG_NOSIGNAL);
            } else {
                for (char c : r.body) {
                    // MSG_NOSIGNAL turns a write to a closed connection into an error return.
                    // Without it SIGPIPE would kill the whole test process when a download gives
                    // up on the slow route.
                    if (stop_ || ::send(client, &c, 1, MSG_NOSIGNAL) != 1)
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(r.byte_interval_ms));
                }
            }
            ::close(client);
        }
    }
    // Not changed after the constructor has started the thread, so serve() reads it without a
    // lock.
    std::map<std::string, Response> routes_;
    int fd_ = -1;
    int port_ = 0;
    // Written by the thread that destroys the server and read by the serving thread, hence atomic.
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

} // namespace

TEST(Versions, CompareUnderSemanticVersionRules) {
    struct Case {
        const char *a, *b;
        int expected;
    };
    // `expected` is the sign of a compared with b. Numeric parts compare as numbers: 100 beats 45,
    // though as text it would sort lower. A release beats its own pre-releases, a word beats a
    // number, a longer pre-release beats its own prefix, and +build.5 makes no difference.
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
        // The swapped pair must give the opposite sign, so a comparison that is right in one
        // direction alone still fails. Equal pairs expect 0 both ways.
        EXPECT_EQ(order(c.b, c.a), -c.expected);
    }
}

TEST(Versions, RefuseWhatIsNotASemanticVersion) {
    // Near misses, among them a missing or surplus number, a leading v, leading zeros in the core
    // and in a numeric pre-release part, empty parts after a dash, dot or plus, and a non-ASCII
    // letter.
    for (const char* bad : {"", "2", "2.0", "2.0.0.0", "v2.0.0", "02.0.0", "2.0.0-", "2.0.0-01",
                            "2.0.0-a..b", "2.0.0+", "2.0.x", "-1.0.0", "2.0.0-ä"}) {
        SCOPED_TRACE(bad);
        auto v = parse_version(bad);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error(), "not a semantic version: " + std::string(bad));
    }
}

TEST(Manifest, BothFormsAndTheirFaults) {
    // 100,000 opening and as many closing brackets make about 200,000 bytes, which is below the
    // 256 KiB (262,144 bytes) limit. So it is the depth rule that must refuse this text, not the
    // size rule.
    const std::string deep_notes =
        R"({"version":"2.1.0","url":"https://x/linux.tar.gz","signature":"sig","notes":)" +
        nested(100000) + "}";
    struct Case {
        const char* name;
        std::string json;
        std::optional<std::string> error; // nullopt: parses
    };
    // The accepted nested case is seven levels deep counting the outer object, within the limit of
    // 8; nested(9) is too deep even without the outer object. The 300,000-letter notes are flat
    // JSON, so size alone is their fault. Keep the first two cases in place: the checks after the
    // loop address them by index.
    const Case cases[] = {
        {"per platform",
         R"({"version":"2.1.0","notes":"Новое","pub_date":"2026-12-01T10:00:00Z","platforms":{
             "darwin-x86_64":{"url":"https://x/mac.tar.gz","signature":"mac"},
             "linux-x86_64":{"url":"https://x/linux.tar.gz","signature":"sig"}}})",
         std::nullopt},
        {"flat", R"({"version":"2.1.0","url":"https://x/linux.tar.gz","signature":"sig"})",
         std::nullopt},
        {"unused fields a few levels deep",
         R"({"version":"2.1.0","url":"https://x/linux.tar.gz","signature":"sig",
             "extra":{"a":[[[{"b":[1]}]]]}})",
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
        // 200 KB nested 100,000 deep: once a crash of every signed-in start.
        {"notes nested 100,000 deep", deep_notes, "release manifest: nested deeper than 8 levels"},
        {"nested just past the limit", R"({"version":"2.1.0","x":)" + nested(9) + "}",
         "release manifest: nested deeper than 8 levels"},
        {"larger than the limit",
         R"({"version":"2.1.0","url":"u","signature":"s","notes":")" + std::string(300000, 'n') +
             R"("})",
         "release manifest: larger than 256 KiB"},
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
        // All the accepted manifests carry the same three values, so one set of checks serves
        // them. In the per-platform case the mac entry comes first with another url and signature,
        // so taking the first entry would fail here.
        EXPECT_EQ(r->version, "2.1.0");
        EXPECT_EQ(r->url, "https://x/linux.tar.gz");
        EXPECT_EQ(r->signature, "sig");
    }
    auto full = parse_manifest(cases[0].json);
    EXPECT_EQ(full->notes, "Новое");
    EXPECT_EQ(full->pub_date, "2026-12-01T10:00:00Z");
    EXPECT_EQ(parse_manifest(cases[1].json)->notes, "");
}

TEST(Manifest, EndpointPlaceholdersAreFilledIn) {
    // {{arch}} appears twice to show that every occurrence is replaced. The version and bundle
    // type come from the arguments, while linux and x86_64 are the updater's own platform.
    EXPECT_EQ(
        fill_endpoint(
            "https://u/{{target}}/{{arch}}/{{current_version}}?b={{bundle_type}}&again={{arch}}",
            {"2.0.0-45", "gtk"}),
        "https://u/linux/x86_64/2.0.0-45?b=gtk&again=x86_64");
    // An address without placeholders comes back unchanged.
    EXPECT_EQ(fill_endpoint("https://u/latest.json", {"2.0.0-45", "gtk"}), "https://u/latest.json");
}

TEST(Signature, VerifiesOnlyTheArchiveSignedByTheConfiguredKey) {
    TestSigningKey key, other;
    const std::string archive = "archive bytes \x01\x02\x00 and more";
    ASSERT_EQ(key.public_key_base64().size(), 152u);
    auto configured = parse_public_key(key.public_key_base64());
    ASSERT_TRUE(configured) << configured.error();

    // Must equal the trusted comment the test key writes by default, because it is the expected
    // result for the accepted cases that leave `trusted` empty.
    const std::string comment = "timestamp:1700000000\tfile:release.tar.gz";
    std::string good = key.signature_base64(archive);
    std::string flipped_archive = archive;
    // Flips the lowest bit of the fourth byte, turning the h of "archive" into an i. The length
    // stays the same.
    flipped_archive[3] ^= 1;
    std::string sig_file = key.signature_file(archive);
    std::string flipped_sig = sig_file;
    // Changes the 20th character of the signature line. The algorithm and key id take up the first
    // 10 bytes, about 14 base64 characters, so the change lands in the signature itself. An
    // earlier position could be reported as another key instead. Swapping A and B keeps the line
    // valid base64.
    flipped_sig[sig_file.find('\n') + 20] =
        flipped_sig[sig_file.find('\n') + 20] == 'A' ? 'B' : 'A';
    std::string comment_changed = sig_file;
    // One letter changes and the length doesn't. The archive's signature still holds, so the
    // refusal has to come from the separate signature over the trusted comment.
    comment_changed.replace(comment_changed.find("timestamp"), 9, "timestamq");
    const std::string blank_end = comment + "\tnote: ends in a blank ";
    std::string crlf;
    for (char c : sig_file)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);

    struct Case {
        const char* name;
        std::string data, signature;
        std::optional<std::string> error;
        std::string trusted = {}; // given back when it verifies; empty: `comment`
    };
    // To add a blank, the replacement finds the line that starts with "trusted" and puts the blank
    // before the newline ending it. The truncated signature line keeps 29 of its characters and is
    // joined to the untouched rest, so the file still has its lines and is refused as malformed,
    // not as something other than a minisign file.
    const Case cases[] = {
        {"prehashed, base64 of the file", archive, good, std::nullopt},
        {"prehashed, the file itself", archive, sig_file, std::nullopt},
        {"legacy form", archive, key.signature_base64(archive, SignatureForm::Legacy),
         std::nullopt},
        {"a trusted comment ending in a blank", archive,
         key.signature_file(archive, SignatureForm::Prehashed, blank_end), std::nullopt, blank_end},
        {"a trusted comment with blanks around it", archive,
         key.signature_file(archive, SignatureForm::Prehashed, "  " + blank_end + "\t "),
         std::nullopt, "  " + blank_end + "\t "},
        {"CRLF line endings", archive, crlf, std::nullopt},
        {"another key", archive, other.signature_base64(archive),
         "signature: made with another key than the configured one"},
        {"a flipped byte in the archive", flipped_archive, good,
         "signature: the archive does not match its signature"},
        {"a flipped byte in the signature", archive, flipped_sig,
         "signature: the archive does not match its signature"},
        {"an edited trusted comment", archive, comment_changed,
         "signature: the trusted comment does not match its signature"},
        {"a blank added to the trusted comment", archive,
         std::string(sig_file).replace(sig_file.find("\n", sig_file.find("\ntrusted") + 1), 1,
                                       " \n"),
         "signature: the trusted comment does not match its signature"},
        {"truncated signature", archive, good.substr(0, good.size() / 2),
         "signature: not a minisign signature"},
        {"truncated signature line", archive,
         key.signature_file(archive).substr(0, key.signature_file(archive).find('\n') + 30) +
             key.signature_file(archive).substr(key.signature_file(archive).find("\ntrusted")),
         "signature: malformed minisign signature"},
        {"missing signature", archive, "", "signature: not a minisign signature"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto verified = verify_signature(c.data, c.signature, *configured);
        // The same over a file, where the legacy form is not taken.
        int fd = ::open(saved(dir.path / "archive", c.data).c_str(), O_RDONLY | O_CLOEXEC);
        // Each case overwrites the same file and opens it afresh, so the descriptor starts at the
        // beginning of that case's bytes.
        auto from_file = verify_file_signature(fd, c.signature, *configured);
        ::close(fd);
        if (!c.error) {
            ASSERT_TRUE(verified) << verified.error();
            const std::string trusted = c.trusted.empty() ? comment : c.trusted;
            EXPECT_EQ(*verified, trusted);
            // The name is turned into a std::string because comparing two char pointers would
            // compare addresses. This one case is accepted in memory and refused from a file, so
            // it needs its own branch.
            if (std::string(c.name) == "legacy form") {
                ASSERT_FALSE(from_file);
                EXPECT_EQ(from_file.error(), "signature: a legacy signature; releases are signed "
                                             "prehashed (minisign -S)");
            } else {
                ASSERT_TRUE(from_file) << from_file.error();
                EXPECT_EQ(*from_file, trusted);
            }
        } else {
            ASSERT_FALSE(verified);
            EXPECT_EQ(verified.error(), *c.error);
            // For a refused case the file variant need only refuse; its message isn't compared.
            ASSERT_FALSE(from_file);
        }
    }
}

TEST(Signature, TheSignedTrustedCommentMustNameTheVersion) {
    struct Case {
        const char* comment;
        std::optional<std::string> error;
    };
    // Fields are separated by tabs and a file path counts by its last component. When both a
    // version and a file name state a version, both must match: version:2.1.0 beside a 2.0.0
    // archive is refused. A blank after the number belongs to the version, so "2.1.0 " differs
    // from 2.1.0. An archive name for another platform counts as naming no version.
    const Case cases[] = {
        {"timestamp:1700000000\tfile:dorima-2.1.0-linux-x86_64.tar.gz\thashed", std::nullopt},
        {"timestamp:1\tfile:/home/r/build/release/dorima-2.1.0-linux-x86_64.tar.gz", std::nullopt},
        {"version:2.1.0", std::nullopt},
        {"version:2.1.0\tfile:release.tar.gz", std::nullopt},
        {"timestamp:1700000000\tfile:dorima-2.0.0-linux-x86_64.tar.gz\thashed",
         "signature: signed for version 2.0.0, not 2.1.0"},
        {"version:2.1.0\tfile:dorima-2.0.0-linux-x86_64.tar.gz",
         "signature: signed for version 2.0.0, not 2.1.0"},
        {"version:2.1.0 ", "signature: signed for version 2.1.0 , not 2.1.0"},
        {"timestamp:1700000000\tfile:release.tar.gz",
         "signature: the trusted comment names no version (expected "
         "dorima-2.1.0-linux-x86_64.tar.gz)"},
        {"file:dorima-2.1.0-darwin-x86_64.tar.gz",
         "signature: the trusted comment names no version (expected "
         "dorima-2.1.0-linux-x86_64.tar.gz)"},
        {"", "signature: the trusted comment names no version (expected "
             "dorima-2.1.0-linux-x86_64.tar.gz)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        auto bound = check_signed_version(c.comment, "2.1.0");
        if (!c.error) {
            EXPECT_TRUE(bound) << bound.error();
        } else {
            ASSERT_FALSE(bound);
            EXPECT_EQ(bound.error(), *c.error);
        }
    }
}

TEST(Signature, PublicKeysInTheirThreeForms) {
    TestSigningKey key;
    const std::string encoded = key.public_key_base64();
    const std::string file = *shell::detail::base64_decode(encoded);
    // Skips the comment line and takes the 56 base64 characters of the key, which decode to 42
    // bytes: 2 for the algorithm, 8 for the key id and 32 for the key.
    const std::string key_line = file.substr(file.find('\n') + 1, 56);
    for (const std::string& form : {encoded, file, key_line})
        EXPECT_TRUE(parse_public_key(form)) << form;
    // The last text has the right two-line shape, but AAAA decodes to just three bytes, far too
    // short for a key.
    for (const std::string& bad :
         std::vector<std::string>{"", "not a key", encoded.substr(0, 100),
                                  shell::detail::base64_encode("untrusted comment: x\nAAAA\n")})
        EXPECT_FALSE(parse_public_key(bad)) << bad;
}

// The Debian minisign tool signs as the README says to; we verify, and read the version from
// the archive's name in its default trusted comment.
TEST(Signature, VerifiesWhatTheMinisignToolSigns) {
    if (shell_run("command -v minisign >/dev/null") != 0)
        GTEST_SKIP() << "minisign is not installed (scripts/setup)";
    TempDir dir;
    const fs::path d = dir.path;
    // -W leaves the secret key without a password, so the tool doesn't stop to ask for one in an
    // unattended run.
    ASSERT_EQ(shell_run("cd '" + d.string() +
                        "' && minisign -G -W -p key.pub -s key.sec >/dev/null 2>&1"),
              0);
    // The file must carry the release name, because the tool's default trusted comment records the
    // name of the file it signs and the version is read from there.
    const std::string name = archive_name("2.1.0");
    write_file(d / name, std::string(100000, 'z') + "end");
    ASSERT_EQ(shell_run("cd '" + d.string() + "' && minisign -S -s key.sec -m " + name +
                        " -x archive.sig >/dev/null 2>&1"),
              0);
    auto key = parse_public_key(shell::detail::base64_encode(read_file(d / "key.pub")));
    ASSERT_TRUE(key) << key.error();
    int fd = ::open((d / name).c_str(), O_RDONLY | O_CLOEXEC);
    auto trusted = verify_file_signature(
        fd, shell::detail::base64_encode(read_file(d / "archive.sig")), *key);
    ::close(fd);
    ASSERT_TRUE(trusted) << trusted.error();
    EXPECT_TRUE(check_signed_version(*trusted, "2.1.0"));
    // The same valid comment must be refused for another version, so the check really compares and
    // doesn't just find a name.
    EXPECT_FALSE(check_signed_version(*trusted, "2.2.0"));
    EXPECT_FALSE(verify_signature(read_file(d / name) + "x", read_file(d / "archive.sig"), *key));
}

TEST(Archive, UnpacksWhatTarWritesWithFixedModesAndRefusesWhatLeavesIt) {
    TempDir dir;
    // With a usual umask of 022 a file created as 0777 would come out as 0755 and hide a mode
    // copied from the archive. The old mask is put back right after unpacking, before an assertion
    // can leave the test.
    const mode_t umask_before = ::umask(0); // nothing of the archive's modes may get through
    const fs::path stage = dir.path / "modes";
    write_file(stage / "bin/dorima", "#!/bin/sh\necho new\n", fs::perms::all);
    // Modes are chosen to differ from the two expected results: helper is 0500 and must become
    // 0755, data is 0666 and private 0400, and both must become 0644. The directories go in as
    // 0700 and 0777 and must come out as 0755.
    write_file(stage / "bin/helper", "x", fs::perms::owner_exec | fs::perms::owner_read);
    write_file(stage / "share/data", "d", fs::perms::all & ~fs::perms::owner_exec &
                                               ~fs::perms::group_exec & ~fs::perms::others_exec);
    write_file(stage / "share/private", "p", fs::perms::owner_read);
    fs::permissions(stage / "share", fs::perms::owner_all);
    fs::permissions(stage / "bin", fs::perms::all);
    ASSERT_EQ(shell_run("tar -czf '" + (dir.path / "m.tar.gz").string() + "' -C '" +
                        stage.string() + "' ."),
              0);
    auto made = unpack_tar_gz(dir.path / "m.tar.gz", dir.path / "out");
    ::umask(umask_before);
    ASSERT_TRUE(made) << made.error();
    const fs::path out = dir.path / "out";
    EXPECT_EQ(read_file(out / "bin/dorima"), "#!/bin/sh\necho new\n");
    const std::map<std::string, unsigned> modes = {
        {"", 0755},           {"bin", 0755},        {"bin/dorima", 0755}, {"bin/helper", 0755},
        {"share", 0755},      {"share/data", 0644}, {"share/private", 0644},
    };
    for (const auto& [path, mode] : modes) {
        SCOPED_TRACE(path);
        EXPECT_EQ(mode_of(out / path), mode);
    }
    // The result lists the directories that were made, the target itself included, and no files.
    EXPECT_EQ(*made, (std::set<fs::path>{out, out / "bin", out / "share"}));

    // Refusals: what is written to disk is only what came before the fault.
    const fs::path evil = dir.path / "evil";
    write_file(evil / "a", "a");
    fs::create_symlink("/etc/passwd", evil / "link");
    // Makes one archive with extra tar options and returns its path. The transform option rewrites
    // entry names, for instance ./a to ../a, and -P stops tar from stripping the leading slash of
    // an absolute name.
    auto tar = [&](const std::string& name, const std::string& args) {
        EXPECT_EQ(shell_run("tar -czf '" + (dir.path / name).string() + "' " + args +
                            " 2>/dev/null"),
                  0);
        return dir.path / name;
    };
    const fs::path zeros = dir.path / "zeros";
    write_file(zeros / "bin/dorima", std::string(64 << 20, '\0'), fs::perms::owner_all);
    const std::string whole = read_file(dir.path / "m.tar.gz");
    struct Case {
        const char* name;
        fs::path archive;
        std::string error;
    };
    const Case cases[] = {
        {"a link", tar("link.tar.gz", "-C '" + evil.string() + "' ./link"),
         "archive: link is neither a file nor a directory"},
        {"a name that leaves it",
         tar("up.tar.gz", "-C '" + evil.string() + "' --transform 's,^./a,../a,' ./a"),
         "archive: name leaves the archive: ../a"},
        {"an absolute name",
         tar("abs.tar.gz", "-P -C '" + evil.string() + "' --transform 's,^./a,/tmp/a,' ./a"),
         "archive: absolute name /tmp/a"},
        // 64 MiB of zeros in 64 KB: refused once 8 MiB are unpacked, with 64 KiB in memory.
        {"a gzip bomb", tar("bomb.tar.gz", "-C '" + zeros.string() + "' ."),
         "archive: larger than 8 MiB unpacked"},
        {"truncated", saved(dir.path / "half.tar.gz", whole.substr(0, whole.size() / 2)),
         "archive: truncated gzip stream"},
        {"not gzip", saved(dir.path / "plain.txt", "not gzip at all"),
         "archive: not a valid gzip stream"},
        {"a file twice (the second as a link)",
         tar("twice.tar.gz", "-C '" + evil.string() + "' ./a ./a"),
         "archive: a is neither a file nor a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two stems strip .tar.gz: link.tar.gz becomes link.tar and then link. Every case so
        // unpacks into a directory of its own and can't trip over what another left.
        const fs::path into = dir.path / fs::path(c.archive).stem().stem();
        auto refused = unpack_tar_gz(c.archive, into, {8 << 20, 100});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
        // Some other program may own a /tmp/a, so the file's mere presence is no failure. It
        // counts only if it holds the one letter that the archive carries.
        EXPECT_FALSE(fs::exists("/tmp/a") && read_file("/tmp/a") == "a");
    }
}

TEST(Install, SwapsTheCurrentVersionInOneStepAndKeepsTheOneLeft) {
    TempDir dir;
    auto layout = make_installed(dir.path / "app", "2.0.0-45", "old program");
    // Saved under its own name because the later make_archive call in this test overwrites
    // release.tar.gz.
    const fs::path archive = saved(dir.path / "a.tar.gz", make_archive(dir.path, "new program"));

    ASSERT_TRUE(install_archive(layout, archive, "2.1.0"));
    const fs::path root = dir.path / "app";
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/2.1.0"));
    EXPECT_EQ(read_file(root / "current/bin/dorima"), "new program");
    EXPECT_EQ(read_file(root / "current/lib/web-extensions/libdorima-bytes.so"),
              "extension new program");
    EXPECT_EQ(mode_of(root / "current/bin/dorima"), 0755u);
    EXPECT_EQ(read_file(root / "versions/2.0.0-45/bin/dorima"), "old program")
        << "the running version stays";
    // The path of the version being run is mapped to the one through `current`, so a restart from
    // 2.0.0-45 starts 2.1.0.
    EXPECT_EQ(program_to_restart(root / "versions/2.0.0-45/bin/dorima"),
              root / "current/bin/dorima");

    // The same release again (a second offer clicked): already in place.
    EXPECT_TRUE(install_archive(layout, archive, "2.1.0"));
    // The next one leaves 2.1.0 in place and the version this process runs from, and removes
    // the debris of an interrupted attempt.
    fs::create_directories(root / "versions/.incoming-2.2.0-123/bin");
    ASSERT_TRUE(install_archive(
        layout, saved(dir.path / "b.tar.gz", make_archive(dir.path, "newer program")), "2.2.0"));
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(root / "versions"))
        left.insert(e.path().filename().string());
    // Three remain: 2.0.0-45, which the layout was found from, 2.1.0, which `current` pointed to
    // until now, and the new 2.2.0. The .incoming directory must be gone.
    EXPECT_EQ(left, (std::set<std::string>{"2.0.0-45", "2.1.0", "2.2.0"}));
    // And never back to an older one.
    auto older = install_archive(layout, archive, "2.1.1");
    ASSERT_FALSE(older);
    EXPECT_EQ(older.error(), "install: 2.1.1 is older than the installed 2.2.0");
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/2.2.0"));
}

TEST(Install, AFailureLeavesTheInstalledVersionAsItWas) {
    TempDir dir;
    auto layout = make_installed(dir.path / "app", "2.0.0-45", "old program");
    const fs::path root = dir.path / "app";
    // Run after each failed install. The directory listing includes names starting with a dot, so
    // a half-unpacked directory left behind would be found as well.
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
    auto refused = install_archive(layout, dir.path / "e.tar.gz", "2.1.0");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "install: the archive has no executable bin/dorima");
    unchanged();
    const fs::path archive = saved(dir.path / "x.tar.gz", make_archive(dir.path, "x"));
    // A version name that would leave the versions directory.
    EXPECT_FALSE(install_archive(layout, archive, "../../evil"));
    unchanged();
    // Past the unpacked size allowed.
    auto large = install_archive(layout, archive, "2.1.0", {1024, 100});
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error(), "archive: larger than 0 MiB unpacked");
    unchanged();
    // A read-only versions directory: nothing can be unpacked.
    if (geteuid() != 0) {
        // Root ignores these permission bits, hence the check above. Read and execute stay set so
        // that `current` can still be followed.
        fs::permissions(root / "versions", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(install_archive(layout, archive, "2.1.0"));
        // Write access must come back or TempDir couldn't delete the tree. The line before uses
        // EXPECT, which carries on after a failure, so this is reached either way.
        fs::permissions(root / "versions", fs::perms::owner_all);
        unchanged();
    }
}

// Two offers clicked at once, in one process (two threads) or in two: one install at a time,
// and `current` leads to a complete program after each round.
TEST(Install, TwoInstallsAtOnceLeaveOneCompleteCurrentVersion) {
    TempDir dir;
    const fs::path root = dir.path / "app";
    auto layout = make_installed(root, "2.0.0-45", "old program");
    std::string big_program(4 << 20, 'p'); // long enough for the two to overlap
    const fs::path archive = saved(dir.path / "a.tar.gz", make_archive(dir.path, big_program));
    auto complete = [&] {
        // Compared inside EXPECT_TRUE so that a failure doesn't print two texts of 4 MiB each.
        EXPECT_TRUE(read_file(root / "current/bin/dorima") == big_program);
        EXPECT_TRUE(read_file(root / "current/lib/web-extensions/libdorima-bytes.so") ==
                    "extension " + big_program);
    };
    for (const std::string how : {"threads", "processes"}) {
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(how + " round " + std::to_string(round));
            // Each round installs a newer version, twice at once.
            const std::string version = "2.1." + std::to_string(round + (how == "threads" ? 0 : 10));
            bool ok[2] = {false, false};
            std::string errors[2];
            if (how == "threads") {
                std::atomic<int> ready = 0;
                auto one = [&](int i) {
                    // Both threads wait here until the other has started, which makes their
                    // installs overlap as much as possible.
                    ++ready;
                    while (ready < 2) {
                    }
                    auto r = install_archive(layout, archive, version);
                    ok[i] = r.has_value();
                    errors[i] = r ? "" : r.error();
                };
                std::thread a(one, 0), b(one, 1);
                a.join();
                b.join();
            } else {
                pid_t children[2];
                for (int i = 0; i < 2; ++i) {
                    // The threads of earlier rounds have been joined by now, so none of them can
                    // hold a lock that the child would inherit. The child leaves through _exit,
                    // which skips destructors; otherwise its copy of TempDir could delete the
                    // directory under the parent.
                    children[i] = ::fork();
                    if (children[i] == 0)
                        ::_exit(install_archive(layout, archive, version) ? 0 : 1);
                }
                for (int i = 0; i < 2; ++i) {
                    int status = 0;
                    ::waitpid(children[i], &status, 0);
                    // A child killed by a signal counts as a failure too. Its error text stays in
                    // the child, so errors[] is empty for processes.
                    ok[i] = WIFEXITED(status) && WEXITSTATUS(status) == 0;
                }
            }
            // Both must succeed: the one that comes second finds the version already in place,
            // which is no error.
            EXPECT_TRUE(ok[0]) << errors[0];
            EXPECT_TRUE(ok[1]) << errors[1];
            EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions") / version);
            complete();
        }
    }
}

TEST(Install, OnlyAnUpdatableLayoutIsReplaced) {
    TempDir dir;
    write_file(dir.path / "build/bin/dorima", "x", fs::perms::owner_all);
    auto layout = find_layout(dir.path / "build/bin/dorima");
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error(),
              "not installed in an updatable layout: " + (dir.path / "build/bin/dorima").string());
    // Outside a versioned layout there is no `current` to go through, so the program's own path
    // comes back.
    EXPECT_EQ(program_to_restart(dir.path / "build/bin/dorima"), dir.path / "build/bin/dorima");
}

// What a restart starts must be startable; the check itself never runs the program.
TEST(Install, CanExecuteTriesTheProgramWithoutRunningIt) {
    TempDir dir;
    const fs::path ran = dir.path / "ran";
    // Leaves a trace if it is ever run; the last check of the test looks for that file.
    write_file(dir.path / "script", "#!/bin/sh\ntouch '" + ran.string() + "'\n",
               fs::perms::owner_all);
    write_file(dir.path / "garbage", "not a program\n", fs::perms::owner_all);
    write_file(dir.path / "plain", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
    write_file(dir.path / "no-interpreter", "#!/nonexistent/sh\n", fs::perms::owner_all);
    struct Case {
        fs::path program;
        std::optional<std::string> error;
    };
    // The script with a missing interpreter does exist; "No such file or directory" is about its
    // interpreter. A directory has execute bits but is still refused with "Permission denied".
    const Case cases[] = {
        {running_executable(), std::nullopt},
        {dir.path / "script", std::nullopt},
        {dir.path / "garbage", "Exec format error"},
        {dir.path / "plain", "Permission denied"},
        {dir.path / "no-interpreter", "No such file or directory"},
        {dir.path / "missing", "No such file or directory"},
        {dir.path, "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program.string());
        auto runs = can_execute(c.program);
        if (!c.error) {
            EXPECT_TRUE(runs) << runs.error();
        } else {
            ASSERT_FALSE(runs);
            EXPECT_EQ(runs.error(), "cannot run " + c.program.string() + ": " + *c.error);
        }
    }
    EXPECT_FALSE(fs::exists(ran)) << "the script ran";
}

TEST(Download, RedirectsNeverLeaveHttps) {
    // The scheme is recognised in either case. A download that starts on plain http may move to
    // https, but one that starts on https can't be sent down to http.
    EXPECT_STREQ(redirect_protocols("https://releases.dorima.app/a.tar.gz"), "https");
    EXPECT_STREQ(redirect_protocols("HTTPS://releases.dorima.app/a.tar.gz"), "https");
    EXPECT_STREQ(redirect_protocols("http://127.0.0.1:8787/releases/a.tar.gz"), "http,https");
}

// The archive from a server on the loopback address: kept in a private file, verified, bound
// to the release's version, and gone with its handle; a server that misbehaves is given up on.
TEST(Download, AnArchiveIsKeptPrivatelyOnlyWhenItsSignatureNamesTheVersion) {
    TestSigningKey key;
    TempDir dir;
    const std::string archive = make_archive(dir.path, "new program");
    const std::string older = make_archive(dir.path, "older program");
    // The big body is 3 MiB against the 2 MiB allowed below. The slow one yields about 2.5 bytes a
    // second. The redirect names just a path, so it stays on this server.
    LoopbackServer server({
        {"/a.tar.gz", {"HTTP/1.0 200 OK", archive}},
        {"/older.tar.gz", {"HTTP/1.0 200 OK", older}},
        {"/big.tar.gz", {"HTTP/1.0 200 OK", std::string(3 << 20, 'b')}},
        {"/slow.tar.gz", {"HTTP/1.0 200 OK", std::string(100, 's'), 400}},
        {"/moved", {"HTTP/1.0 302 Found\r\nLocation: /a.tar.gz", ""}},
    });
    const fs::path downloads = dir.path / "downloads";
    fs::create_directories(downloads);
    struct Case {
        const char* name;
        Release release;
        std::optional<std::string> error;
    };
    // The relabelled release has a valid signature over its own bytes, so nothing but the version
    // in the signed comment can give it away. In the last three cases the signature belongs to
    // another archive, which doesn't matter because the transfer fails first.
    const Case cases[] = {
        {"signed for its version",
         {"2.1.0", "", "", server.url("/a.tar.gz"), key.release_signature_base64(archive, "2.1.0")},
         std::nullopt},
        {"through a redirect",
         {"2.1.0", "", "", server.url("/moved"), key.release_signature_base64(archive, "2.1.0")},
         std::nullopt},
        // An older signed release offered under a higher number.
        {"an older release relabelled",
         {"2.2.0", "", "", server.url("/older.tar.gz"),
          key.release_signature_base64(older, "2.0.1")},
         "signature: signed for version 2.0.1, not 2.2.0"},
        {"a signature naming no version",
         {"2.1.0", "", "", server.url("/a.tar.gz"), key.signature_base64(archive)},
         "signature: the trusted comment names no version (expected "
         "dorima-2.1.0-linux-x86_64.tar.gz)"},
        {"larger than allowed",
         {"2.1.0", "", "", server.url("/big.tar.gz"), key.release_signature_base64(archive, "2.1.0")},
         "update archive " + server.url("/big.tar.gz") + ": larger than allowed"},
        {"a byte at a time",
         {"2.1.0", "", "", server.url("/slow.tar.gz"),
          key.release_signature_base64(archive, "2.1.0")},
         "update archive " + server.url("/slow.tar.gz") + ": Timeout was reached"},
        {"not there",
         {"2.1.0", "", "", server.url("/none"), key.release_signature_base64(archive, "2.1.0")},
         "update archive " + server.url("/none") + ": HTTP status 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadOptions options{{2 << 20, 60, 100, 1}, downloads};
        auto got = download(c.release, key.public_key_base64(), options);
        if (c.error) {
            ASSERT_FALSE(got);
            // Only the start is compared, as the message may go on with details of the failure.
            EXPECT_TRUE(got.error().starts_with(*c.error)) << got.error();
        } else {
            ASSERT_TRUE(got) << got.error();
            // Copied out now, because the handle is moved away below and the path is needed
            // afterwards to check that the directory has gone.
            const fs::path file = (*got)->file();
            EXPECT_EQ(read_file(file), archive);
            EXPECT_EQ(mode_of(file), 0600u);
            EXPECT_EQ(mode_of(file.parent_path()), 0700u);
            // Stores the download under number 7 and takes it back once; a second take must find
            // nothing. The directory disappears when the taken handle is released.
            keep_download(7, std::move(*got));
            auto taken = take_download(7);
            ASSERT_TRUE(taken);
            EXPECT_FALSE(take_download(7)) << "one download per handle";
            taken.reset();
            EXPECT_FALSE(fs::exists(file.parent_path()));
        }
        // Also runs after the refused cases, so a partly received or wrongly signed archive has to
        // be removed as well.
        EXPECT_TRUE(fs::is_empty(downloads)) << "nothing is left behind";
    }
}

TEST(Download, AVersionNotNewerThanTheRunningOneIsRefused) {
    TempDir dir;
    auto layout = make_installed(dir.path / "app", "2.0.0-45", "old program");
    const fs::path exe = dir.path / "app/versions/2.0.0-45/bin/dorima";
    // The same version, a lower pre-release number and a lower release: equal counts as not newer.
    for (const char* version : {"2.0.0-45", "2.0.0-44", "1.9.9"}) {
        SCOPED_TRACE(version);
        fs::create_directories(dir.path / "dl");
        Download archive(dir.path / "dl");
        // A real, complete archive is put in the download's file, overwriting it if it exists, so
        // the refusal can't be blamed on a bad archive.
        fs::copy_file(saved(dir.path / "a.tar.gz", make_archive(dir.path, "p")), archive.file(),
                      fs::copy_options::overwrite_existing);
        auto installed = install(Release{version, "", "", "", ""}, archive, exe, "2.0.0-45");
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), "update: " + std::string(version) +
                                         " is not newer than the running 2.0.0-45");
        EXPECT_EQ(fs::read_symlink(dir.path / "app/current"), fs::path("versions/2.0.0-45"));
    }
}
