/*
 * Checks how the settings record moves between memory and settings.json in a data directory, both
 * by direct calls and through the style commands. Tests that touch the disk work in a temporary
 * directory of their own. Loading hands back a plain record even when the file is unusable, so
 * several tests capture stderr to tell a silent fallback to the defaults from a logged one. Saving
 * and changing the style return a result instead, and their tests compare error texts, file
 * contents, modes and the directory listing.
 */
#include "records/files.h"
#include "commands/persistence_commands.h"
#include "persistence_test_support.h"
#include "records/settings.h"

#include <shell/headless.h>

#include <csignal>
#include <sys/resource.h>

using namespace dorima;
using namespace dorima::testing;
using settings::Settings;

namespace {

// The exact bytes of a default record: fixed key order, two-space indent, null for absent session
// fields, no newline after the brace. It serves both as expected output and as input, so a new
// field or another default has to be changed here too.
const std::string default_file = "{\n"
                                 "  \"hotkey\": \"F5\",\n"
                                 "  \"style\": \"clean\",\n"
                                 "  \"auth_token\": null,\n"
                                 "  \"auth_email\": null,\n"
                                 "  \"hotkey_mode\": \"toggle\",\n"
                                 "  \"paste_chord\": \"auto\",\n"
                                 "  \"restore_clipboard\": true\n"
                                 "}";

// The style commands as a page calls them.
using StyleCommands = CommandsThroughBridge;

} // namespace

// data() is a path that does not exist yet, so the last check shows that neither way of reading
// creates the directory.
TEST(Settings, NothingOnDiskGivesTheDefaultsAndCreatesNothing) {
    TempDir dir;
    StyleCommands commands(dir.data());
    std::string log = stderr_of([&] {
        EXPECT_EQ(commands.app.invoke("main", "get_style", Json::object()), Json("clean"));
        EXPECT_EQ(settings::load(dir.data()), Settings{});
    });
    EXPECT_EQ(log, "");
    EXPECT_FALSE(std::filesystem::exists(dir.data()));
}

TEST(Settings, SetStyleCreatesThePrivateDirectoryAndTheFileInTheWrittenForm) {
    TempDir dir;
    StyleCommands commands(dir.data());
    std::string log = stderr_of([&] {
        EXPECT_EQ(commands.app.invoke("main", "set_style", {{"style", "business"}}), Json(nullptr));
    });
    EXPECT_EQ(log, "[settings] style set to business\n");
    // "clean" occurs once in the default text, so swapping its five letters gives the whole
    // expected file for the new style.
    std::string business = default_file;
    business.replace(business.find("clean"), 5, "business");
    EXPECT_EQ(file_text(dir.data() / "settings.json"), business);
    // Owner-only modes on both levels, because the file can hold the session token.
    EXPECT_EQ(mode_of(dir.data()), 0700u);
    EXPECT_EQ(mode_of(dir.data() / "settings.json"), 0600u);
    EXPECT_EQ(names_in(dir.data()), std::vector<std::string>{"settings.json"})
        << "no temporary left";

    // The second write goes over an existing file, and the command must then read the new value
    // back.
    commands.app.invoke("main", "set_style", {{"style", "telegram"}});
    EXPECT_EQ(commands.app.invoke("main", "get_style", Json::object()), Json("telegram"));
}

TEST(Settings, WrittenFormEscapesStringsAndWritesTheSessionFields) {
    Settings s{"Ctrl+\"Q\"\\", "email", "tok\n\t\x01", "имя@пример.рф"};
    EXPECT_EQ(settings::serialize(s).value(), "{\n"
                                              "  \"hotkey\": \"Ctrl+\\\"Q\\\"\\\\\",\n"
                                              "  \"style\": \"email\",\n"
                                              "  \"auth_token\": \"tok\\n\\t\\u0001\",\n"
                                              "  \"auth_email\": \"имя@пример.рф\",\n"
                                              "  \"hotkey_mode\": \"toggle\",\n"
                                              "  \"paste_chord\": \"auto\",\n"
                                              "  \"restore_clipboard\": true\n"
                                              "}");
    EXPECT_EQ(settings::parse(*settings::serialize(s)).value(), s);
    // The byte 0xff cannot occur in UTF-8, so serialising has to return an error instead of text
    // that no reader would accept.
    auto broken = settings::serialize(Settings{"F5", "clean", std::string("\xff"), std::nullopt});
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().find("invalid UTF-8") != std::string::npos) << broken.error();
}

TEST(Settings, ReadsTolerantlyAndRejectsWholeFilesThatAreAmbiguous) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<Settings> expected; // nullopt: rejected, defaults, one log line
        const char* reason = "";          // part of the logged reader message
    };
    const Case cases[] = {
        {"only a hotkey", R"({"hotkey":"F6"})", Settings{"F6", "clean", {}, {}}},
        {"any key order, all four",
         R"({"auth_email":"e@x","style":"brief","hotkey":"F7","auth_token":"t"})",
         Settings{"F7", "brief", "t", "e@x"}},
        {"a style outside the list is passed on", R"({"hotkey":"F5","style":"formal"})",
         Settings{"F5", "formal", {}, {}}},
        {"unknown keys are ignored, whatever they hold",
         R"({"hotkey":"F5","theme":{"hotkey":1,"a":[1,{"b":null}]},"n":-3.5})",
         Settings{"F5", "clean", {}, {}}},
        {"input options", R"({"hotkey":"F5","hotkey_mode":"hold","paste_chord":"shift+insert","restore_clipboard":false})",
         Settings{"F5", "clean", {}, {}, "hold", "shift+insert", false}},
        // Written by a later version, or by hand: the option falls back, the file's hotkey and
        // session stay.
        {"input options this version does not know",
         R"({"hotkey":"F8","hotkey_mode":"whisper","paste_chord":["x"],"restore_clipboard":"yes","auth_token":"t"})",
         Settings{"F8", "clean", "t", {}}},
        {"null session fields are absent", R"({"hotkey":"F5","auth_token":null,"auth_email":null})",
         Settings{}},
        {"white space after the object", "{\"hotkey\":\"F5\"}\n \t\r\n", Settings{}},
        {"the written form", default_file, Settings{}},
        {"no hotkey", R"({"style":"email"})", std::nullopt,
         "missing field `hotkey` at line 1 column 17"},
        {"null hotkey", R"({"hotkey":null})", std::nullopt,
         "invalid type: null, expected a string"},
        {"numeric hotkey", R"({"hotkey":5})", std::nullopt, "invalid type: integer"},
        {"null style", R"({"hotkey":"F5","style":null})", std::nullopt,
         "expected a string for `style`"},
        {"token of the wrong type", R"({"hotkey":"F5","auth_token":["t"]})", std::nullopt,
         "expected a string or null for `auth_token`"},
        {"a key given twice", "{\"hotkey\":\"F5\",\n\"hotkey\":\"F6\"}", std::nullopt,
         "duplicate field `hotkey` at line 2 column 8"},
        {"an ignored key given twice", R"({"hotkey":"F5","x":1,"x":2})", std::nullopt,
         "duplicate field `x`"},
        {"garbage after the object", R"({"hotkey":"F5"} x)", std::nullopt, "line 1, column 17"},
        {"a second object", R"({"hotkey":"F5"}{})", std::nullopt, "expected end of input"},
        {"not an object", R"(["F5"])", std::nullopt, "expected a JSON object"},
        {"cut short", "{\n  \"hotkey\": \"F5\",\n", std::nullopt, "line 3, column 1"},
        {"empty file", "", std::nullopt, "unexpected end of input"},
        {"larger than any record of ours",
         R"({"hotkey":"F5","pad":")" + std::string(1 << 20, 'x') + R"("})", std::nullopt,
         "record too large: 1048600 bytes, at most 1048576"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so no case can read the file of the one before.
        TempDir dir;
        put_file(dir.data() / "settings.json", c.text);
        Settings loaded;
        std::string log = stderr_of([&] { loaded = settings::load(dir.data()); });
        if (c.expected) {
            EXPECT_EQ(loaded, *c.expected);
            // Accepted files log nothing, and that includes the row whose input options fall back.
            EXPECT_EQ(log, "");
        } else {
            // Rejection is for the whole file: in the row without a hotkey, the valid style
            // "email" is lost as well.
            EXPECT_EQ(loaded, Settings{});
            EXPECT_TRUE(log.starts_with("[settings] failed to parse, using defaults: ")) << log;
            EXPECT_NE(log.find(c.reason), std::string::npos) << log;
            // One newline in all, so the message stays on one line even when the rejected text
            // spans several.
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        }
    }
}

TEST(Settings, UnusableFilesGiveTheDefaultsSilently) {
    TempDir dir;
    put_file(dir.data() / "settings.json", "{\"hotkey\":\"F\xff\"}");
    std::string log = stderr_of([&] { EXPECT_EQ(settings::load(dir.data()), Settings{}); });
    EXPECT_EQ(log, "") << "bytes that are not UTF-8 are not a parse failure";

    std::filesystem::remove(dir.data() / "settings.json");
    // A directory under the file's name cannot be read as a record. Loading stays silent about it,
    // but a save has to report it.
    std::filesystem::create_directory(dir.data() / "settings.json");
    log = stderr_of([&] { EXPECT_EQ(settings::load(dir.data()), Settings{}); });
    EXPECT_EQ(log, "");
    auto refused = settings::set_style(dir.data(), "brief");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(
        refused.error().starts_with("write \"" + (dir.data() / "settings.json").string() + "\": "))
        << refused.error();
    EXPECT_EQ(names_in(dir.data()), std::vector<std::string>{"settings.json"})
        << "no temporary left";
}

TEST(Settings, SetStyleRefusesKeysOutsideTheListWithoutTouchingTheFile) {
    TempDir dir;
    StyleCommands commands(dir.data());
    // Styles are compared exactly: another case, a trailing space and the empty string are all
    // refused.
    for (const char* style : {"Clean", "formal", "", "clean "}) {
        SCOPED_TRACE(style);
        EXPECT_EQ(
            commands.app.invoke("main", "set_style", {{"style", style}}),
            shell::CommandResult(std::unexpected("unknown style '" + std::string(style) + "'")));
        EXPECT_FALSE(std::filesystem::exists(dir.data())) << "nothing is created";
    }
    put_file(dir.data() / "settings.json", R"({"hotkey":"F9","style":"task","theme":"dark"})");
    // Called directly this time: the refusal belongs to set_style itself, not just to the command
    // around it.
    EXPECT_FALSE(settings::set_style(dir.data(), "formal"));
    EXPECT_EQ(file_text(dir.data() / "settings.json"),
              R"({"hotkey":"F9","style":"task","theme":"dark"})");
    // Each round loads what the previous one saved and changes the style alone, so the hotkey F9
    // has to survive seven rewrites.
    for (const char* style :
         {"clean", "business", "casual", "brief", "telegram", "email", "task"}) {
        SCOPED_TRACE(style);
        EXPECT_TRUE(settings::set_style(dir.data(), style));
        EXPECT_EQ(settings::load(dir.data()).style, style);
    }
    EXPECT_EQ(settings::load(dir.data()).hotkey, "F9") << "the other fields are kept";
    EXPECT_EQ(file_text(dir.data() / "settings.json").find("theme"), std::string::npos)
        << "an unknown key is dropped at the next save";
}

TEST(Settings, ABrokenFileIsReplacedByTheDefaultsPlusTheOneChange) {
    TempDir dir;
    // The number in auth_email makes the whole file unreadable, so the change is applied to the
    // defaults: the stored F8 and the token do not survive.
    put_file(dir.data() / "settings.json", R"({"hotkey":"F8","auth_token":"t","auth_email":7})");
    // The captured text is dropped; capturing just keeps the expected parse message out of the
    // test output.
    stderr_of([&] { ASSERT_TRUE(settings::set_style(dir.data(), "casual")); });
    EXPECT_EQ(settings::load(dir.data()), (Settings{"F5", "casual", {}, {}}));
}

TEST(Settings, AFailedWriteLeavesTheOldFileWhole) {
    TempDir dir;
    Settings old{"F6", "brief", "old-token", "old@example.org"};
    ASSERT_TRUE(settings::save(dir.data(), old));
    const std::string before = file_text(dir.data() / "settings.json");

    // The kernel refuses to grow any file past 16 bytes: the new contents cannot be written.
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG, whose text
    // is the "File too large" expected below.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = saved;
    // Lowering just the soft limit lets the process raise it again without privileges.
    tiny.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    auto failed =
        settings::save(dir.data(), Settings{"F7", "task", "new-token", "new@example.org"});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Limit and signal handler are process-wide, so both are put back before the first assertion,
    // which could return early or write output of its own.
    std::signal(SIGXFSZ, previous);

    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "write \"" + (dir.data() / "settings.json").string() + "\": File too large");
    EXPECT_EQ(file_text(dir.data() / "settings.json"), before);
    EXPECT_EQ(settings::load(dir.data()), old);
    EXPECT_EQ(names_in(dir.data()), std::vector<std::string>{"settings.json"})
        << "no temporary left";
}

TEST(Settings, SaveErrorsCarryTheirPrefixes) {
    TempDir dir;
    // data() is root()/"data", so this file takes the place where the directory would have to be
    // created.
    put_file(dir.root() / "data", "a file where a directory should be");
    auto no_dir = settings::save(dir.data(), Settings{});
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error(), "create dir: Not a directory");

    auto no_path = settings::save("", Settings{});
    ASSERT_FALSE(no_path);
    EXPECT_TRUE(no_path.error().starts_with("app_data_dir: ")) << no_path.error();
    // The same empty path that makes a save fail gives a load the defaults.
    EXPECT_EQ(settings::load(""), Settings{});

    EXPECT_EQ(settings::settings_path("/x/app.dorima").value(), "/x/app.dorima/settings.json");
    EXPECT_EQ(files::quoted("/a\"b\\c"), "\"/a\\\"b\\\\c\"");
}

TEST(Settings, AnExistingFileIsReplacedByAPrivateOne) {
    TempDir dir;
    // The file is made readable for everyone first; the save must narrow the mode, not carry the
    // old one over.
    put_file(dir.data() / "settings.json", R"({"hotkey":"F5"})");
    ::chmod((dir.data() / "settings.json").c_str(), 0644);
    ASSERT_TRUE(settings::set_style(dir.data(), "email"));
    EXPECT_EQ(mode_of(dir.data() / "settings.json"), 0600u);
}

TEST(Settings, StartUpLogsTheStoredHotkey) {
    TempDir dir;
    shell::HeadlessApp app{shell::Setup{}};
    app.set_data_dir(dir.data());
    Core core;
    EXPECT_EQ(stderr_of([&] { ASSERT_TRUE(settings_step(app, core)); }),
              "[settings] loaded hotkey: F5\n");
    // The step is repeated on the same app and core, which shows that it reads the disk anew each
    // time.
    put_file(dir.data() / "settings.json", R"({"hotkey":"Ctrl+Shift+D"})");
    EXPECT_EQ(stderr_of([&] { ASSERT_TRUE(settings_step(app, core)); }),
              "[settings] loaded hotkey: Ctrl+Shift+D\n");
}
