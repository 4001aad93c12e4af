// The release archive (tar in gzip) as the updater unpacks it after its signature checked: any
// bytes, as a tar stream that this target compresses or as the gzip file itself. Input: a mode
// byte, then the bytes. Whatever the archive says, only plain files and directories appear, all
// inside the target directory, with the modes the installer sets once complete; nothing is
// written outside it.
// The limits are the installer's own mechanism with smaller numbers, so they are reached.
// libFuzzer: -max_len=16384 -dict=tar.dict
#include "fuzz_support.h"

#include "update/archive.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

using namespace shell::update;
namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
    static const fs::path dir = [] {
        fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        auto dir = base / ("dorima-fuzz-archive-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::atexit([] { fs::remove_all(scratch()); });
        return dir;
    }();
    return dir;
}

std::string gzip(std::string_view bytes) {
    z_stream z{};
    FUZZ_CHECK(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK);
    std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    FUZZ_CHECK(deflate(&z, Z_FINISH) == Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const bool raw_gzip = input.byte() & 1;
    const std::string_view bytes = input.rest();

    const fs::path archive = scratch() / "archive.tar.gz";
    const fs::path into = scratch() / "unpacked";
    fs::remove_all(into);
    {
        const std::string file = raw_gzip ? std::string(bytes) : gzip(bytes);
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(file.data(), static_cast<std::streamsize>(file.size()));
    }
    auto unpacked = unpack_tar_gz(archive, into, UnpackLimits{1 << 20, 64});
    if (unpacked) {
        FUZZ_CHECK(unpacked->contains(into));
        for (const auto& dir : *unpacked) {
            const auto relative = dir.lexically_relative(into);
            FUZZ_CHECK(!relative.empty() && *relative.begin() != "..");
            FUZZ_CHECK(fs::is_directory(fs::symlink_status(dir)));
        }
    }
    // Only the archive and the target directory, whether the unpacking succeeded or not.
    for (const auto& entry : fs::directory_iterator(scratch()))
        FUZZ_CHECK(entry.path() == archive || entry.path() == into);
    if (!fs::exists(fs::symlink_status(into)))
        return 0;
    FUZZ_CHECK(fs::is_directory(fs::symlink_status(into)));
    for (const auto& entry : fs::recursive_directory_iterator(into)) {
        struct stat st {};
        FUZZ_CHECK(::lstat(entry.path().c_str(), &st) == 0);
        FUZZ_CHECK(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
        if (!unpacked)
            continue; // a file cut short stays private (0600) until the installer removes it all
        const unsigned mode = st.st_mode & 07777;
        FUZZ_CHECK(S_ISDIR(st.st_mode) ? mode == 0755 : (mode == 0755 || mode == 0644));
        if (S_ISDIR(st.st_mode))
            FUZZ_CHECK(unpacked->contains(entry.path()));
    }
    return 0;
}
