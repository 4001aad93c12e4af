// sway's IPC replies: the bytes that come back on $SWAYSOCK, read by the real request function
// from a stand-in server, then the outputs, the window tree and the configuration text as the
// overlay placement, the paste keys and the set-up check use them. Input: a mode byte, then the
// reply body (framed here with a correct header) or the whole reply as sent (header included).
// A reply never takes longer than the server takes to close, and only a focused output with a
// real size, only names that the tree holds, are reported.
// libFuzzer: -max_len=32768 -dict=json.dict
#include "fuzz_support.h"

#include "desktop/paste_chord.h"
#include "desktop/sway_ipc.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace dorima;

namespace {

std::mutex lock;
std::string reply; // what the stand-in sends to the next request
std::filesystem::path socket_dir;

// Answers every connection with `reply`, after reading the request's header, then closes.
void serve(int listener) {
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        char request[14];
        if (::recv(fd, request, sizeof request, MSG_WAITALL) == sizeof request) {
            std::string bytes;
            {
                std::lock_guard hold(lock);
                bytes = reply;
            }
            for (std::size_t done = 0; done < bytes.size();) {
                ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                done += static_cast<std::size_t>(n);
            }
        }
        ::close(fd);
    }
}

std::string framed(std::uint32_t type, std::string_view body) {
    std::string out = "i3-ipc";
    const auto length = static_cast<std::uint32_t>(body.size());
    out.append(reinterpret_cast<const char*>(&length), 4);
    out.append(reinterpret_cast<const char*>(&type), 4);
    out.append(body);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/dorima-fuzz-sway-XXXXXX";
    FUZZ_CHECK(::mkdtemp(pattern) != nullptr);
    socket_dir = pattern;
    const std::string path = (socket_dir / "sway.sock").string();
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    FUZZ_CHECK(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    FUZZ_CHECK(::listen(listener, 16) == 0);
    std::thread(serve, listener).detach();
    ::setenv("SWAYSOCK", path.c_str(), 1);
    std::atexit([] { std::filesystem::remove_all(socket_dir); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::uint8_t mode = input.byte();
    const std::string_view body = input.rest();
    const std::uint32_t type = (mode >> 1) % 3 == 0 ? sway_get_outputs
                               : (mode >> 1) % 3 == 1 ? sway_get_tree
                                                      : sway_get_config;
    {
        std::lock_guard hold(lock);
        reply = (mode & 1) ? std::string(body) : framed(type, body);
    }
    const auto answer = sway_request(type);
    if (!(mode & 1))
        FUZZ_CHECK(answer.has_value() == !nlohmann::json::parse(body, nullptr, false, true).is_discarded());
    if (!answer)
        return 0;

    if (auto output = focused_output(*answer))
        FUZZ_CHECK(output->width > 0 && output->height > 0);
    if (auto names = focused_app_names(*answer)) {
        FUZZ_CHECK(!names->empty());
        for (const auto& name : *names)
            FUZZ_CHECK(!name.empty());
        (void)choose_paste_chord("auto", names);
    }
    const std::string config = config_text(*answer);
    (void)text_binds_toggle(config);
    for (const auto& pattern : included_patterns(config))
        FUZZ_CHECK(!pattern.empty());
    return 0;
}
