#pragma once
// A running take written to disk as it grows, so that the death of the process costs at most
// the last moments of speech. The audio thread only appends to the recorder's buffer, as it
// always does; a thread of the journal's own copies what is new every `write_every` and
// appends it to a mono 16-bit WAV file, which it flushes to the disk every `sync_every`.
//
// The file is a WAV from its first byte. Its size fields say "no samples" while the take runs
// and are set by finish(); a file left by a dead process is repaired from its length.
#include "audio/audio.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace dorima {

struct JournalTiming {
    std::chrono::milliseconds write_every{250};
    std::chrono::milliseconds sync_every{500};
    // The file stops growing here (about 46 minutes at 48 kHz); the rest stays in memory.
    std::uint64_t max_bytes = std::uint64_t{256} << 20;
};

// What the writer did, for the log and the benchmark.
struct JournalStats {
    std::uint64_t bytes = 0; // samples written, without the header
    std::uint32_t writes = 0;
    std::uint32_t syncs = 0;
    std::chrono::nanoseconds busy{0}; // the writer's time spent copying, writing and syncing
};

class TakeJournal {
  public:
    // Creates `path` (mode 0600; it must not exist), writes the header and starts the writer
    // on the samples of `buffer` from its first one. The file is locked for as long as this
    // object lives, so that a recovery run by another process leaves a live take alone.
    static std::expected<std::unique_ptr<TakeJournal>, std::string>
    start(const std::filesystem::path& path, std::uint32_t sample_rate,
          std::shared_ptr<SampleBuffer> buffer, JournalTiming timing = {});

    // Called once nothing appends to the buffer any more: writes the rest, sets the sizes in
    // the header and flushes the file to the disk. True when the file holds the whole take;
    // false after a failed write or when the take outgrew `max_bytes`.
    bool finish();

    // Without finish(), the writer stops and the file stays as it is, to be recovered.
    ~TakeJournal();
    TakeJournal(const TakeJournal&) = delete;
    TakeJournal& operator=(const TakeJournal&) = delete;

    const std::filesystem::path& path() const { return path_; }
    JournalStats stats() const;

  private:
    TakeJournal(std::filesystem::path path, int fd, std::shared_ptr<SampleBuffer> buffer,
                JournalTiming timing);
    void run();
    // Appends the samples not yet written; false once the journal has given up.
    bool write_new();
    void give_up(const std::string& why);
    void stop_writer();

    std::filesystem::path path_;
    int fd_;
    std::shared_ptr<SampleBuffer> buffer_;
    JournalTiming timing_;
    std::size_t written_samples_ = 0; // writer thread, then finish()
    bool failed_ = false;             // writer thread, then finish()
    std::chrono::steady_clock::time_point last_sync_;

    mutable std::mutex lock_; // guards stopping_ and stats_
    std::condition_variable wake_;
    bool stopping_ = false;
    JournalStats stats_;
    std::thread writer_;
};

} // namespace dorima
