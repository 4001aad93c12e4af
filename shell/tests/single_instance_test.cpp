// The single-instance socket used where no session bus is: later launches hand over through
// it while a client that says nothing, or too much, holds nothing up.
#include "single_instance.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// Without a bus or runtime directory the instance is found under /tmp, where anybody may have
// made the folder first and listen in it for the links of later launches. Such a folder is
// refused, with a message that says why, and nothing is handed to whoever listens there.
TEST(SquattedFolder, IsRefusedAndHandedNothing) {
    const std::string identifier = "app.test-squat-" + std::to_string(getpid());
    const std::filesystem::path folder = "/tmp/" + identifier + "-" + std::to_string(getuid());
    char elsewhere_template[] = "/tmp/dorima-squatter-XXXXXX";
    ASSERT_TRUE(mkdtemp(elsewhere_template));
    const std::filesystem::path elsewhere = elsewhere_template;
    unsetenv("XDG_RUNTIME_DIR");
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);

    struct Case {
        const char* what;
        std::function<std::filesystem::path()> squat; // makes the folder; answers where it leads
        const char* why;
    };
    const Case cases[] = {
        {"a folder others may write to",
         [&] {
             std::filesystem::create_directory(folder);
             chmod(folder.c_str(), 0777);
             return folder;
         },
         "(mode 777)"},
        {"a link to a private folder",
         [&] {
             std::filesystem::create_directory_symlink(elsewhere, folder);
             return elsewhere;
         },
         "(a symbolic link)"},
        {"a folder of another user",
         [&] {
             std::filesystem::create_directory(folder);
             chmod(folder.c_str(), 0700);
             return chown(folder.c_str(), 65534, 65534) == 0 ? folder : std::filesystem::path();
         },
         "(owned by uid 65534)"},
        {"a file",
         [&] {
             std::ofstream(folder) << "";
             return std::filesystem::path();
         },
         "(not a directory)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::path leads_to = c.squat();
        // The squatter listens where a launch would hand over, and holds the lock as a running
        // instance does.
        int listener = -1, lock = -1;
        if (!leads_to.empty()) {
            lock = open((leads_to / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
            listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                          (leads_to / "instance.sock").c_str());
            ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ASSERT_EQ(listen(listener, 8), 0);
        }

        auto claimed =
            claim_single_instance(identifier, {{"dorima://auth?token=t"}, "/"}, [](Handover) {});
        if (getuid() != 0 && std::string(c.why).starts_with("(owned")) {
            // Only root can give a folder away; as anybody else the case cannot be made.
        } else {
            ASSERT_FALSE(claimed) << "claimed through " << c.what;
            EXPECT_NE(claimed.error().find(folder.string() +
                                           " is not a private directory of this user " + c.why),
                      std::string::npos)
                << claimed.error();
        }
        if (listener >= 0) {
            EXPECT_LT(accept(listener, nullptr, nullptr), 0)
                << "a launch handed over to the squatter";
            close(listener);
            close(lock);
        }
        std::filesystem::remove_all(elsewhere);
        std::filesystem::create_directory(elsewhere);
        chmod(elsewhere.c_str(), 0700);
        std::filesystem::remove_all(folder);
    }
    std::filesystem::remove_all(elsewhere);
}
