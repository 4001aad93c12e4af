/*
 * Checks the dictation history both through the page commands and through the functions beneath
 * them, each test in temporary directories of its own. The tests add entries, read them back and
 * look at the file itself: its order, its exact bytes and its permissions. Others plant damaged or
 * blocked files and check that a bad history is set aside whole, that the next add works, and that
 * errors carry fixed texts.
 */
#include "records/history.h"
#include "persistence_test_support.h"

#include <regex>

using namespace dorima;
using namespace dorima::testing;

namespace {

// Wall-clock milliseconds since the epoch, the unit of an entry's `at`, so two readings can
// bracket the entries added between them.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "text:delivery" of every listed entry, newest first.
std::vector<std::string> listed(CommandsThroughBridge& commands) {
    auto list = commands.call("history_list");
    EXPECT_TRUE(list) << list.error();
    std::vector<std::string> out;
    for (const auto& entry : *list)
        out.push_back(entry.at("text").get<std::string>() + ":" +
                      entry.at("delivery").get<std::string>());
    return out;
}

// The result keeps the order that names_in() gives.
std::vector<std::string> names_starting(const std::filesystem::path& dir,
                                        const std::string& start) {
    std::vector<std::string> out;
    for (const auto& name : names_in(dir))
        if (name.starts_with(start))
            out.push_back(name);
    return out;
}

} // namespace

TEST(History, NewestFirstTheLastFiftyThroughTheCommands) {
    TempDir dir;
    CommandsThroughBridge commands(dir.data());
    EXPECT_EQ(commands.call("history_list"), Json::array()) << "no file yet";

    // The index picks the fields, so they can be worked out again when reading: entry 54 has 54 %
    // 3 = 0, "pasted", and 54 % 2 = 0, an empty style. The texts all differ, so no entry replaces
    // another.
    const char* deliveries[] = {"pasted", "clipboard", "none"};
    std::int64_t before = now_ms();
    for (int i = 0; i < 55; ++i) {
        auto added = commands.call("history_add", {{"text", "текст " + std::to_string(i)},
                                                   {"style", i % 2 ? "email" : ""},
                                                   {"delivery", deliveries[i % 3]}});
        ASSERT_EQ(added, Json(nullptr)) << (added ? "" : added.error());
    }
    std::int64_t after = now_ms();

    auto list = commands.call("history_list").value();
    ASSERT_EQ(list.size(), history::max_entries);
    for (std::size_t n = 0; n < list.size(); ++n) {
        // The list runs backwards from the last one added: n = 0 is text 54. With a limit of 50, n
        // = 49 is text 5, and texts 0 to 4 have dropped out.
        int i = 54 - static_cast<int>(n);
        SCOPED_TRACE(i);
        const auto& entry = list[n];
        // Exactly the four fields checked below, so an extra key in the answer fails here.
        EXPECT_EQ(entry.size(), 4u);
        EXPECT_EQ(entry.at("text"), "текст " + std::to_string(i));
        EXPECT_EQ(entry.at("style"), i % 2 ? "email" : "");
        EXPECT_EQ(entry.at("delivery"), deliveries[i % 3]);
        EXPECT_GE(entry.at("at").get<std::int64_t>(), before);
        EXPECT_LE(entry.at("at").get<std::int64_t>(), after);
        if (n > 0) {
            // Equal times are accepted, since two adds can fall within the same millisecond.
            EXPECT_LE(entry.at("at"), list[n - 1].at("at"));
        }
    }
}

TEST(History, TheFileIsPrivateAndInItsExactForm) {
    TempDir dir;
    ASSERT_TRUE(history::add(dir.data(), "first \"line\"\nsecond", "clean", "clipboard"));
    ASSERT_TRUE(history::add(dir.data(), "привет", "", "pasted"));
    const auto path = dir.data() / "history.json";
    // Access for the owner alone, on the directory as well as on the file.
    EXPECT_EQ(mode_of(dir.data()), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(names_in(dir.data()), std::vector<std::string>{"history.json"}) << "no temporary";

    auto entries = history::load(dir.data());
    ASSERT_EQ(entries.size(), 2u);
    // Compares the bytes, so key order, the two-space indent and the missing final newline are all
    // part of the form. Cyrillic letters stay as they are, while quotes and line breaks are
    // escaped. The times come from the loaded entries because they cannot be known beforehand.
    EXPECT_EQ(file_text(path), "[\n"
                               "  {\n"
                               "    \"at\": " +
                                   std::to_string(entries[0].at) +
                                   ",\n"
                                   "    \"style\": \"\",\n"
                                   "    \"delivery\": \"pasted\",\n"
                                   "    \"text\": \"привет\"\n"
                                   "  },\n"
                                   "  {\n"
                                   "    \"at\": " +
                                   std::to_string(entries[1].at) +
                                   ",\n"
                                   "    \"style\": \"clean\",\n"
                                   "    \"delivery\": \"clipboard\",\n"
                                   "    \"text\": \"first \\\"line\\\"\\nsecond\"\n"
                                   "  }\n"
                                   "]");
}

TEST(History, ATextKeptForLaterAndThenDeliveredShowsOnce) {
    struct Step {
        const char* text;
        const char* delivery;
    };
    // `expected` is newest first, the opposite of the order of `steps`.
    struct Case {
        std::vector<Step> steps;
        std::vector<std::string> expected;
    };
    // A new entry takes the place of an earlier one with the same text and delivery "none". In the
    // second case the late "a" removes the first "a:none" from behind "b" and goes to the front,
    // giving a:clipboard, b:none. Entries already delivered stay, so pasting twice shows twice,
    // and a trailing space makes a different text.
    const Case cases[] = {
        {{{"a", "none"}, {"a", "pasted"}}, {"a:pasted"}},
        {{{"a", "none"}, {"b", "none"}, {"a", "clipboard"}}, {"a:clipboard", "b:none"}},
        {{{"a", "none"}, {"a", "none"}}, {"a:none"}},
        {{{"a", "pasted"}, {"a", "pasted"}}, {"a:pasted", "a:pasted"}},
        {{{"a", "clipboard"}, {"a", "none"}}, {"a:none", "a:clipboard"}},
        {{{"a", "none"}, {"a ", "pasted"}}, {"a :pasted", "a:none"}},
    };
    for (const auto& c : cases) {
        // A fresh directory for each case, as entries left from the one before would change the
        // list.
        TempDir dir;
        CommandsThroughBridge commands(dir.data());
        std::string trace;
        for (const auto& step : c.steps) {
            trace += std::string(step.text) + ":" + step.delivery + " ";
            ASSERT_TRUE(commands.call(
                "history_add",
                {{"text", step.text}, {"style", "clean"}, {"delivery", step.delivery}}));
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(listed(commands), c.expected);
    }
}

TEST(History, ArgumentsAndWritesThatFail) {
    TempDir dir;
    CommandsThroughBridge commands(dir.data());
    struct Case {
        Json args;
        const char* error; // nullptr: added
    };
    // The delivery must match one of the known words exactly, capitals included. The length limit
    // is tested on both sides: 100,001 characters are refused and 100,000 accepted. The accepted
    // text is made of control characters, which JSON writes as six bytes each, so it takes 600,000
    // bytes in the file and must still be read back.
    const Case cases[] = {
        {{{"text", "t"}, {"style", "clean"}, {"delivery", "email"}}, "history: unknown delivery"},
        {{{"text", "t"}, {"style", "clean"}, {"delivery", ""}}, "history: unknown delivery"},
        {{{"text", "t"}, {"style", "clean"}, {"delivery", "Pasted"}}, "history: unknown delivery"},
        {{{"text", std::string(100'001, 'x')}, {"style", ""}, {"delivery", "none"}},
         "history: text too long"},
        {{{"text", "t"}, {"style", "clean"}},
         "invalid args `delivery` for command `history_add`: missing required key `delivery`"},
        {{{"text", std::string(100'000, '\x01')}, {"style", ""}, {"delivery", "none"}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error ? c.error : "added");
        // All cases share one directory, so the list afterwards shows whether a refused call left
        // something behind.
        auto result = commands.call("history_add", c.args);
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
        } else {
            EXPECT_EQ(result, Json(nullptr)) << (result ? "" : result.error());
        }
    }
    auto list = commands.call("history_list").value();
    ASSERT_EQ(list.size(), 1u) << "only the accepted text was kept";
    EXPECT_EQ(list[0].at("text"), std::string(100'000, '\x01'));

    TempDir blocked;
    // A plain file at the directory's own path means the directory cannot be created, and the
    // system's reason appears after the "write history: " prefix.
    put_file(blocked.data(), "a file where the data directory should be");
    auto failed = history::add(blocked.data(), "t", "clean", "pasted");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "write history: File exists");
}

TEST(History, ABadFileIsMovedAsideAndTheHistoryStartsAgain) {
    // The words "secret words" mark the content, so the check of the log below can tell whether
    // any of it leaked.
    const std::string entry =
        R"({"at":1,"style":"clean","delivery":"pasted","text":"secret words"})";
    // Balanced brackets, so depth is the problem and not a missing end. A reader that recurses
    // once per level could run out of stack, which would end the process instead of giving an
    // error.
    std::string deep_nesting = std::string(100'000, '[') + std::string(100'000, ']');
    // The same depth under a key the history does not know: skipping an unknown value has to be
    // bounded as well.
    std::string deep_under_a_key =
        "[{\"x\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}]";
    // Well-formed apart from its size: the text alone fills the limit and the rest of the entry
    // goes over it.
    std::string oversized = R"([{"at":1,"style":"","delivery":"none","text":"secret words)" +
                            std::string(history::max_file_bytes, 'a') + "\"}]";
    struct Case {
        const char* name;
        std::string bytes;
    };
    // One fault spoils the whole file, even next to a good entry. "cut short" ends inside the
    // delivery, after "past. The number in "at too large" is 2^63, one more than a signed 64-bit
    // integer holds.
    const Case cases[] = {
        {"cut short", "[" + entry.substr(0, 40)},
        {"empty", ""},
        {"object", entry},
        {"two values", "[" + entry + "] []"},
        {"not an object", "[" + entry + ", \"secret words\"]"},
        {"at as text", R"([{"at":"1","style":"","delivery":"none","text":"secret words"}])"},
        {"at as fraction", R"([{"at":1.5,"style":"","delivery":"none","text":"secret words"}])"},
        {"at too large",
         R"([{"at":9223372036854775808,"style":"","delivery":"none","text":"secret words"}])"},
        {"style null", R"([{"at":1,"style":null,"delivery":"none","text":"secret words"}])"},
        {"unknown delivery", R"([{"at":1,"style":"","delivery":"mail","text":"secret words"}])"},
        {"text nested", R"([{"at":1,"style":"","delivery":"none","text":["secret words"]}])"},
        {"missing text", R"([{"at":1,"style":"","delivery":"none"}])"},
        {"twice text", R"([{"at":1,"style":"","delivery":"none","text":"a","text":"b"}])"},
        {"not UTF-8", "[{\"at\":1,\"style\":\"\",\"delivery\":\"none\",\"text\":\"\xff\"}]"},
        {"nested 100,000 levels", deep_nesting},
        {"nested 100,000 levels under an unknown key", deep_under_a_key},
        {"over 8 MiB", oversized},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        CommandsThroughBridge commands(dir.data());
        const auto path = dir.data() / "history.json";
        put_file(path, c.bytes);

        // The caller gets an empty list, not an error; the one sign of trouble is the line on
        // stderr.
        std::string log =
            stderr_of([&] { EXPECT_EQ(commands.call("history_list"), Json::array()); });
        EXPECT_TRUE(log.starts_with("[history] unreadable history moved aside: ")) << log;
        // One newline means one line of log, however large or odd the file was.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        EXPECT_EQ(log.find("secret"), std::string::npos) << "the log never quotes the file";
        auto aside = names_starting(dir.data(), "history.json.corrupt-");
        ASSERT_EQ(aside.size(), 1u);
        // The whole name has to match, so nothing may follow the thirteen digits.
        EXPECT_TRUE(std::regex_match(aside[0], std::regex(R"(history\.json\.corrupt-\d{13})")));
        EXPECT_FALSE(std::filesystem::exists(path));

        // The damaged file no longer stands in the way: the add creates a new history holding just
        // this entry.
        ASSERT_EQ(commands.call("history_add",
                                {{"text", "next"}, {"style", "clean"}, {"delivery", "pasted"}}),
                  Json(nullptr));
        // Reading again logs nothing, and the set-aside names checked below are unchanged, so one
        // bad file is dealt with once.
        log = stderr_of(
            [&] { EXPECT_EQ(listed(commands), std::vector<std::string>{"next:pasted"}); });
        EXPECT_EQ(log, "");
        EXPECT_EQ(file_text(dir.data() / aside[0]), c.bytes) << "kept as it was";
        EXPECT_EQ(names_starting(dir.data(), "history.json.corrupt-"), aside);
    }
}

TEST(History, UnknownKeysAreIgnored) {
    TempDir dir;
    // The unknown keys stand before and after the known ones, one with nested values, to show that
    // skipping them does not lose the reader's place. A negative time is kept as it is.
    put_file(dir.data() / "history.json",
             R"([{"note":{"a":[1,{"b":null}]},"at":-5,"style":"brief","delivery":"clipboard",)"
             R"("text":"t","extra":2.5}])");
    auto entries = history::load(dir.data());
    EXPECT_EQ(entries,
              (std::vector<history::Entry>{{-5, "brief", history::Delivery::Clipboard, "t"}}));
    // The name is unchanged, so the file was accepted and not moved aside.
    EXPECT_EQ(names_in(dir.data()), std::vector<std::string>{"history.json"});
}

TEST(History, ClearDeletesTheFile) {
    TempDir dir;
    CommandsThroughBridge commands(dir.data());
    ASSERT_TRUE(history::add(dir.data(), "t", "clean", "pasted"));
    EXPECT_EQ(commands.call("history_clear"), Json(nullptr));
    EXPECT_FALSE(std::filesystem::exists(dir.data() / "history.json"));
    // A cleared history reads just like one that was never written.
    EXPECT_EQ(commands.call("history_list"), Json::array());
    EXPECT_EQ(commands.call("history_clear"), Json(nullptr)) << "nothing to delete is fine";

    // Puts a directory with a file in it where the history file belongs; the path is free because
    // the history was cleared above. Deleting it as a file then fails, which shows that only a
    // missing file is forgiven and other errors reach the caller.
    put_file(dir.data() / "history.json" / "inside", "x");
    auto failed = commands.call("history_clear");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "clear history: Is a directory");
}
