// The cost of writing a take to disk while it is recorded, at 48 kHz mono, for several write and
// flush intervals: the writer's CPU share, the disk's bytes per minute, the median and worst
// flush, and the worst wait of the audio thread on the buffer lock while the writer copies (the
// one place the writer could delay the audio). The audio thread is played by a thread that
// appends 10 ms blocks in real time. Run on the disk the data directory lives on:
//   build/bench/bench_take_journal [seconds-per-setting] [directory]
#include "audio/take_journal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace dorima;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double process_cpu_s() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Result {
    double cpu_seconds;      // the whole process: the simulated audio thread and the writer
    double writer_wall_percent; // the writer's time copying, writing and flushing, waits included
    double bytes_per_minute;
    double worst_lock_wait_us;
};

Result run(const fs::path& dir, const JournalTiming* timing, int seconds) {
    const fs::path file = dir / "bench-take.wav";
    fs::remove(file);
    auto buffer = std::make_shared<SampleBuffer>();
    const double cpu_before = process_cpu_s();
    std::unique_ptr<TakeJournal> journal;
    if (timing)
        journal = TakeJournal::start(file, 48000, buffer, *timing).value();
    std::atomic<bool> done{false};
    double worst_wait_us = 0;
    std::thread audio([&] {
        auto next = Clock::now();
        std::vector<float> block(480);
        for (std::size_t n = 0; !done; ++n) {
            for (std::size_t i = 0; i < block.size(); ++i)
                block[i] = static_cast<float>((n * 480 + i) % 97) / 97.0f - 0.5f;
            const auto before = Clock::now();
            {
                std::lock_guard guard(buffer->lock);
                const double waited = std::chrono::duration<double, std::micro>(Clock::now() - before).count();
                worst_wait_us = std::max(worst_wait_us, waited);
                for (float s : block)
                    buffer->push_back(s);
            }
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    done = true;
    audio.join();
    if (!journal)
        return Result{process_cpu_s() - cpu_before, 0, 0, worst_wait_us};
    journal->finish();
    const double cpu = process_cpu_s() - cpu_before;
    const JournalStats stats = journal->stats();
    const double busy_s = std::chrono::duration<double>(stats.busy).count();
    Result r{cpu, 100.0 * busy_s / seconds, static_cast<double>(stats.bytes) * 60.0 / seconds, worst_wait_us};
    fs::remove(file);
    return r;
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    struct Setting {
        const char* name;
        JournalTiming timing;
    };
    using ms = std::chrono::milliseconds;
    const Setting settings[] = {
        {"write250_sync500", {ms(250), ms(500)}},
        {"write250_sync1000", {ms(250), ms(1000)}},
        {"write250_sync250", {ms(250), ms(250)}},
        {"write1000_sync1000", {ms(1000), ms(1000)}},
        {"write250_nosync", {ms(250), ms(24 * 3600 * 1000)}},
    };
    const Result alone = run(dir, nullptr, seconds);
    std::printf("take_journal_none_worst_lock_wait: %.1f us\n", alone.worst_lock_wait_us);
    for (const auto& s : settings) {
        const Result r = run(dir, &s.timing, seconds);
        // The writer's CPU: the process's with it, less the process's without it.
        std::printf("take_journal_%s_cpu: %.3f %%\n", s.name,
                    100.0 * std::max(0.0, r.cpu_seconds - alone.cpu_seconds) / seconds);
        std::printf("take_journal_%s_writer_wall: %.3f %%\n", s.name, r.writer_wall_percent);
        std::printf("take_journal_%s_worst_lock_wait: %.1f us\n", s.name, r.worst_lock_wait_us);
        std::printf("take_journal_%s_bytes_per_minute: %.0f B\n", s.name, r.bytes_per_minute);
    }
    // Disk held while recording, per 180 s of speech at 48 kHz (the file is the take's WAV).
    std::printf("take_journal_180s_take_on_disk: %.2f MB\n", (44.0 + 180.0 * 48000 * 2) / 1e6);
    return 0;
}
