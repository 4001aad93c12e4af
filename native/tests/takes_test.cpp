// A take written to disk as it grows: the journal's file, the take's way into the queue, and
// the recovery at start of whatever a dead process left behind.
#include "fake_audio_host.h"
#include "manual_tick_clock.h"
#include "persistence_test_support.h"

#include "audio/take_journal.h"
#include "commands/recording_commands.h"
#include "records/takes.h"

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace dorima;
using namespace dorima::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Fills a repeating ramp of 200 steps, from -0.5 (i = 0) up to 0.495 (i = 199), so values stay
// inside the -1 to 1 range and a lost or doubled sample shifts what follows and shows in a byte
// comparison.
std::shared_ptr<SampleBuffer> buffer_of(std::size_t count) {
    auto buffer = std::make_shared<SampleBuffer>();
    std::lock_guard guard(buffer->lock);
    for (std::size_t i = 0; i < count; ++i)
        buffer->push_back(static_cast<float>(i % 200) / 200.0f - 0.5f);
    return buffer;
}

std::vector<float> samples_of(const SampleBuffer& buffer) {
    std::vector<float> out;
    buffer.copy_tail(0, out);
    return out;
}

// The expected file comes from `write_wav`, which encodes a whole take at once. Comparing against
// it checks that a journal written in pieces ends up the same as one written in a single go.
std::string wav_text(std::span<const float> samples, std::uint32_t rate) {
    Bytes wav = write_wav(samples, rate).value();
    return std::string(wav.begin(), wav.end());
}

// Names in `dir`, none when it does not exist.
std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> names;
    // With an error code the iterator doesn't throw on a missing directory: it equals the end
    // iterator, so the loop body never runs and the result is empty.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so names are sorted to compare equal with fixed lists.
    std::ranges::sort(names);
    return names;
}

// Waits (without a deadline of its own: ctest's timeout ends a hung test) for the writer to
// have put at least `bytes` of samples on disk.
void wait_written(const TakeJournal& journal, std::uint64_t bytes) {
    // `bytes` counts sample data only, two bytes per sample and no header. Ask only for what the
    // buffer can supply: a journal that stops below `bytes` keeps this loop going.
    while (journal.stats().bytes < bytes)
        std::this_thread::sleep_for(5ms);
}

// Short intervals for writing and syncing so tests needn't wait long. The size cap, the third
// field, keeps its default here.
constexpr JournalTiming quick{std::chrono::milliseconds(5), std::chrono::milliseconds(20)};

} // namespace

TEST(TakeJournal, AFinishedJournalIsTheTakesWavByteForByte) {
    TempDir dir;
    fs::create_directories(dir.root());
    const fs::path path = dir.root() / "take.wav";
    auto buffer = buffer_of(30'000);
    // Waiting for all 60'000 bytes first means the samples added next must go out in a later
    // write, so the test covers appending and not just one write of a full buffer.
    auto journal = TakeJournal::start(path, 48000, buffer, quick).value();
    // More samples arrive while it writes, as from the audio thread.
    wait_written(*journal, 2 * 30'000);
    {
        // The journal's writer reads this same buffer from its own thread, so pushing needs the
        // lock.
        std::lock_guard guard(buffer->lock);
        for (int i = 0; i < 12'345; ++i)
            buffer->push_back(0.125f);
    }
    // No wait comes before this: `finish` itself has to write what is still only in memory, and
    // returns true only if the whole take reached the file.
    EXPECT_TRUE(journal->finish());
    EXPECT_EQ(file_text(path), wav_text(samples_of(*buffer), 48000));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(journal->stats().bytes, 2u * 42'345);
}

TEST(TakeJournal, ADiskThatRefusesMoreEndsTheJournalOnceAndTheTakeGoesOn) {
    // A file size limit fails the writes as a full disk does.
    TempDir dir;
    fs::create_directories(dir.root());
    auto buffer = buffer_of(100'000);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, the write fails
    // with EFBIG instead, which gives the "File too large" text expected below.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // The take needs 44 + 200'000 bytes, so it runs into the limit part way. Only the soft limit
    // drops; the hard one stays, which lets the process raise it again afterwards.
    small.rlim_cur = 20'000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool whole = true;
    const std::string log = stderr_of([&] {
        auto journal = TakeJournal::start(dir.root() / "take.wav", 16000, buffer, quick).value();
        whole = journal->finish();
    });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_FALSE(whole);
    EXPECT_NE(log.find("take journal stopped (write: File too large); the take goes on in memory"),
              std::string::npos)
        << log;
    // First and last match at the same position means a single message. Two absent matches would
    // also be equal, which the check above rules out.
    EXPECT_EQ(log.find("take journal stopped"), log.rfind("take journal stopped")) << "logged once";

    // Past its cap, the same.
    auto capped = TakeJournal::start(dir.root() / "capped.wav", 16000, buffer,
                                     JournalTiming{quick.write_every, quick.sync_every, 1000})
                      .value();
    // The cap counts sample bytes and not the header: of 200'000 bytes the first 1000 are kept,
    // giving a file of 1044. `finish` reports the cut as false.
    EXPECT_FALSE(capped->finish());
    EXPECT_EQ(fs::file_size(dir.root() / "capped.wav"), 44u + 1000);
}

// The files of one take as a dead process may have left them, and what a start makes of them.
struct LeftBehind {
    const char* name;
    // Writes the take's files into `takes` (and perhaps the queue's into `queue`).
    std::function<void(const fs::path& takes, const fs::path& queue)> make;
    // The samples the queue then holds for take "1-1", or -1: no item in the queue.
    long queued_bytes;
    bool marked_recovered;       // the item carries the recovered-take text
    // List these in sorted order, as they're compared with sorted names: ".1-1.json.tmp" goes
    // before "2-2.wav".
    std::vector<std::string> aside; // names in takes/set-aside
};

// Shared by the cases. The checks below repeat its style as the literal "email", and `header_with`
// repeats its rate of 16000, so change them together.
const takes::TakeRecord record{"1-1", "email", 1'700'000'000'000, 16000};

std::string record_text(const takes::TakeRecord& r = record) {
    return takes::serialize_record(r).value();
}

// The size is in bytes, not samples, so an odd number leaves half a sample at the end, as a write
// cut short does.
std::string samples_text(std::size_t bytes) {
    std::string data(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i)
        data[i] = static_cast<char>(i * 13);
    return data;
}

// `data` is the byte count the header claims for its samples. The cases use 0 for a header never
// completed, and the checks use the true count for the repaired one.
std::string header_with(std::uint32_t data) {
    auto h = wav_header(16000, data);
    return std::string(h.begin(), h.end());
}

TEST(TakeRecovery, EveryStateADeadProcessCanLeaveEndsInTheQueueOrSetAside) {
    const std::vector<LeftBehind> cases = {
        {"killed while recording: sizes still zero, a torn last sample",
         [](auto& takes, auto&) {
             // 16'001 bytes are 8000 samples and one stray byte. Recovery drops that byte and
             // writes 16'000 into the header in place of 0.
             put_file(takes / "1-1.json", record_text());
             put_file(takes / "1-1.wav", header_with(0) + samples_text(16'001));
         },
         16'000, true, {}},
        {"killed after the stop, before staging: a whole file",
         [](auto& takes, auto&) {
             // Even an intact file is marked as recovered, because nothing in the queue yet says
             // that this take was kept.
             put_file(takes / "1-1.json", record_text());
             put_file(takes / "1-1.wav", header_with(9'000) + samples_text(9'000));
         },
         9'000, true, {}},
        {"a torn header is rebuilt from the record",
         [](auto& takes, auto&) {
             // The overwritten header no longer tells the rate, so 16000 can only come from the
             // record.
             put_file(takes / "1-1.json", record_text());
             put_file(takes / "1-1.wav", std::string(44, 'x') + samples_text(500));
         },
         500, true, {}},
        {"killed while staging, after the move and before the queue's record",
         [](auto& takes, auto& queue) {
             // The WAV is already in the queue's directory while the record is still in takes, so
             // recovery has to look in both. It repairs the file there: 701 bytes become 700.
             put_file(takes / "1-1.json", record_text());
             // Its header unrepaired, as the fuzzer once made it.
             put_file(queue / "1-1.wav", header_with(0) + samples_text(701));
         },
         700, true, {}},
        {"killed after staging, before the take's record went: the queue's item stays as it is",
         [](auto& takes, auto& queue) {
             // The queue already has its own record, so no recovered text is added. The take still
             // counts as staged, and only its leftover record in takes goes away.
             put_file(takes / "1-1.json", record_text());
             put_file(queue / "1-1.wav", header_with(300) + samples_text(300));
             pending::PendingMeta meta{.id = "1-1", .style = "chat", .created_at = 5};
             put_file(queue / "1-1.json", pending::serialize_meta(meta).value());
         },
         300, false, {}},
        {"no samples at all", [](auto& takes, auto&) {
             // One byte after the header is less than a sample and rounds down to none, so there
             // is nothing to queue.
             put_file(takes / "1-1.json", record_text());
             put_file(takes / "1-1.wav", header_with(0) + "x");
         },
         -1, false, {"1-1.json", "1-1.wav"}},
        {"not even a header", [](auto& takes, auto&) {
             put_file(takes / "1-1.json", record_text());
             put_file(takes / "1-1.wav", "RIFF");
         },
         -1, false, {"1-1.json", "1-1.wav"}},
        {"an unreadable record", [](auto& takes, auto&) {
             // The samples are fine, but the JSON breaks off before the rate. Both files are moved
             // aside together rather than deleted or queued with guessed values.
             put_file(takes / "1-1.json", "{\"id\": \"1-1\", \"style\": ");
             put_file(takes / "1-1.wav", header_with(0) + samples_text(100));
         },
         -1, false, {"1-1.json", "1-1.wav"}},
        {"a record naming another take", [](auto& takes, auto&) {
             // The id inside must match the file's name. This one would also lead out of the
             // directory if it were used as a path.
             takes::TakeRecord other = record;
             other.id = "../1-1";
             put_file(takes / "1-1.json", takes::serialize_record(other).value());
             put_file(takes / "1-1.wav", header_with(0) + samples_text(100));
         },
         -1, false, {"1-1.json", "1-1.wav"}},
        {"a record with an impossible sample rate", [](auto& takes, auto&) {
             put_file(takes / "1-1.json", "{\"id\": \"1-1\", \"style\": \"\", \"created_at\": 1, \"sample_rate\": 0}");
             put_file(takes / "1-1.wav", header_with(0) + samples_text(100));
         },
         -1, false, {"1-1.json", "1-1.wav"}},
        {"a record whose WAV is gone", [](auto& takes, auto&) { put_file(takes / "1-1.json", record_text()); },
         -1, false, {"1-1.json"}},
        {"a WAV without a record, a temporary file of a write that died",
         [](auto& takes, auto&) {
             // The ids differ so that neither file can pass for the other's partner. Both are kept
             // in set-aside, even the temporary one.
             put_file(takes / "2-2.wav", header_with(0) + samples_text(100));
             put_file(takes / ".1-1.json.tmp", "{");
         },
         -1, false, {".1-1.json.tmp", "2-2.wav"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case, since the cases reuse the id "1-1".
        TempDir dir;
        const fs::path takes_dir = dir.data() / "takes";
        const fs::path queue_dir = dir.data() / "pending";
        fs::create_directories(takes_dir);
        fs::create_directories(queue_dir);
        c.make(takes_dir, queue_dir);

        const takes::Recovery recovery = takes::recover(dir.data());
        auto queued = pending::list(dir.data()).value();
        if (c.queued_bytes < 0) {
            EXPECT_TRUE(queued.empty());
            EXPECT_TRUE(recovery.staged.empty());
        } else {
            // An assertion, because `queued[0]` is read below. Failing here ends the whole test,
            // including the cases not yet run.
            ASSERT_EQ(queued.size(), 1u);
            EXPECT_EQ(recovery.staged, std::vector<std::string>{"1-1"});
            const auto& item = queued[0];
            EXPECT_EQ(item.id, "1-1");
            const std::string wav = file_text(queue_dir / "1-1.wav");
            // A valid WAV whose sizes are those of the data on disk.
            EXPECT_EQ(wav.substr(0, 44), header_with(static_cast<std::uint32_t>(c.queued_bytes)));
            EXPECT_EQ(wav.size(), 44u + c.queued_bytes);
            EXPECT_EQ(item.last_error.has_value(), c.marked_recovered);
            if (c.marked_recovered) {
                EXPECT_EQ(*item.last_error, takes::recovered_error);
                EXPECT_EQ(item.style, "email");
                EXPECT_EQ(item.created_at, record.created_at);
                EXPECT_EQ(item.retry_count, 0u) << "due at once";
            }
        }
        // When nothing was set aside the directory may be missing, which reads as an empty list
        // and matches an empty `aside`.
        EXPECT_EQ(entries_of(takes_dir / "set-aside"), c.aside);
        auto set_aside = recovery.set_aside;
        std::ranges::sort(set_aside);
        EXPECT_EQ(set_aside, c.aside);
        // Nothing is left to be read at the next start, and that start changes nothing.
        EXPECT_EQ(entries_of(takes_dir), c.aside.empty() ? std::vector<std::string>{}
                                                       : std::vector<std::string>{"set-aside"});
        // A second run must find nothing to do: items already in the queue aren't staged again,
        // and set-aside isn't searched.
        const takes::Recovery again = takes::recover(dir.data());
        EXPECT_TRUE(again.staged.empty() && again.set_aside.empty());
        EXPECT_EQ(pending::list(dir.data()).value().size(), queued.size());
    }
}

TEST(TakeRecovery, ATakeStillBeingWrittenIsLeftAlone) {
    TempDir dir;
    auto paths = takes::begin(dir.data(), record).value();
    auto journal = TakeJournal::start(paths.wav, 16000, buffer_of(8000), quick).value();
    // Makes sure 8000 samples are on disk before the writer goes. Without them the second recovery
    // could find an empty take and set it aside instead of staging it.
    wait_written(*journal, 16'000);
    const takes::Recovery recovery = takes::recover(dir.data());
    EXPECT_EQ(recovery.skipped, std::vector<std::string>{"1-1"});
    EXPECT_TRUE(recovery.staged.empty() && recovery.set_aside.empty());
    EXPECT_TRUE(fs::exists(paths.record));
    // The writer dies: the next start recovers what it wrote.
    journal.reset();
    EXPECT_EQ(takes::recover(dir.data()).staged, std::vector<std::string>{"1-1"});
}

// The take as the main window handles it, on a fake device and a real data directory.
class TakeCommands : public ::testing::Test {
  protected:
    // The fakes go in before any command runs, so no recording starts on a real device or clock.
    TakeCommands() : bridge(dir.data()) {
        bridge.core.platform.audio_host = host;
        bridge.core.platform.tick_clock = clock;
    }
    // Workers stop first, while the clock, the host and the directory they may use still exist;
    // the members are destroyed only after this body.
    ~TakeCommands() override {
        bridge.core.workers.stop_all();
        clock->shut_down();
    }

    // Runs one take from start to stop and returns its WAV. The take is left neither kept nor
    // dropped, so the caller decides what happens to it.
    Bytes record_take(std::size_t samples) {
        EXPECT_TRUE(bridge.call("start_recording", {{"streaming", false}}));
        host->deliver(std::vector<float>(samples, 0.25f));
        auto wav = bridge.call("stop_recording");
        EXPECT_TRUE(wav) << wav.error();
        return wav->get_binary();
    }

    fs::path takes_dir() const { return dir.data() / "takes"; }

    // Declared before `bridge`, which is built from its path. Members are destroyed in reverse
    // order, so the directory also outlives the bridge.
    TempDir dir;
    std::shared_ptr<FakeAudioHost> host = FakeAudioHost::make();
    std::shared_ptr<ManualTickClock> clock = std::make_shared<ManualTickClock>();
    CommandsThroughBridge bridge;
};

TEST_F(TakeCommands, AStoppedTakeStaysOnDiskUntilItIsKeptOrDropped) {
    // The two entries expected next are the take's record and its WAV.
    Bytes wav = record_take(48'000);
    // Stopped, not yet kept: a death now still finds it.
    EXPECT_EQ(entries_of(takes_dir()).size(), 2u);

    auto id = bridge.call("pending_save_take", {{"style", "chat"}});
    ASSERT_TRUE(id) << id.error();
    auto queued = pending::list(dir.data()).value();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].id, id->get<std::string>());
    EXPECT_EQ(queued[0].style, "chat");
    EXPECT_FALSE(queued[0].last_error);
    EXPECT_EQ(pending::load_wav(dir.data(), queued[0].id).value(), wav);
    EXPECT_TRUE(entries_of(takes_dir()).empty());
    // Keeping a take uses it up, so a second call has nothing to save and adds no duplicate to the
    // queue.
    auto twice = bridge.call("pending_save_take", {{"style", "chat"}});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "no finished take to keep");

    // Dropped (cancelled, too short): nothing anywhere.
    record_take(1000);
    EXPECT_TRUE(bridge.call("discard_take"));
    EXPECT_TRUE(entries_of(takes_dir()).empty());
    EXPECT_FALSE(bridge.call("pending_save_take", {{"style", "chat"}}));
    // Still just the "chat" take from above: neither the dropped take nor the refused save added
    // an item.
    EXPECT_EQ(pending::list(dir.data()).value().size(), 1u);

    // Stopped and never kept: the next take replaces it, files and all.
    record_take(1000);
    record_take(2000);
    // Two entries and not four: the first take's record and WAV went when the second one started
    // or stopped.
    EXPECT_EQ(entries_of(takes_dir()).size(), 2u);
    EXPECT_TRUE(bridge.call("discard_take"));
    EXPECT_TRUE(entries_of(takes_dir()).empty());
}

TEST_F(TakeCommands, WithoutTheDiskTheTakeIsKeptFromMemory) {
    // "takes" cannot be made: a file stands in its place.
    put_file(takes_dir(), "not a directory");
    Bytes wav;
    const std::string log = stderr_of([&] { wav = record_take(24'000); });
    EXPECT_NE(log.find("[audio] the take is not written to disk: create takes dir:"), std::string::npos)
        << log;
    auto id = bridge.call("pending_save_take", {{"style", ""}});
    ASSERT_TRUE(id) << id.error();
    // The queued WAV equals the one returned at the stop, so losing the journal costs no samples.
    EXPECT_EQ(pending::load_wav(dir.data(), id->get<std::string>()).value(), wav);
}

TEST_F(TakeCommands, WhatADeadProcessLeftIsCleanedUpAtTheNextStart) {
    EXPECT_TRUE(bridge.call("start_recording", {{"streaming", false}}));
    host->deliver(std::vector<float>(16'000, 0.5f));
    // The core goes without a stop, as at a crash the journal's writer stops mid-take.
    {
        // The lock guards `last_take`, which the recording commands share. The wait runs while it
        // is held, so the journal's writer must be able to progress without taking it.
        std::lock_guard lock(bridge.core.state.recorder_lock);
        wait_written(*bridge.core.state.last_take.journal, 32'000);
        bridge.core.state.last_take.journal.reset();
    }
    // Writes the death cut short, beside files that only look alike.
    put_file(dir.data() / "pending" / ".1-1.json.tmp-a1B2c3", "{\"id\"");
    put_file(dir.data() / ".settings.json.tmp-Zz0099", "{");
    put_file(dir.data() / ".settings.json.tmp-short", "kept");
    put_file(dir.data() / "pending" / "notes.tmp-a1B2c3", "kept");
    auto recovered = recover_takes_step(bridge.app, bridge.core);
    ASSERT_TRUE(recovered);
    EXPECT_FALSE(fs::exists(dir.data() / "pending" / ".1-1.json.tmp-a1B2c3"));
    EXPECT_FALSE(fs::exists(dir.data() / ".settings.json.tmp-Zz0099"));
    EXPECT_TRUE(fs::exists(dir.data() / ".settings.json.tmp-short"));
    EXPECT_TRUE(fs::exists(dir.data() / "pending" / "notes.tmp-a1B2c3"));
    auto queued = pending::list(dir.data()).value();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].last_error, std::string(takes::recovered_error));
    // 16'000 samples at two bytes each, plus the header: everything that was on disk when the
    // writer stopped.
    EXPECT_EQ(queued[0].wav_bytes, 44u + 32'000);
}
