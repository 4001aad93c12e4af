// The single-instance socket used where no session bus is: later launches hand over through
// it while a client that says nothing, or too much, holds nothing up.
#include "single_instance.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace shell::detail;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A private runtime directory and no bus, for this process only.
class NoBus : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dorima-instance-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path socket_path() const { return dir_ / "app.test" / "instance.sock"; }

    std::filesystem::path dir_;
};

int connect_to(const std::filesystem::path& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits (at most `limit`) for the instance to close a client's connection: true when it did.
bool closed_by_instance(int fd, std::chrono::seconds limit) {
    timeval timeout{static_cast<time_t>(limit.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte;
    return read(fd, &byte, 1) == 0;
}

bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!done() && Clock::now() < deadline)
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(1000);
    return done();
}

} // namespace

TEST_F(NoBus, SilentAndOversizedClientsAreDroppedAndHoldUpNoHandover) {
    std::vector<Handover> received;
    auto guard = claim_single_instance("app.test", {{"first"}, "/"},
                                       [&](Handover h) { received.push_back(std::move(h)); });
    ASSERT_TRUE(guard) << guard.error();
    ASSERT_TRUE(*guard);

    // Each client waits on its own thread for the instance to drop it, and gives up after a
    // while: until then an instance that reads on its main thread would be stuck on it.
    std::atomic<bool> silent_dropped = false, flood_dropped = false;
    std::atomic<Clock::time_point> silent_gone{};
    std::thread silent([&] {
        int fd = connect_to(socket_path());
        silent_dropped = fd >= 0 && closed_by_instance(fd, 4s);
        silent_gone = Clock::now();
        close(fd);
    });
    std::thread flood([&] {
        int fd = connect_to(socket_path());
        std::string chunk(256 * 1024, '[');
        (void)!send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        flood_dropped = fd >= 0 && closed_by_instance(fd, 4s);
        close(fd);
    });
    std::this_thread::sleep_for(200ms);
    // A later launch hands over meanwhile (its claim returns once the message is written).
    std::atomic<bool> handed_over = false;
    std::thread second([&] {
        auto claimed =
            claim_single_instance("app.test", {{"dorima://auth?token=t"}, "/tmp"}, [](Handover) {});
        handed_over = claimed && !*claimed;
    });

    EXPECT_TRUE(iterate_until([&] { return !received.empty(); }, 5s));
    const auto delivered_at = Clock::now();
    EXPECT_TRUE(iterate_until([&] { return silent_gone.load() != Clock::time_point{}; }, 6s));
    second.join();
    silent.join();
    flood.join();
    iterate_until([] { return false; }, 100ms);

    EXPECT_TRUE(handed_over);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].args, std::vector<std::string>{"dorima://auth?token=t"});
    EXPECT_EQ(received[0].cwd, "/tmp");
    EXPECT_LT(delivered_at, silent_gone.load()) << "the handover waited for the silent client";
    EXPECT_TRUE(silent_dropped) << "a client that says nothing is dropped after a time limit";
    EXPECT_TRUE(flood_dropped) << "a client that says too much is dropped";
}
