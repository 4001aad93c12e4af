// A take left on disk by a process that died, as the next start finds it: the take's record
// (takes/<id>.json) and its WAV, any bytes. The selector byte says where the WAV stands (still
// in takes/, or already moved into the queue) and whether the queue's record exists. Whatever
// the files hold, recovery ends with the take in the queue as a valid WAV whose sizes are those
// of its data, or with its files set aside; nothing of it is left to be read at the next start.
// A record that parses is written back in the exact form and reads as the same record.
// libFuzzer: -max_len=4096 -dict=json.dict
#include "fuzz_support.h"

#include "audio/wav.h"
#include "records/pending.h"
#include "records/takes.h"
#include "records/utf8.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace dorima;
namespace fs = std::filesystem;

namespace {

// One directory for the run, removed when it ends.
struct RunDir {
    fs::path path;
    RunDir() {
        std::string pattern = (fs::temp_directory_path() / "dorima-fuzz-takes.XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        path = pattern;
    }
    ~RunDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

const fs::path& data_dir() {
    static const RunDir dir;
    return dir.path;
}

void put(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::uint8_t where = input.byte();
    const std::string_view record_text = input.part();
    const std::string_view wav = input.rest();

    if (utf8::is_valid(record_text)) {
        if (auto record = takes::parse_record(record_text)) {
            auto written = takes::serialize_record(*record);
            FUZZ_CHECK(written.has_value());
            FUZZ_CHECK(takes::parse_record(*written).value() == *record);
        }
    }

    const fs::path& dir = data_dir();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    const fs::path takes_dir = dir / "takes", queue = dir / "pending";
    fs::create_directories(takes_dir);
    fs::create_directories(queue);
    put(takes_dir / "1-1.json", record_text);
    put((where & 1 ? queue : takes_dir) / "1-1.wav", wav);
    if (where & 2) {
        pending::PendingMeta meta{.id = "1-1", .style = "", .created_at = 1};
        put(queue / "1-1.json", pending::serialize_meta(meta).value());
    }

    const takes::Recovery recovery = takes::recover(dir);
    FUZZ_CHECK(recovery.skipped.empty());
    for (const auto& entry : fs::directory_iterator(takes_dir))
        FUZZ_CHECK(entry.path().filename() == "set-aside");
    const bool queued = fs::exists(queue / "1-1.json");
    // An item already in the queue stays there whatever became of the take's own files.
    FUZZ_CHECK(where & 2 ? queued : queued == (recovery.staged.size() == 1));
    if (queued && !(where & 2)) {
        // Recovered here: its WAV says exactly what it holds.
        std::ifstream in(queue / "1-1.wav", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        FUZZ_CHECK(bytes.size() > wav_header_size);
        FUZZ_CHECK(std::memcmp(bytes.data(), "RIFF", 4) == 0 && std::memcmp(bytes.data() + 8, "WAVE", 4) == 0);
        FUZZ_CHECK(u32_at(bytes, 40) == bytes.size() - wav_header_size);
        FUZZ_CHECK(u32_at(bytes, 4) == bytes.size() - 8);
        FUZZ_CHECK(bytes.size() % 2 == 0);
        FUZZ_CHECK(pending::list(dir).value().size() == 1);
    }
    // The next start finds nothing more to do.
    const takes::Recovery again = takes::recover(dir);
    FUZZ_CHECK(again.staged.empty() && again.set_aside.empty());
    return 0;
}
