/*
 * Checks how recordings are kept on disk, each as a WAV beside a JSON metadata file, both named by
 * one identifier in a `pending` directory under the data directory. A test that touches the disk
 * makes its own TempDir, acts through the bridged commands or by calling the `pending` functions
 * directly, then reads the files back. Both routes work on the same directory, so what one saves
 * the other can list, load or discard. Some tests plant files by hand to reach states a save
 * doesn't leave behind. Many error texts are compared whole, so rewording a message in the store
 * breaks them.
 */
#include "records/pending.h"
#include "persistence_test_support.h"

#include "commands/commands.h"

#include <shell/headless.h>

#include <csignal>
#include <regex>
#include <sys/resource.h>

using namespace dorima;
using namespace dorima::testing;
using pending::PendingMeta;

namespace {

using Clock = std::chrono::system_clock;

// Whole milliseconds, the unit of `created_at` and `last_tried_at`, so a stamp taken between two
// readings lies between them with both ends included.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

// A byte pattern, not a WAV with a header; the store has to take it as it is. With seed 0 the
// bytes run 0, 7, 14, and byte 37 is 259 cut to 3. The pattern repeats only after 256 bytes, so a
// shifted or shortened copy doesn't compare equal.
std::vector<std::uint8_t> wav_of(std::size_t size, std::uint8_t seed = 0) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return bytes;
}

// The queue commands as the main window calls them.
using QueueCommands = CommandsThroughBridge;

// Goes through the product's own serializer, so planted files don't depend on a layout written out
// by hand here.
std::string meta_file(const PendingMeta& m) {
    return pending::serialize_meta(m).value();
}

} // namespace

// The identifier is the time in milliseconds, a dash, then the nanoseconds within the second. In
// the first case 1700000000123456789 ns gives 1700000000123 ms and 123456789 ns. The digits 123
// stand in both halves, which holds only when both are taken from one reading.
TEST(PendingIds, ComeFromOneClockReading) {
    using namespace std::chrono;
    struct Case {
        // Built straight from nanoseconds, which compiles only where the system clock ticks at
        // least that finely, as in libstdc++.
        Clock::time_point at;
        const char* id;
    };
    // Seven nanoseconds past the second must be padded to nine digits. Five seconds before the
    // epoch gives the same identifier as the epoch itself, so no minus sign gets into a file name.
    const Case cases[] = {
        {Clock::time_point(nanoseconds(1'700'000'000'123'456'789LL)), "1700000000123-123456789"},
        {Clock::time_point(nanoseconds(1'700'000'001'000'000'007LL)), "1700000001000-000000007"},
        {Clock::time_point(nanoseconds(0)), "0-000000000"},
        {Clock::time_point(nanoseconds(-5'000'000'000LL)), "0-000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(pending::make_id(c.at), c.id);
    }
}

TEST(Pending, SaveWritesTheWavAndItsMetadata) {
    TempDir dir;
    QueueCommands q(dir.data());
    const auto wav = wav_of(44);
    // The checks below form a chain: before <= milliseconds of the identifier <= `created_at` <=
    // after. `created_at` may be later than the identifier, so the two needn't be equal.
    std::int64_t before = now_ms();
    auto id = q.call("pending_save", {{"wav", wav}, {"style", "clean"}});
    ASSERT_TRUE(id) << id.error();
    std::int64_t after = now_ms();
    std::string text = id->get<std::string>();
    // Fatal on a mismatch, because the identifier is cut at position 13 and used in paths below.
    // Millisecond times have thirteen digits from 2001 to 2286.
    ASSERT_TRUE(std::regex_match(text, std::regex(R"(\d{13}-\d{9})"))) << text;
    const auto pending_dir = dir.data() / "pending";
    EXPECT_EQ(names_in(pending_dir), (std::vector<std::string>{text + ".json", text + ".wav"}));
    // `mode_of` keeps the special bits as well as the permissions, so these are exact modes: the
    // directory and both files are open to their owner alone.
    EXPECT_EQ(mode_of(pending_dir), 0700u);
    EXPECT_EQ(mode_of(pending_dir / (text + ".wav")), 0600u);
    EXPECT_EQ(mode_of(pending_dir / (text + ".json")), 0600u);

    std::string wav_on_disk = file_text(pending_dir / (text + ".wav"));
    EXPECT_EQ(std::vector<std::uint8_t>(wav_on_disk.begin(), wav_on_disk.end()), wav);
    auto meta = pending::parse_meta(file_text(pending_dir / (text + ".json"))).value();
    std::int64_t id_ms = std::stoll(text.substr(0, 13));
    EXPECT_GE(meta.created_at, id_ms);
    EXPECT_GE(id_ms, before);
    EXPECT_LE(meta.created_at, after);
    // Pins the file byte for byte: the order of the keys, two spaces of indent, an explicit null
    // for each unset field and no newline at the end.
    EXPECT_EQ(file_text(pending_dir / (text + ".json")),
              "{\n  \"id\": \"" + text + "\",\n  \"style\": \"clean\",\n  \"created_at\": " +
                  std::to_string(meta.created_at) +
                  ",\n  \"retry_count\": 0,\n  \"last_tried_at\": null,\n  \"last_error\": null,\n"
                  "  \"wav_bytes\": 44,\n  \"text\": null\n}");

    // The answer is a binary value; an array holding the same numbers would not be equal to it.
    EXPECT_EQ(q.call("pending_load", {{"id", text}}), Json(Json::binary(wav)));
    EXPECT_EQ(q.call("pending_list"), Json::array({pending::to_json(meta)}));
}

// Order is by `created_at`: a at -5, short at 100, b and b2 at 200, renamed at 250, c at 300. Each
// entry is compared as id:wav_bytes, so renamed shows up as c:7, from the id inside its record and
// the seven bytes of renamed.wav.
TEST(Pending, ListIsOldestFirstStableAndSkipsBadFilesSilently) {
    TempDir dir;
    QueueCommands q(dir.data());
    EXPECT_EQ(q.call("pending_list"), Json::array());
    EXPECT_TRUE(std::filesystem::is_directory(dir.data() / "pending")) << "made by the list";

    const auto p = dir.data() / "pending";
    // The record says 0 for `wav_bytes` every time, so a size other than 0 in the list must come
    // from the WAV on disk.
    auto record = [](std::string id, std::int64_t created_at) {
        return PendingMeta{id, "clean", created_at, 0, std::nullopt, std::nullopt, 0, std::nullopt};
    };
    put_file(p / "c.json", meta_file(record("c", 300)));
    put_file(p / "c.wav", std::string(10, 'c'));
    // Has no WAV and a time before the epoch, yet it is still a record: listed first, with size 0.
    put_file(p / "a.json", meta_file(record("a", -5)));
    put_file(p / "b.json", meta_file(record("b", 200)));
    put_file(p / "b.wav", std::string(3, 'b'));
    // Same time as "b": a stable sort keeps the two in the order the directory gives them.
    put_file(p / "b2.json", meta_file(record("b2", 200)));
    // The file name decides which WAV counts, not the record's id.
    put_file(p / "renamed.json", meta_file(record("c", 250)));
    put_file(p / "renamed.wav", std::string(7, 'r'));
    // Without the optional fields and without wav_bytes.
    put_file(p / "short.json", R"({"id":"short","style":"","created_at":100,"retry_count":1})");
    put_file(p / "short.wav", std::string(44, 's'));
    // Not records: left out, left on disk.
    put_file(p / "brace.json", "{");
    put_file(p / "no-retry.json", R"({"id":"x","style":"clean","created_at":1})");
    // A repeated key makes the file unreadable as a record; neither value of `id` wins.
    put_file(p / "twice.json",
             R"({"id":"x","id":"y","style":"clean","created_at":1,"retry_count":0})");
    put_file(p / "negative.json", R"({"id":"x","style":"clean","created_at":1,"retry_count":-1})");
    // 4294967296 is one more than the largest 32-bit count. The record is left out instead of
    // wrapping to 0.
    put_file(p / "huge.json",
             R"({"id":"x","style":"clean","created_at":1,"retry_count":4294967296})");
    // The byte 0xff never occurs in UTF-8, so this is malformed text inside otherwise well-formed
    // JSON.
    put_file(p / "not-utf8.json",
             "{\"id\":\"\xff\",\"style\":\"clean\",\"created_at\":1,\"retry_count\":0}");
    // This file and the next hold complete records, so only their names keep them out: the suffix
    // must be `.json`, in lower case.
    put_file(p / "other.txt", meta_file(record("txt", 1)));
    put_file(p / "upper.JSON", meta_file(record("upper", 1)));
    // The right suffix is not enough: a directory with such a name is passed over without failing
    // the list.
    std::filesystem::create_directory(p / "dir.json");

    auto listed = pending::list(dir.data()).value();
    std::vector<std::string> ids;
    for (const auto& m : listed)
        ids.push_back(m.id + ":" + std::to_string(m.wav_bytes));
    // The file system decides which of the two tied records comes first, so the expected order is
    // read from the directory once everything has been written.
    std::vector<std::string> order_of_b;
    for (const auto& entry : std::filesystem::directory_iterator(p)) {
        auto name = entry.path().filename().string();
        if (name == "b.json" || name == "b2.json")
            order_of_b.push_back(entry.path().stem().string());
    }
    std::vector<std::string> expected = {"a:0", "short:44"};
    for (const auto& b : order_of_b)
        expected.push_back(b + (b == "b" ? ":3" : ":0"));
    expected.insert(expected.end(), {"c:7", "c:10"});
    EXPECT_EQ(ids, expected);
    const auto& short_one = listed[1];
    EXPECT_EQ(short_one.last_tried_at, std::nullopt);
    EXPECT_EQ(short_one.last_error, std::nullopt);
    EXPECT_EQ(short_one.style, "");
    EXPECT_EQ(short_one.text, std::nullopt) << "written before texts were kept";
    EXPECT_TRUE(std::filesystem::exists(p / "brace.json")) << "bad files stay on disk";
}

// The metadata still says 44 bytes after the WAV is gone, while the list reports 0, so the size
// comes from the disk. Listing succeeds, and the missing recording becomes an error only when it
// is loaded.
TEST(Pending, AMetadataFileWithoutItsWav) {
    TempDir dir;
    QueueCommands q(dir.data());
    auto id = pending::save(dir.data(), wav_of(44), "brief").value();
    std::filesystem::remove(dir.data() / "pending" / (id + ".wav"));
    auto listed = pending::list(dir.data()).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].wav_bytes, 0u);
    auto load = q.call("pending_load", {{"id", id}});
    ASSERT_FALSE(load);
    EXPECT_EQ(load.error(), "load wav " + id + ": No such file or directory");
}

TEST(Pending, BumpRetryCountsStampsAndCutsTheErrorByCharacters) {
    TempDir dir;
    QueueCommands q(dir.data());
    auto id = pending::save(dir.data(), wav_of(44), "email").value();
    const auto path = dir.data() / "pending" / (id + ".json");
    auto original = pending::parse_meta(file_text(path)).value();

    // A first attempt outside the timed window. The next one must raise the count to 2 and replace
    // both the error and the time, so the final stamp has to fall between the two readings around
    // the second call.
    ASSERT_EQ(q.call("pending_bump_retry", {{"id", id}, {"error", "Failed to fetch"}}),
              Json(nullptr));
    std::int64_t before = now_ms();
    ASSERT_EQ(q.call("pending_bump_retry", {{"id", id}, {"error", "TimeoutError"}}), Json(nullptr));
    std::int64_t after = now_ms();
    auto meta = pending::parse_meta(file_text(path)).value();
    EXPECT_EQ(meta.retry_count, 2u);
    EXPECT_EQ(meta.last_error, "TimeoutError");
    ASSERT_TRUE(meta.last_tried_at);
    EXPECT_GE(*meta.last_tried_at, before);
    EXPECT_LE(*meta.last_tried_at, after);
    EXPECT_EQ(meta.id, original.id);
    EXPECT_EQ(meta.style, original.style);
    EXPECT_EQ(meta.created_at, original.created_at);
    EXPECT_EQ(meta.wav_bytes, original.wav_bytes);
    EXPECT_EQ(mode_of(path), 0600u);

    struct Case {
        std::string error;
        std::string kept;
    };
    // Each letter takes two bytes in UTF-8, so 200 letters are 400 bytes. A limit of 120 counted
    // in bytes would keep only 60 of them.
    std::string cyrillic;
    for (int i = 0; i < 200; ++i)
        cyrillic += "ж";
    // Each of these takes four bytes: 130 make 520 bytes and 120 make 480, so the cut must not
    // count bytes or split a character.
    std::string emoji;
    for (int i = 0; i < 130; ++i)
        emoji += "🎙";
    const Case cases[] = {
        {cyrillic, cyrillic.substr(0, 240)}, // 120 letters, 240 bytes
        {emoji, emoji.substr(0, 480)},       // 120 scalars of four bytes
        {std::string(120, 'x'), std::string(120, 'x')},
        {std::string(121, 'x'), std::string(120, 'x')},
        {"", ""},
    };
    // The same record is bumped each time and each error replaces the one before. The last case
    // stores an empty string, which is not the same as having no error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.size());
        ASSERT_TRUE(pending::bump_retry(dir.data(), id, c.error));
        EXPECT_EQ(pending::parse_meta(file_text(path)).value().last_error, c.kept);
    }
}

TEST(Pending, BumpRetrySaturatesTheCount) {
    TempDir dir;
    const auto p = dir.data() / "pending";
    // 4294967294 rises to 4294967295, the largest 32-bit value. Starting from there, the count
    // stays put instead of wrapping to 0.
    for (std::uint32_t start : {4294967294u, 4294967295u}) {
        SCOPED_TRACE(start);
        put_file(p / "x.json",
                 meta_file(PendingMeta{"x", "clean", 1, start, 5, "e", 44, std::nullopt}));
        ASSERT_TRUE(pending::bump_retry(dir.data(), "x", "again"));
        EXPECT_EQ(pending::parse_meta(file_text(p / "x.json")).value().retry_count, 4294967295u);
    }
}

TEST(Pending, BumpRetryErrors) {
    TempDir dir;
    const auto p = dir.data() / "pending";
    auto missing = pending::bump_retry(dir.data(), "nothing-here", "e");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "read meta: No such file or directory");
    // Listing the directory would throw if it didn't exist, so this also shows that the failed
    // call made the directory, though no file in it.
    EXPECT_EQ(names_in(p), std::vector<std::string>{}) << "nothing is created";

    put_file(p / "broken.json", R"({"id":"broken","style":"clean","created_at":1})");
    auto broken = pending::bump_retry(dir.data(), "broken", "e");
    ASSERT_FALSE(broken);
    // Column 46 is the closing brace, the point at which the reader knows that the field is
    // absent.
    EXPECT_EQ(broken.error(), "missing field `retry_count` at line 1 column 46")
        << "the reader's message alone";

    // A failed write leaves the old metadata whole.
    const std::string good =
        meta_file(PendingMeta{"good", "clean", 1, 0, std::nullopt, std::nullopt, 44, std::nullopt});
    put_file(p / "good.json", good);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Writing past the size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with "File too large" instead.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = saved;
    // Only the soft limit is lowered, because a process may raise that again up to its hard limit.
    // 32 bytes are too few for the metadata or for the 100-byte recording, so both writes fail.
    tiny.rlim_cur = 32;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    // Both calls run before anything is asserted. A failing ASSERT leaves the function at once,
    // and the tiny limit would then stay on the whole test process.
    auto failed = pending::bump_retry(dir.data(), "good", "Failed to fetch");
    auto failed_save = pending::save(dir.data(), wav_of(100), "clean");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "write meta: File too large");
    EXPECT_EQ(file_text(p / "good.json"), good);
    ASSERT_FALSE(failed_save);
    EXPECT_EQ(failed_save.error(), "write wav: File too large");
    EXPECT_EQ(names_in(p), (std::vector<std::string>{"broken.json", "good.json"}))
        << "no temporary and no half-written WAV left";
}

TEST(Pending, SetTextKeepsTheObtainedTextWithTheRecording) {
    TempDir dir;
    QueueCommands q(dir.data());
    auto id = pending::save(dir.data(), wav_of(44), "task").value();
    const auto path = dir.data() / "pending" / (id + ".json");
    auto original = pending::parse_meta(file_text(path)).value();

    // Escaped byte by byte, the longest text still leaves the record within the reader's limit.
    for (std::string text : {std::string("Купить молоко\n\"срочно\""), std::string(),
                             std::string(pending::max_text_bytes, '\x01')}) {
        SCOPED_TRACE(text.size());
        ASSERT_EQ(q.call("pending_set_text", {{"id", id}, {"text", text}}), Json(nullptr));
        auto expected = original;
        // Starts from the first record on every round, so comparing whole records also shows that
        // the count, the stamps and `wav_bytes` are untouched by a new text.
        expected.text = text;
        EXPECT_EQ(pending::parse_meta(file_text(path)), expected);
        auto list = q.call("pending_list").value();
        EXPECT_EQ(list, Json::array({pending::to_json(expected)}));
        // The empty text must come back as an empty string, not as null, which stands for no text.
        EXPECT_EQ(list[0].at("text"), text);
        EXPECT_EQ(mode_of(path), 0600u);
    }

    const std::string before = file_text(path);
    // One byte over the limit is refused, while exactly `max_text_bytes` was accepted above.
    auto too_long = q.call("pending_set_text",
                           {{"id", id}, {"text", std::string(pending::max_text_bytes + 1, 'x')}});
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), "pending: text too long");
    // A well-formed identifier with no files behind it passes the identifier check and fails at
    // reading the metadata.
    auto missing = q.call("pending_set_text", {{"id", "1700000000000-000000000"}, {"text", "t"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "read meta: No such file or directory");
    EXPECT_EQ(file_text(path), before);
    EXPECT_EQ(names_in(dir.data() / "pending"),
              (std::vector<std::string>{id + ".json", id + ".wav"}));
}

TEST(Pending, DiscardRemovesBothFilesAndSucceedsOnNothing) {
    TempDir dir;
    QueueCommands q(dir.data());
    auto id = pending::save(dir.data(), wav_of(44), "clean").value();
    EXPECT_EQ(q.call("pending_discard", {{"id", id}}), Json(nullptr));
    EXPECT_EQ(names_in(dir.data() / "pending"), std::vector<std::string>{});
    // Discarding a recording that isn't there is a success, so a caller may repeat a discard
    // without handling an error.
    EXPECT_EQ(q.call("pending_discard", {{"id", "1700000000000-000000000"}}), Json(nullptr));
}

TEST(Pending, IdentifiersThatLeaveTheDirectoryAreRefusedBeforeAnyFileIsTouched) {
    TempDir dir;
    QueueCommands q(dir.data());
    // These two lie one level above `pending`, exactly where "../settings" would lead once a
    // suffix is added. The planted "..json" is what the identifier "." would name.
    put_file(dir.data() / "settings.json", R"({"hotkey":"F5"})");
    put_file(dir.data() / "settings.wav", "not a recording");
    put_file(dir.data() / "pending" / "..json", "{}");
    const std::string secret_before = file_text(dir.data() / "settings.json");
    // The length is given for the string with a zero byte; built from the literal alone it would
    // end at that byte and become a plain "x".
    for (std::string id :
         {std::string("../settings"), std::string("/etc/passwd"), std::string("a/b"),
          std::string("x\0y", 3), std::string(""), std::string("."), std::string("..")}) {
        SCOPED_TRACE(id);
        // All four calls run while this list is being built, before the first answer is checked.
        // The files are therefore compared after the loops, when every refused call has had its
        // chance to touch them.
        for (auto call :
             {q.call("pending_load", {{"id", id}}), q.call("pending_discard", {{"id", id}}),
              q.call("pending_bump_retry", {{"id", id}, {"error", "e"}}),
              q.call("pending_set_text", {{"id", id}, {"text", "t"}})}) {
            ASSERT_FALSE(call);
            EXPECT_TRUE(call.error().starts_with("invalid pending id")) << call.error();
        }
    }
    EXPECT_EQ(file_text(dir.data() / "settings.json"), secret_before);
    EXPECT_TRUE(std::filesystem::exists(dir.data() / "settings.wav"));
    EXPECT_TRUE(std::filesystem::exists(dir.data() / "pending" / "..json"));
}

// A plain file occupies the place of the directory. Every operation needs the directory first, so
// even loading, listing and discarding report this error and not one about their own files.
TEST(Pending, DirectoryErrors) {
    TempDir dir;
    put_file(dir.data() / "pending", "a file where the directory should be");
    for (auto result :
         {pending::save(dir.data(), wav_of(4), "clean").error(), pending::list(dir.data()).error(),
          pending::load_wav(dir.data(), "x").error(), pending::discard(dir.data(), "x").error(),
          pending::bump_retry(dir.data(), "x", "e").error(),
          pending::set_text(dir.data(), "x", "t").error()}) {
        EXPECT_EQ(result, "create pending dir: File exists");
    }
    EXPECT_TRUE(pending::pending_dir("").error().starts_with("app_data_dir unavailable: "));
}
