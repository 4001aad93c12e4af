// Later launches reaching the running instance over its socket (no session bus), and what the
// instance makes of them: the key flags of a compositor's binding and the sign-in links. Input:
// a mode byte, then either the raw bytes any local process could write to the socket, or
// launch arguments (cut at NUL bytes) that a real later launch sends. Raw bytes may be refused
// but never harm the instance; arguments sent by a launch arrive as they were sent (as UTF-8).
// libFuzzer: -max_len=70000 -dict=json.dict
#include "fuzz_support.h"

#include "desktop/deep_link.h"
#include "desktop/key_flags.h"
#include "gtk/single_instance.h"

#include <shell/instance.h>

#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

using namespace shell::detail;

namespace {

constexpr const char* identifier = "app.dorima.fuzz";
std::filesystem::path runtime;
std::unique_ptr<InstanceGuard> guard;
std::vector<Handover> received;

// What the application does with a handover: a key flag is the hotkey, links are opened.
void take(Handover handover) {
    (void)dorima::key_flag(handover.args);
    for (const auto& arg : handover.args)
        if (arg.starts_with("dorima:"))
            (void)dorima::parse_sign_in_link(arg);
    received.push_back(std::move(handover));
}

void run_pending_work() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// As any process of the user could: connect, write, close.
void write_raw(std::string_view bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (runtime / identifier / "instance.sock").string();
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        FUZZ_CHECK(n > 0);
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/dorima-fuzz-instance-XXXXXX";
    FUZZ_CHECK(::mkdtemp(pattern) != nullptr);
    runtime = pattern;
    ::setenv("XDG_RUNTIME_DIR", pattern, 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    auto claimed = claim_single_instance(identifier, {}, take);
    FUZZ_CHECK(claimed && *claimed);
    guard = std::move(*claimed);
    std::atexit([] {
        guard.reset();
        std::filesystem::remove_all(runtime);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const bool as_launch = input.byte() & 1;
    received.clear();
    if (!as_launch) {
        write_raw(input.rest());
        run_pending_work();
        FUZZ_CHECK(received.size() <= 1);
        return 0;
    }
    std::vector<std::string> args;
    while (!input.empty())
        args.emplace_back(input.part());
    auto sent = shell::hand_over_to_running_instance(identifier, args);
    FUZZ_CHECK(sent && *sent);
    // The instance reads without blocking its loop: wait for the handover, not for ever.
    const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (received.empty() && g_get_monotonic_time() < deadline)
        g_main_context_iteration(nullptr, FALSE);
    run_pending_work();
    FUZZ_CHECK(received.size() == 1);
    // Exactly as sent; an argument that is not UTF-8 (JSON text cannot carry it) arrives as
    // UTF-8, still in its place.
    FUZZ_CHECK(received[0].args.size() == args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& got = received[0].args[i];
        if (g_utf8_validate(args[i].data(), static_cast<gssize>(args[i].size()), nullptr))
            FUZZ_CHECK(got == args[i]);
        else
            FUZZ_CHECK(g_utf8_validate(got.data(), static_cast<gssize>(got.size()), nullptr));
    }
    return 0;
}
