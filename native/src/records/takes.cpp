/*
 * Carries a take from its first file on disk to the queue. begin() writes the record that vouches
 * for a WAV filled in elsewhere; stage() and stage_bytes() hand the audio to the pending queue and
 * only then remove the record, while discard() drops both files. recover() goes over what earlier
 * processes left: recover_take() checks each record, repair_wav() mends the header, and the take
 * is queued or set aside. Nothing is kept in memory between calls: the files present, their names
 * and the lock on a WAV tell how far a take got.
 */
#include "records/takes.h"

#include "audio/wav.h"
#include "records/files.h"
#include "records/json_record.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dorima::takes {

namespace {

namespace fs = std::filesystem;

// Both files share the identifier as their stem, which is how recovery gets from one to the other.
TakePaths paths_in(const fs::path& dir, std::string_view id) {
    return {dir / (std::string(id) + ".wav"), dir / (std::string(id) + ".json")};
}

// Looks at the entry itself, not through a symbolic link, so a dangling link counts as present. An
// entry whose status cannot be read counts as absent.
bool present(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// The style is a parameter because stage() may be given another than the record's; recover_take()
// passes the record's own.
pending::PendingMeta queue_meta(const TakeRecord& record, std::string_view style) {
    pending::PendingMeta meta;
    meta.id = record.id;
    meta.style = std::string(style);
    meta.created_at = record.created_at;
    return meta;
}

} // namespace

std::expected<TakeRecord, std::string> parse_record(std::string_view text) {
    auto object = json_record::read_object(text);
    if (!object)
        return std::unexpected(object.error());
    TakeRecord record;
    auto id = object->string("id");
    if (!id)
        return std::unexpected(id.error());
    record.id = *id;
    // The identifier becomes a file name here and in the queue, so it must pass the queue's own
    // check.
    if (auto valid = pending::check_id(record.id); !valid)
        return std::unexpected(valid.error());
    auto style = object->string("style");
    if (!style)
        return std::unexpected(style.error());
    record.style = *style;
    auto created_at = object->int64("created_at");
    if (!created_at)
        return std::unexpected(created_at.error());
    record.created_at = *created_at;
    auto rate = object->uint64("sample_rate", max_sample_rate);
    if (!rate)
        return std::unexpected(rate.error());
    // The upper bound went to the reader; the lower one is tested here: 999 gives "sample_rate:
    // below 1000", 1000 passes.
    if (*rate < min_sample_rate)
        return std::unexpected(std::string("sample_rate: below ") + std::to_string(min_sample_rate));
    record.sample_rate = static_cast<std::uint32_t>(*rate);
    return record;
}

std::expected<std::string, std::string> serialize_record(const TakeRecord& record) {
    nlohmann::ordered_json object;
    object["id"] = record.id;
    object["style"] = record.style;
    object["created_at"] = record.created_at;
    object["sample_rate"] = record.sample_rate;
    return json_record::write_object(object);
}

std::expected<fs::path, std::string> takes_dir(const fs::path& data_dir) {
    // An empty path joined with "takes" would be relative, and the takes would land under the
    // working directory.
    if (data_dir.empty())
        return std::unexpected(
            std::string("app_data_dir unavailable: no per-user data directory is known"));
    fs::path dir = data_dir / "takes";
    if (auto made = files::create_private_dirs(dir); !made)
        return std::unexpected("create takes dir: " + made.error());
    return dir;
}

std::expected<TakePaths, std::string> begin(const fs::path& data_dir, const TakeRecord& record) {
    if (auto valid = pending::check_id(record.id); !valid)
        return std::unexpected(valid.error());
    auto dir = takes_dir(data_dir);
    if (!dir)
        return std::unexpected(dir.error());
    auto text = serialize_record(record);
    if (!text)
        return std::unexpected(text.error());
    TakePaths paths = paths_in(*dir, record.id);
    // The record comes first: a WAV without one is never taken for a take.
    if (auto written = files::replace_file(paths.record, *text); !written)
        return std::unexpected("write take record: " + written.error());
    return paths;
}

// If the queue refuses the file, the record stays, so a later recover() can still try the take
// again.
std::expected<std::string, std::string>
stage(const fs::path& data_dir, const TakeRecord& record, std::string_view style) {
    auto dir = takes_dir(data_dir);
    if (!dir)
        return std::unexpected(dir.error());
    TakePaths paths = paths_in(*dir, record.id);
    // Until the record goes, a start after a crash finishes this move.
    if (auto added = pending::add_file(data_dir, queue_meta(record, style), paths.wav); !added)
        return std::unexpected(added.error());
    ::unlink(paths.record.c_str());
    return record.id;
}

std::expected<std::string, std::string> stage_bytes(const fs::path& data_dir,
                                                    const TakeRecord& record,
                                                    std::string_view style,
                                                    std::span<const std::uint8_t> wav) {
    // The bytes are queued before anything is deleted: if that fails, the files on disk remain for
    // recover().
    if (auto added = pending::add_bytes(data_dir, queue_meta(record, style), wav); !added)
        return std::unexpected(added.error());
    discard(data_dir, record.id);
    return record.id;
}

// Best effort: errors end it silently. The WAV goes before the record, so dying in between leaves
// a lone record, which recover_take() settles from the queue or sets aside.
void discard(const fs::path& data_dir, std::string_view id) {
    if (!pending::check_id(id))
        return;
    auto dir = takes_dir(data_dir);
    if (!dir)
        return;
    TakePaths paths = paths_in(*dir, id);
    ::unlink(paths.wav.c_str());
    ::unlink(paths.record.c_str());
}

std::optional<std::uint32_t> recoverable_data_bytes(std::uint64_t file_size) {
    if (file_size < wav_header_size)
        return std::nullopt;
    std::uint64_t data = file_size - wav_header_size;
    // The 32-bit RIFF size field counts 36 header bytes besides the data, hence this limit.
    const std::uint64_t most = 0xffffffffu - 36;
    if (data > most)
        data = most;
    // A sample takes two bytes, so the lowest bit is cleared: a 49-byte file has 5 bytes of data
    // and gives 4, and the limit 4294967259 gives 4294967258. A bare 44-byte header gives 0, not
    // nullopt.
    return static_cast<std::uint32_t>(data & ~std::uint64_t{1});
}

namespace {

// Done: header and length agree again. Live: a writer holds the lock, so the file must be left
// alone. Unusable: it cannot be opened, locked or rewritten, or holds no whole sample; the caller
// sets it aside.
enum class Repair { Done, Live, Unusable };

// Rewrites the header of a WAV left by a dead writer from its record and its length, and cuts
// a torn last sample off.
Repair repair_wav(const fs::path& wav, std::uint32_t sample_rate) {
    // O_NOFOLLOW refuses a symbolic link in the WAV's place, so the rewrite below cannot land in a
    // file elsewhere.
    int fd = ::open(wav.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return Repair::Unusable;
    // Closes the file on every return, and the lock taken below goes with it.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // A writer that still lives holds this lock; a dead one's went with it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? Repair::Live : Repair::Unusable;
    // Measured only under the lock, when a writer that honours it can no longer change the length.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return Repair::Unusable;
    auto data = recoverable_data_bytes(static_cast<std::uint64_t>(info.st_size));
    if (!data || *data == 0)
        return Repair::Unusable;
    // The header is overwritten in place, then the file is cut to header plus whole samples: 49
    // bytes become 48. Done is reported only after the sync, so the queue is not given a file
    // whose repair failed.
    const auto header = wav_header(sample_rate, *data);
    if (::pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()) ||
        ::ftruncate(fd, static_cast<off_t>(wav_header_size + *data)) != 0 || ::fdatasync(fd) != 0)
        return Repair::Unusable;
    return Repair::Done;
}

// Moves a file out of the way for good, under a name no other file there has.
void set_aside(const fs::path& dir, const fs::path& file, Recovery& recovery) {
    if (!present(file))
        return;
    const fs::path aside = dir / "set-aside";
    if (!files::create_private_dirs(aside))
        return;
    // Tries a.wav, then a.wav.1, a.wav.2 and so on, because rename() would silently replace a file
    // already there.
    fs::path target = aside / file.filename();
    for (int n = 1; present(target) && n < 1000; ++n)
        target = aside / (file.filename().string() + "." + std::to_string(n));
    // Reported under its old name, and only if it moved; otherwise it stays where it was.
    if (::rename(file.c_str(), target.c_str()) == 0)
        recovery.set_aside.push_back(file.filename().string());
}

// Settles one record by which files exist beside it and in the queue. The take ends up queued, set
// aside, or left in place for a later start when its writer lives or the queue cannot take it.
void recover_take(const fs::path& data_dir, const fs::path& dir, const fs::path& record_file,
                  Recovery& recovery) {
    const std::string stem = record_file.stem().string();
    const TakePaths own = paths_in(dir, stem);
    auto text = files::read_text(record_file);
    std::expected<TakeRecord, std::string> record =
        text ? parse_record(*text) : std::unexpected(text.error());
    // The paths come from the file's stem but the queue entry from the record's identifier, so the
    // two must be equal.
    if (!record || record->id != stem) {
        set_aside(dir, own.wav, recovery);
        set_aside(dir, record_file, recovery);
        return;
    }
    auto queue = pending::pending_dir(data_dir);
    if (!queue)
        return;
    const fs::path queued_wav = *queue / (stem + ".wav");
    fs::path wav = own.wav;
    if (present(own.wav)) {
        switch (repair_wav(own.wav, record->sample_rate)) {
        case Repair::Live:
            recovery.skipped.push_back(stem);
            return;
        case Repair::Unusable:
            set_aside(dir, own.wav, recovery);
            set_aside(dir, record_file, recovery);
            return;
        case Repair::Done:
            break;
        }
        // A file of the same name already queued is not this take's to replace.
        if (present(queued_wav)) {
            set_aside(dir, own.wav, recovery);
            wav = queued_wav;
        }
    } else if (present(queued_wav)) {
        // Moved into the queue by a staging that died before its record went; without the
        // queue's record nothing vouches for the file yet.
        if (!present(*queue / (stem + ".json"))) {
            switch (repair_wav(queued_wav, record->sample_rate)) {
            case Repair::Live:
                recovery.skipped.push_back(stem);
                return;
            case Repair::Unusable:
                set_aside(dir, queued_wav, recovery);
                set_aside(dir, record_file, recovery);
                return;
            case Repair::Done:
                break;
            }
        }
        wav = queued_wav;
    } else {
        // No audio in either directory, so there is only the record to put away.
        set_aside(dir, record_file, recovery);
        return;
    }
    // A queue record that already exists is not overwritten; only the take's own record goes.
    if (!present(*queue / (stem + ".json"))) {
        pending::PendingMeta meta = queue_meta(*record, record->style);
        meta.last_error = std::string(recovered_error);
        // The path may already be the one inside the queue. On failure the take's record stays,
        // and the next start tries again.
        if (auto added = pending::add_file(data_dir, meta, wav); !added) {
            std::cerr << ("[takes] cannot queue a recovered take: " + added.error() + "\n");
            return;
        }
    }
    ::unlink(record_file.c_str());
    recovery.staged.push_back(stem);
}

} // namespace

Recovery recover(const fs::path& data_dir) {
    Recovery recovery;
    auto dir = takes_dir(data_dir);
    if (!dir)
        return recovery;
    // Listed before anything moves, since moves would change the directory under the iterator.
    // Subdirectories are passed over, which keeps set-aside out.
    std::vector<fs::path> records;
    std::vector<fs::path> others;
    std::error_code error;
    for (fs::directory_iterator it(*dir, error), end; !error && it != end; it.increment(error)) {
        if (it->is_directory(error))
            continue;
        (it->path().extension() == ".json" ? records : others).push_back(it->path());
    }
    for (const fs::path& record : records)
        recover_take(data_dir, *dir, record, recovery);
    // A WAV whose record is gone, a temporary file of a write that died: never a take.
    for (const fs::path& file : others) {
        const fs::path record = fs::path(file).replace_extension(".json");
        // A WAV that still has its record after the pass above was left for later, for instance
        // because its writer lives.
        if (file.extension() == ".wav" && present(record))
            continue;
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        // The shared lock is refused while a writer holds its exclusive one. A file that cannot be
        // opened counts as not live.
        const bool live = fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (fd >= 0)
            ::close(fd);
        // The list is older than the moves above, so the file may be gone by now; set_aside() then
        // does nothing.
        if (!live)
            set_aside(*dir, file, recovery);
    }
    return recovery;
}

} // namespace dorima::takes
