// Signed self-update as a user meets it: the real shell and pages, the stand-in service serving
// a release manifest and archive, a key pair of this test run. The installing case runs a copy
// of this test program from a temporary install location, as the installed product; the
// update replaces it and the restart starts the new copy.
#include "gtk_harness.h"
#include "stand_in_service.h"
#include "test_signing_key.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

using namespace dorima;
using namespace dorima::testing;
using shell::Json;
namespace fs = std::filesystem;

namespace {

// The result expected by the installing test spells this address out, so the two must change
// together.
constexpr const char* email = "update.user@dorima.app";
// Appended to the copy of this program that the release carries: ELF files ignore trailing
// bytes, so it runs, and it is not the installed file byte for byte.
constexpr const char* release_marker = "\nDORIMA TEST RELEASE 2.1.0\n";

// A file that cannot be opened reads as empty. The tests compare with non-empty contents, so a
// missing file shows up as a mismatch.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, so the bytes can be read by
    // other code or another process on return.
    std::ofstream(path, std::ios::binary) << bytes;
}

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable string.
        std::string pattern = (fs::temp_directory_path() / "dorima-product-update-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    // The tests declare the directory before the service that serves from it, so it is destroyed,
    // and its files deleted, after the service.
    ~TempDir() { fs::remove_all(path); }
};

fs::path this_program() {
    // The kernel's link names the real file, with symbolic links already followed. A program
    // started through bin/dorima therefore sees its path under versions/, which is how the
    // installed copy tells whether it is the new version.
    return fs::read_symlink("/proc/self/exe");
}

// The layout the install step makes, with this test program as the executable.
fs::path install_copy(const fs::path& prefix) {
    const fs::path version = prefix / "lib/dorima/versions/2.0.0-45";
    fs::create_directories(version / "bin");
    fs::copy_file(this_program(), version / "bin/dorima");
    fs::create_directories(version / "lib/web-extensions");
    fs::copy_file(DORIMA_WEB_EXTENSION, version / "lib/web-extensions/libdorima-bytes.so");
    // Both links are relative, so the tree works under any prefix. bin/dorima leads to
    // lib/dorima/current/bin/dorima and from there to versions/2.0.0-45/bin/dorima; pointing
    // current elsewhere changes what the same path starts.
    fs::create_directory_symlink("versions/2.0.0-45", prefix / "lib/dorima/current");
    fs::create_directories(prefix / "bin");
    fs::create_symlink("../lib/dorima/current/bin/dorima", prefix / "bin/dorima");
    return prefix / "bin/dorima";
}

// Every file and link under a directory with its bytes or target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Sorted by relative path, so two snapshots compare equal whatever order the directory
    // iterator used. Directories themselves are not recorded.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        auto rel = fs::relative(e.path(), root).string();
        // Links are tested first because is_regular_file follows them and would record the
        // target's bytes. The iterator does not descend into linked directories, so current
        // appears as one link and the version's files are listed once.
        if (e.is_symlink())
            out[rel] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file())
            out[rel] = read_file(e.path());
    }
    return out;
}

// The releases directory the stand-in serves: latest.json and the signed archive.
void publish(const fs::path& releases, const fs::path& work, const std::string& version,
             const shell::testing::TestSigningKey& signer,
             const std::optional<std::string>& program = std::nullopt) {
    // The stage has a fixed name and copy_file refuses to overwrite, so publish can be called once
    // per work directory.
    const fs::path stage = work / "stage";
    write_file(stage / "bin/dorima", program ? *program : read_file(this_program()) + release_marker);
    // A newly written file is not executable, and tar stores the mode. The bit is set for a
    // substitute program too, so that one fails to start because of its contents and not its
    // permissions.
    fs::permissions(stage / "bin/dorima", fs::perms::owner_all);
    fs::create_directories(stage / "lib/web-extensions");
    fs::copy_file(DORIMA_WEB_EXTENSION, stage / "lib/web-extensions/libdorima-bytes.so");
    const fs::path archive = releases / ("dorima-" + version + "-linux-x86_64.tar.gz");
    fs::create_directories(releases);
    // Packs the contents of the stage, so paths in the archive begin at bin/ and lib/. A failed
    // assertion leaves publish, not the calling test, and then no manifest is written.
    ASSERT_EQ(
        std::system(("tar -czf '" + archive.string() + "' -C '" + stage.string() + "' .").c_str()),
        0);
    // The signature is made over the finished archive's bytes together with the version, so the
    // archive has to be complete by now and must not be touched afterwards.
    Json manifest{{"version", version},
                  {"notes", "Тестовый выпуск"},
                  {"pub_date", "2026-12-16T10:00:00Z"},
                  {"platforms",
                   {{"linux-x86_64",
                     {{"url", "{{base_url}}/releases/" + archive.filename().string()},
                      {"signature", signer.release_signature_base64(read_file(archive), version)}}}}}};
    write_file(releases / "latest.json", manifest.dump(2));
}

bool visible(shell::App& app, const std::string& id) {
    // offsetParent is null when the element or an ancestor is not displayed, which the hidden
    // attribute of the element alone would not tell. It is also null for fixed-position elements,
    // so this suits ids in the normal page flow.
    auto r = eval_js(app, "main",
                     "const e = document.getElementById('" + id +
                         "'); return !!e && !e.hidden && e.offsetParent !== null;");
    // A script that fails, for instance while the page reloads, counts as not visible, so polling
    // simply goes on.
    return r && *r == true;
}

Json eval_ok(shell::App& app, const std::string& body) {
    auto r = eval_js(app, "main", body);
    // A failed script marks the test as failed and yields an empty value, and the caller carries
    // on. Where failures are expected while waiting, eval_js is used directly.
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
}

// Titles and messages of the toasts on screen, oldest first.
Json toasts(shell::App& app) {
    // Each entry is a pair: t[0] is the title, t[1] the message, or null for a toast without one.
    return eval_ok(app,
                   "return [...document.querySelectorAll('#toast-container .toast')].map((t) => "
                   "[t.querySelector('.toast__title').textContent, "
                   "t.querySelector('.toast__message')?.textContent ?? null]);");
}

std::optional<Json> wait_for_toast(shell::App& app, const std::string& title,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::optional<Json> found;
    // The result of wait_until is not needed, as found says the same. The toast is copied when
    // seen, so its text remains available after it leaves the screen. Titles must match exactly,
    // and among equal ones the newest is kept.
    wait_until(
        [&] {
            for (const auto& t : toasts(app))
                if (t[0] == title)
                    found = t;
            return found.has_value();
        },
        timeout);
    return found;
}

std::string log_text(shell::App& app) {
    return eval_ok(app, "return document.getElementById('log').textContent;");
}

// The check at sign-in says nothing of a failure or of no release (only the log has it); the
// footer's button asks again, and that answer is shown.
void ask_after_the_silent_check(shell::App& app, const std::string& logged) {
    // The log line shows that the silent check has finished. Clicking earlier could mix its
    // outcome with that of the check the button starts.
    ASSERT_TRUE(wait_until([&] { return log_text(app).find(logged) != std::string::npos; },
                           std::chrono::seconds(30)))
        << log_text(app);
    for (const auto& t : toasts(app)) {
        const auto title = t[0].get<std::string>();
        EXPECT_TRUE(title != "Обновлений нет" && title != "Ошибка проверки обновлений" &&
                    title != "Проверка обновлений…")
            << title;
    }
    // Only clicks; the caller waits for the toast that answers.
    eval_ok(app, "document.getElementById('check-updates-btn').click(); return null;");
}

// Signs in through the stand-in's shortcut and reloads, as a start with a stored session.
void sign_in(shell::App& app) {
    // Has two phases: let the page settle, then store a fresh session and reload. Afterwards the
    // page has started signed in, which is also when the silent update check runs. An assertion
    // that fails here returns to the caller and does not end the test.
    ASSERT_TRUE(wait_for_page(app, "main"));
    ASSERT_TRUE(
        // Settled: signed out, or signed in with a session the service accepts (its plan is shown).
        // A session left by an earlier test is refused and signed out first, and that must not
        // clear the one stored below.
        wait_until([&] { return visible(app, "auth-step-email") || visible(app, "billing-row"); },
                   std::chrono::seconds(15)));
    {
        // Whatever session an earlier test left, this user's is stored, and the page starts again.
        const std::string token = StandInService::session_token(email);
        ASSERT_FALSE(token.empty());
        // The session is awaited before the reload, so the new page finds it stored. The mark is
        // set on the old page's window object and disappears with it.
        eval_ok(app,
                "await window.__dorimaBridge.invoke('set_auth_session', {token: '" + token + "', email: '" +
                email + "'}); window.__beforeReload = true; location.reload(); return null;");
        // The page before the reload must not be taken for the new one.
        ASSERT_TRUE(wait_until(
            [&] {
                // A new document has no mark, so a bridge without the mark means the reload has
                // happened. The short limit of 2 s keeps one script lost in the reload from using
                // up the 20 s allowed for the whole wait.
                auto fresh = eval_js(
                    app, "main",
                    "return typeof window.__dorimaBridge === 'object' && !window.__beforeReload;",
                    std::chrono::seconds(2));
                return fresh && *fresh == true;
            },
            std::chrono::seconds(20)));
    }
    ASSERT_TRUE(wait_until([&] { return visible(app, "app-main"); }, std::chrono::seconds(15)));
}

void set_test_key(shell::Setup& setup) {
    // The key pair is made in the parent test's process, so the public half reaches the installed
    // copy through the environment. Without the variable the configured key stays.
    if (const char* key = std::getenv("DORIMA_TEST_UPDATE_PUBKEY"))
        setup.config.updater_pubkey = key;
}

void append_result(const std::string& line) {
    // Appends, because the first copy and the restarted one write to the same file in turn. The
    // stream closes with the statement, so a line is in the file before the process can be
    // replaced.
    if (const char* path = std::getenv("DORIMA_TEST_RESULT"))
        std::ofstream(path, std::ios::app) << line << "\n";
}

// Runs the installed copy, which clicks the offer (and, once restarted, reports how it started).
int run_installed_copy(const fs::path& program, const std::string& pubkey, const fs::path& result,
                       const std::string& expect) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e)
        env_strings.emplace_back(*e);
    env_strings.push_back("DORIMA_TEST_UPDATE_PUBKEY=" + pubkey);
    env_strings.push_back("DORIMA_TEST_RESULT=" + result.string());
    env_strings.push_back("DORIMA_TEST_EXPECT=" + expect);
    // Pointers are collected after the last string is added: growing env_strings moves its
    // strings, and a short string's characters move with it. The list ends with a null pointer, as
    // posix_spawn requires.
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    // The DISABLED_ prefix keeps the copy's part out of ordinary runs, so both flags are needed:
    // one selects the test, the other lets it run.
    std::string filter = "--gtest_filter=ProductUpdate.DISABLED_InstalledCopyTakesTheOffer";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {path.data(), disabled.data(), filter.data(), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, argv[0], nullptr, nullptr, argv, envp.data()) != 0)
        return -1;
    int status = 0;
    // Polls 1800 times at 50 ms, about 90 s. The caller reads the result file right after this
    // returns, so the wait has to cover the restarted copy as well as the first.
    for (int i = 0; i < 1800 && waitpid(child, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Zero means the child is still running after the time limit. If the loop already collected
    // it, this call returns -1 and leaves status as it was, so the exit code below is still the
    // child's.
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return -2;
    }
    // Results below zero are this function's own: -1 not started, -2 timed out and killed, -3
    // ended by a signal. Others are the copy's exit status, 0 when its checks passed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

} // namespace

TEST(ProductUpdate, AClickedOfferInstallsTheReleaseAndRestartsSignedIn) {
    if (!std::getenv("DORIMA_TEST_ENV"))
        GTEST_SKIP() << "needs scripts/test-env";
    TempDir dir;
    shell::testing::TestSigningKey key;
    publish(dir.path / "releases", dir.path, "2.1.0", key);
    const fs::path program = install_copy(dir.path / "prefix");
    StandInService service({"--releases", (dir.path / "releases").string()});
    ASSERT_TRUE(service.started());

    // The word "installs" selects the branch the copy follows and tells it that the application
    // will end by itself.
    EXPECT_EQ(run_installed_copy(program, key.public_key_base64(), dir.path / "result", "installs"),
              0);

    const fs::path root = dir.path / "prefix/lib/dorima";
    // The link has moved to the new version, whose program is the released one byte for byte,
    // while the old version's directory remains beside it.
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/2.1.0"));
    EXPECT_EQ(read_file(root / "versions/2.1.0/bin/dorima"),
              read_file(this_program()) + release_marker);
    EXPECT_EQ(read_file(root / "versions/2.0.0-45/bin/dorima"), read_file(this_program()));
    // The first three lines come from the old version and the last from the new one, so their
    // order shows the whole path through the restart.
    EXPECT_EQ(read_file(dir.path / "result"),
              "offer: Доступна версия 2.1.0 / Нажмите, чтобы скачать и установить.\n"
              "installed: Обновление установлено / Перезапускаем приложение…\n"
              "session written before the download\n"
              "restarted from versions/2.1.0 signed in as update.user@dorima.app\n");
}

TEST(ProductUpdate, ASignatureByAnotherKeyIsRefusedAndTheInstallStaysByteForByte) {
    if (!std::getenv("DORIMA_TEST_ENV"))
        GTEST_SKIP() << "needs scripts/test-env";
    TempDir dir;
    // The release is signed with other, while the copy is given the public half of configured.
    shell::testing::TestSigningKey configured, other;
    publish(dir.path / "releases", dir.path, "2.1.0", other);
    const fs::path program = install_copy(dir.path / "prefix");
    const auto before = snapshot(dir.path / "prefix");
    StandInService service({"--releases", (dir.path / "releases").string()});
    ASSERT_TRUE(service.started());

    EXPECT_EQ(
        run_installed_copy(program, configured.public_key_base64(), dir.path / "result", "refused"),
        0);

    // The offer still appears, since the signature is judged after the click, when the archive has
    // been fetched.
    EXPECT_EQ(read_file(dir.path / "result"),
              "offer: Доступна версия 2.1.0 / Нажмите, чтобы скачать и установить.\n"
              "failed: Не удалось обновиться / signature: made with another key than the "
              "configured one\n");
    // Compared inside EXPECT_TRUE so that a failure does not print the complete contents of the
    // binaries.
    EXPECT_TRUE(snapshot(dir.path / "prefix") == before) << "the installed files changed";
}

// The new version's program cannot be started: the restart is refused before this process
// gives itself up, and the user is told.
TEST(ProductUpdate, AProgramThatCannotRunIsNotRestartedIntoAndThisVersionKeepsRunning) {
    if (!std::getenv("DORIMA_TEST_ENV"))
        GTEST_SKIP() << "needs scripts/test-env";
    TempDir dir;
    shell::testing::TestSigningKey key;
    // The archive is correctly signed, so the install goes through and the failure comes from
    // starting the program.
    publish(dir.path / "releases", dir.path, "2.1.0", key, std::string("not a program\n"));
    const fs::path program = install_copy(dir.path / "prefix");
    StandInService service({"--releases", (dir.path / "releases").string()});
    ASSERT_TRUE(service.started());

    EXPECT_EQ(
        run_installed_copy(program, key.public_key_base64(), dir.path / "result", "restart fails"),
        0);

    const fs::path root = dir.path / "prefix/lib/dorima";
    // The installed version stays current although it could not be started; the refusal concerns
    // the restart, not the install.
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/2.1.0"));
    EXPECT_EQ(read_file(dir.path / "result"),
              "offer: Доступна версия 2.1.0 / Нажмите, чтобы скачать и установить.\n"
              "restart failed: Не удалось перезапустить ДОРИМА / Закройте и откройте приложение "
              "вручную.\n"
              "logged\n");
}

// A manifest nested 200,000 deep once crashed every signed-in start on a background thread.
TEST(ProductUpdate, ADeeplyNestedManifestIsRefusedAndTheProductKeepsRunning) {
    if (!std::getenv("DORIMA_TEST_ENV"))
        GTEST_SKIP() << "needs scripts/test-env";
    TempDir dir;
    const std::size_t depth = 200000;
    // Written as text, with 200000 opening and as many closing brackets in notes. The JSON is well
    // formed, so its depth is what the check has to refuse.
    write_file(dir.path / "releases/latest.json",
               R"({"version":"2.1.0","notes":)" + std::string(depth, '[') +
                   std::string(depth, ']') +
                   R"(,"url":"{{base_url}}/releases/a.tar.gz","signature":"s"})");
    StandInService service({"--releases", (dir.path / "releases").string()});
    ASSERT_TRUE(service.started());
    int status = run_real_shell(
        linux_platform(), startup_steps(),
        [&](shell::App& app) {
            sign_in(app);
            // The logged prefix names the manifest, which tells this refusal from a failed
            // connection.
            ask_after_the_silent_check(app, "updater check failed: release manifest");
            auto failed = wait_for_toast(app, "Ошибка проверки обновлений");
            ASSERT_TRUE(failed) << toasts(app).dump();
            // The check's thread is done and the process is whole: the page still answers.
            EXPECT_EQ(eval_ok(app, "return 6 * 7;"), 42);
        },
        [&](shell::Setup& setup) { setup.config.updater_pubkey = "unused"; });
    EXPECT_EQ(status, 0);
}

// The installed copy's part of the tests above; what it saw goes to DORIMA_TEST_RESULT.
TEST(ProductUpdate, DISABLED_InstalledCopyTakesTheOffer) {
    const std::string expect =
        std::getenv("DORIMA_TEST_EXPECT") ? std::getenv("DORIMA_TEST_EXPECT") : "";
    // From versions/2.1.0/bin/dorima two steps up give versions/2.1.0, whose last part is the
    // version. The first copy gets 2.0.0-45 here and so takes the other path.
    const bool restarted = this_program().parent_path().parent_path().filename() == "2.1.0";
    // One body serves both copies: the restarted one reports its account and returns, the first
    // follows the branch named in expect. ends_itself holds just for the first copy in the
    // "installs" case; in the others the run ends after the body returns.
    int status = run_real_shell(
        linux_platform(), startup_steps(),
        [&](shell::App& app) {
            // The restarted copy must not sign in: finding the application's main view without it
            // proves that the stored session survived the restart.
            if (!restarted)
                sign_in(app);
            if (restarted) {
                ASSERT_TRUE(wait_for_page(app, "main"));
                ASSERT_TRUE(
                    wait_until([&] { return visible(app, "app-main"); }, std::chrono::seconds(15)));
                Json shown =
                    eval_ok(app, "return document.getElementById('account-email').textContent;");
                append_result("restarted from versions/2.1.0 signed in as " +
                              shown.get<std::string>());
                return;
            }
            // No button is pressed for this: the check at sign-in shows the offer by itself when a
            // newer version exists.
            auto offer = wait_for_toast(app, "Доступна версия 2.1.0");
            ASSERT_TRUE(offer) << toasts(app).dump();
            append_result("offer: " + (*offer)[0].get<std::string>() + " / " +
                          (*offer)[1].get<std::string>());
            eval_ok(app, "const all = document.querySelectorAll('#toast-container .toast');"
                         "[...all].find((t) => t.textContent.includes('Доступна версия')).click(); "
                         "return null;");
            if (expect == "restart fails") {
                // Allows 60 s, as the download, the signature check and the unpacking all happen
                // before this toast.
                auto installed =
                    wait_for_toast(app, "Обновление установлено", std::chrono::seconds(60));
                ASSERT_TRUE(installed) << toasts(app).dump() << log_text(app);
                auto failed = wait_for_toast(app, "Не удалось перезапустить ДОРИМА");
                ASSERT_TRUE(failed) << toasts(app).dump() << log_text(app);
                append_result("restart failed: " + (*failed)[0].get<std::string>() + " / " +
                              (*failed)[1].get<std::string>());
                // Still this process, still answering.
                if (log_text(app).find("updater: restart failed: restart: cannot run ") !=
                    std::string::npos)
                    append_result("logged");
                return;
            }
            if (expect == "refused") {
                auto failed = wait_for_toast(app, "Не удалось обновиться");
                ASSERT_TRUE(failed) << toasts(app).dump();
                append_result("failed: " + (*failed)[0].get<std::string>() + " / " +
                              (*failed)[1].get<std::string>());
                return;
            }
            auto installed =
                wait_for_toast(app, "Обновление установлено", std::chrono::seconds(60));
            ASSERT_TRUE(installed) << toasts(app).dump() << log_text(app);
            append_result("installed: " + (*installed)[0].get<std::string>() + " / " +
                          (*installed)[1].get<std::string>());
            std::string log = log_text(app);
            // The line is added only if the log has it, so a missing message appears in the parent
            // test as a difference in the result file.
            if (log.find("updater: pre-install session cache refreshed") != std::string::npos)
                append_result("session written before the download");
            // The restart 1.2 s later ends this run and starts the new version in its place.
        },
        set_test_key, /*ends_itself=*/!restarted && expect == "installs");
    EXPECT_EQ(status, 0);
}

TEST(ProductUpdate, TheRunningVersionIsNotOffered) {
    if (!std::getenv("DORIMA_TEST_ENV"))
        GTEST_SKIP() << "needs scripts/test-env";
    TempDir dir;
    shell::testing::TestSigningKey key;
    // Publishes the version that is already running, with a valid signature, so equality of
    // versions is the reason for no offer. Nothing gets installed, so the shell runs in this
    // process and takes the key directly.
    publish(dir.path / "releases", dir.path, "2.0.0-45", key);
    StandInService service({"--releases", (dir.path / "releases").string()});
    ASSERT_TRUE(service.started());
    int status = run_real_shell(
        linux_platform(), startup_steps(),
        [&](shell::App& app) {
            sign_in(app);
            ask_after_the_silent_check(app, "updater: already on latest");
            auto none = wait_for_toast(app, "Обновлений нет");
            ASSERT_TRUE(none) << toasts(app).dump();
            EXPECT_EQ((*none)[1], "Вы на последней версии.");
            EXPECT_NE(log_text(app).find("updater: already on latest"), std::string::npos);
            // Matches the start of the title, so an offer of whatever version would be noticed.
            for (const auto& t : toasts(app))
                EXPECT_FALSE(t[0].get<std::string>().starts_with("Доступна версия"));
        },
        [&](shell::Setup& setup) { setup.config.updater_pubkey = key.public_key_base64(); });
    EXPECT_EQ(status, 0);
}

TEST(ProductUpdate, AnUnreachableEndpointIsReportedCutTo140Characters) {
    if (!std::getenv("DORIMA_TEST_ENV"))
        GTEST_SKIP() << "needs scripts/test-env";
    // The service is still needed for signing in; just the update endpoint is pointed elsewhere.
    StandInService service;
    ASSERT_TRUE(service.started());
    // A bound port that does not listen refuses connections.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one at bind, and getsockname then reads back
    // which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                                 "/releases/{{target}}/{{arch}}/{{current_version}}/latest.json";
    int status = run_real_shell(
        linux_platform(), startup_steps(),
        [&](shell::App& app) {
            sign_in(app);
            ask_after_the_silent_check(app, "updater check failed: ");
            auto failed = wait_for_toast(app, "Ошибка проверки обновлений");
            ASSERT_TRUE(failed) << toasts(app).dump();
            const std::string log = log_text(app);
            const std::string prefix = "updater check failed: ";
            auto at = log.find(prefix);
            ASSERT_NE(at, std::string::npos) << log;
            // Takes the text between the prefix and the end of its line. With the prefix of 22
            // characters found at 10 and the line break at 100, it starts at 32 and is 68 long.
            // Without a line break the length is cut to what remains of the log.
            const std::string error =
                log.substr(at + prefix.size(), log.find('\n', at) - at - prefix.size());
            // Shows that the placeholders of the endpoint were filled in with the system, the
            // architecture and the running version.
            EXPECT_NE(error.find("/releases/linux/x86_64/2.0.0-45/latest.json"), std::string::npos)
                << error;
            // The expected text is cut in the page by the same language that shows it: Array.from
            // splits by code points, so a character outside the basic plane is not halved. Json's
            // dump turns the error into a quoted script literal.
            Json cut = eval_ok(app, "return Array.from(" + Json(error).dump() +
                                        ").slice(0, 140).join('');");
            // Guards the comparison below: a shorter error would pass uncut and prove nothing
            // about the limit.
            EXPECT_GT(error.size(), 140u) << error;
            EXPECT_EQ((*failed)[1], cut);
        },
        [&](shell::Setup& setup) { setup.config.updater_endpoint = endpoint; });
    // The socket is held until the shell has ended, so no other program could take the port and
    // answer on it meanwhile.
    close(fd);
    EXPECT_EQ(status, 0);
}
