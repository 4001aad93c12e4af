/*
 * Writes a growing recording to a WAV file from a background thread while the samples stay in a
 * shared buffer. start() creates and locks the file, writes an empty header and launches run(),
 * which calls write_new() at each interval to append whatever the buffer has gained. The position
 * in the buffer and the failure flag carry no lock, so finish() first joins the thread and only
 * then writes the remainder and patches the header sizes. Destruction without finish() stops the
 * thread and closes the file with its sizes still at zero samples.
 */
#include "audio/take_journal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace dorima {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so it has to run before any other call that may change it; the callers build the
// text before they close or unlink.
std::string os_error(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// A single write may take fewer bytes than asked: with 1000 wanted and 600 taken, the loop goes on
// at byte 600 with 400 left. A size of zero succeeds without touching the file.
bool write_all(int fd, const std::uint8_t* data, std::size_t size, std::string& error) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = os_error("write");
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Stores the value little-endian whatever the host's byte order, as WAV requires: 0x01020304
// becomes 04 03 02 01. pwrite leaves the append position of the file alone.
bool put_u32_at(int fd, off_t offset, std::uint32_t value) {
    std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                             static_cast<std::uint8_t>(value >> 16),
                             static_cast<std::uint8_t>(value >> 24)};
    return ::pwrite(fd, bytes, sizeof bytes, offset) == static_cast<ssize_t>(sizeof bytes);
}

} // namespace

std::expected<std::unique_ptr<TakeJournal>, std::string>
TakeJournal::start(const std::filesystem::path& path, std::uint32_t sample_rate,
                   std::shared_ptr<SampleBuffer> buffer, JournalTiming timing) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(os_error("open"));
    // Only for failures before a journal exists: it undoes the creation, so that no half-made file
    // stays at `path`.
    auto fail = [&](std::string error) {
        ::close(fd);
        ::unlink(path.c_str());
        return std::unexpected(std::move(error));
    };
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return fail(os_error("lock"));
    auto header = wav_with_room(0, sample_rate);
    if (!header)
        return fail(header.error());
    std::string error;
    if (!write_all(fd, header->data(), header->size(), error))
        return fail(error);
    // From here on the journal owns `fd`, and `fail` would close it a second time.
    std::unique_ptr<TakeJournal> journal(new TakeJournal(path, fd, std::move(buffer), timing));
    try {
        // The raw pointer stays valid because the destructor joins the thread before any member
        // goes, and moving the unique_ptr does not move the journal itself.
        journal->writer_ = std::thread([raw = journal.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        // The destructor closes the file; it is removed as a take that never began.
        ::unlink(path.c_str());
        return std::unexpected(std::string("writer thread: ") + e.what());
    }
    return journal;
}

TakeJournal::TakeJournal(std::filesystem::path path, int fd, std::shared_ptr<SampleBuffer> buffer,
                         JournalTiming timing)
    : path_(std::move(path)), fd_(fd), buffer_(std::move(buffer)), timing_(timing),
      last_sync_(Clock::now()) {}

TakeJournal::~TakeJournal() {
    stop_writer();
    if (fd_ >= 0)
        ::close(fd_);
}

// Setting the flag under the lock keeps the wake-up from slipping in between the writer's check
// and its sleep. A second call finds nothing to join, so finish() followed by the destructor is
// fine.
void TakeJournal::stop_writer() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable())
        writer_.join();
}

JournalStats TakeJournal::stats() const {
    std::lock_guard guard(lock_);
    return stats_;
}

void TakeJournal::run() {
    std::unique_lock guard(lock_);
    while (!stopping_) {
        wake_.wait_for(guard, timing_.write_every, [this] { return stopping_; });
        // Leaves without a last write: the remainder is finish()'s job, and a journal dropped
        // without it loses what came after the previous round.
        if (stopping_)
            break;
        // write_new() takes lock_ itself for the statistics, so holding it here would deadlock;
        // stats() would also have to wait for the disk.
        guard.unlock();
        const bool going = write_new();
        guard.lock();
        if (!going)
            break;
    }
}

// The first reason is the one that counts: later calls return at once, and the flag makes
// write_new() refuse further work.
void TakeJournal::give_up(const std::string& why) {
    if (failed_)
        return;
    failed_ = true;
    // Once per take; a full disk must not fill the log as well.
    std::cerr << ("[audio] take journal stopped (" + why + "); the take goes on in memory\n")
              << std::flush;
}

bool TakeJournal::write_new() {
    if (failed_)
        return false;
    const auto began = Clock::now();
    // The samples are copied out under the buffer's lock and written after its release, so that a
    // slow disk never holds up whoever appends to the buffer.
    std::vector<float> fresh;
    {
        std::lock_guard guard(buffer_->lock);
        buffer_->copy_tail(written_samples_, fresh);
    }
    // Samples that still fit, at two bytes each; the min keeps the subtraction from wrapping below
    // zero. With the default limit of 268435456 bytes and 134217700 samples written, 56 bytes are
    // left, hence room for 28 samples.
    const std::uint64_t room = (timing_.max_bytes - std::min<std::uint64_t>(
                                                        timing_.max_bytes, written_samples_ * 2)) / 2;
    const bool overflow = fresh.size() > room;
    if (overflow)
        fresh.resize(static_cast<std::size_t>(room));
    Bytes bytes(fresh.size() * 2);
    put_pcm16(bytes.data(), fresh);
    std::string error;
    bool ok = write_all(fd_, bytes.data(), bytes.size(), error);
    // The position moves only after a complete write, so the sizes finish() derives from it never
    // count samples of a failed one.
    if (ok)
        written_samples_ += fresh.size();
    bool synced = false;
    if (ok && Clock::now() - last_sync_ >= timing_.sync_every) {
        ::fdatasync(fd_);
        last_sync_ = Clock::now();
        synced = true;
    }
    {
        std::lock_guard guard(lock_);
        if (ok) {
            stats_.bytes += bytes.size();
            ++stats_.writes;
        }
        if (synced)
            ++stats_.syncs;
        stats_.busy += Clock::now() - began;
    }
    if (!ok)
        give_up(error);
    else if (overflow)
        give_up("the take outgrew " + std::to_string(timing_.max_bytes >> 20) + " MiB");
    return !failed_;
}

bool TakeJournal::finish() {
    stop_writer();
    if (fd_ < 0)
        return false;
    // The result can be ignored because the failure is kept in failed_. The sizes are set even
    // then, so the file describes the part that was written.
    write_new();
    // For 48000 samples the data is 96000 bytes: offset 4 gets 96036, offset 40 gets 96000.
    const std::uint64_t data = written_samples_ * 2;
    if (!put_u32_at(fd_, 4, static_cast<std::uint32_t>(36 + data)) ||
        !put_u32_at(fd_, 40, static_cast<std::uint32_t>(data)))
        give_up(os_error("header"));
    else if (::fdatasync(fd_) != 0)
        give_up(os_error("sync"));
    ::close(fd_);
    // Keeps the destructor from closing the descriptor again and makes another finish() return
    // false.
    fd_ = -1;
    return !failed_;
}

} // namespace dorima
