// The Wayland clipboard and paste keys against a real compositor: run under
// scripts/test-env-wayland (headless sway, XWayland, wl-clipboard, swaymsg).
#include "desktop/wayland_input.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace dorima {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Runs the main loop (which serves our clipboard) until `done` or ten seconds.
template <typename Done>
bool pump_until(Done done) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(2000);
    }
    return true;
}

// A shell command's output, the main loop running meanwhile (the command may read from us).
std::string run(const std::string& command) {
    std::string output;
    std::atomic<bool> finished = false;
    std::thread runner([&] {
        if (FILE* pipe = popen(("timeout 10 " + command).c_str(), "r")) {
            char buffer[65536];
            for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
            pclose(pipe);
        }
        finished = true;
    });
    pump_until([&] { return finished.load(); });
    runner.join();
    return output;
}

void swaymsg(const std::string& command) {
    ASSERT_EQ(std::system(("swaymsg -q '" + command + "'").c_str()), 0) << command;
}

class WaylandInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("SWAYSOCK"), nullptr) << "run through scripts/test-env-wayland";
        input_ = make_wayland_input();
        ASSERT_TRUE(input_.clipboard && input_.keys);
        ASSERT_TRUE(input_.clipboard->open());
    }
    WaylandInput input_;
};

const std::string texts[] = {
    "Привет, мир",
    "emoji 👋🏽 and ✓",
    "first line\nвторая строка\n\ttabbed\n",
};

TEST_F(WaylandInputTest, AnotherClientPastesOurTextExactly) {
    for (const auto& text : texts) {
        ASSERT_TRUE(input_.clipboard->set_text(text));
        EXPECT_EQ(run("wl-paste -n"), text);
        EXPECT_EQ(run("wl-paste -n -t UTF8_STRING"), text);
    }
    std::string types = run("wl-paste -l");
    for (const char* type : {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT", "STRING"})
        EXPECT_NE(types.find(std::string(type) + "\n"), std::string::npos) << type;
}

// Texts larger than a pipe holds go out in pieces from the main loop; a reader that quits
// early must cost neither the process (SIGPIPE) nor the next reader.
TEST_F(WaylandInputTest, ServesLargeTextsAndSurvivesReadersThatQuit) {
    const std::string large(8u << 20, 'x');
    ASSERT_TRUE(input_.clipboard->set_text(large));
    struct Case {
        const char* reader;
        std::string output;
    } cases[] = {
        {"wl-paste -n | wc -c", std::to_string(large.size()) + "\n"},
        {"wl-paste -n | head -c 10", std::string(10, 'x')},
        {"wl-paste -n | wc -c", std::to_string(large.size()) + "\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.reader), c.output) << c.reader;
}

TEST_F(WaylandInputTest, ReadsBackOursAndAnotherClientsText) {
    const std::string ours = texts[2] + std::string(1u << 20, 'y');
    ASSERT_TRUE(input_.clipboard->set_text(ours));
    auto read = input_.clipboard->read_text(input_.clipboard->now() + 2s);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, ours);

    ASSERT_EQ(std::system("wl-copy 'из другой программы'"), 0);
    std::string seen;
    ASSERT_TRUE(pump_until([&] {
        auto other = input_.clipboard->read_text(input_.clipboard->now() + 1s);
        seen = other ? *other : other.error();
        return seen == "из другой программы";
    })) << seen;
    // Taking it back ends wl-copy's offer.
    ASSERT_TRUE(input_.clipboard->set_text(texts[0]));
    read = input_.clipboard->read_text(input_.clipboard->now() + 2s);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, texts[0]);
}

// A native GTK window of another process, focused, receives Ctrl+V whatever layout the session
// has (sway puts its configured layout on our keyboard too; we send our keymap again).
TEST_F(WaylandInputTest, PasteKeysReachTheFocusedNativeWindowAsControlV) {
    struct Case {
        const char* layout;
        const char* layout_name;
    } cases[] = {
        {"us", "English (US)"},
        {"ru", "Russian"},
        {"us,ru", "Russian"},
    };
    ASSERT_TRUE(input_.keys->available());
    ASSERT_TRUE(input_.keys->open_event_source());
    char dir_template[] = "/tmp/wayland-keys-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const fs::path dir = dir_template;
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        const fs::path keys = dir / ("keys" + std::to_string(round++));
        std::string target = WAYLAND_KEYS_TARGET, file = keys.string();
        char* argv[] = {target.data(), file.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, target.c_str(), nullptr, nullptr, argv, environ), 0);
        EXPECT_TRUE(pump_until([&] { return fs::exists(file + ".ready"); }));

        swaymsg(std::string("input type:keyboard xkb_layout \"") + c.layout + "\"");
        if (std::string_view(c.layout) == "us,ru") swaymsg("input type:keyboard xkb_switch_layout 1");
        EXPECT_NE(run("swaymsg -t get_inputs").find(c.layout_name), std::string::npos);

        ASSERT_TRUE(input_.keys->paste_down());
        ASSERT_TRUE(input_.keys->paste_up());
        EXPECT_TRUE(pump_until([&] { return read_file(keys) == "Control_L none\nv control\n"; }))
            << read_file(keys);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    swaymsg("input type:keyboard xkb_layout us");
    fs::remove_all(dir);
}

// probe_wayland_globals on the session's compositor and on none.
TEST(WaylandProbe, ReportsWhatTheCompositorOffers) {
    auto found = probe_wayland_globals();
    EXPECT_TRUE(found.connected) << found.error;
    EXPECT_TRUE(found.virtual_keyboard);
    EXPECT_TRUE(found.data_control);
    EXPECT_TRUE(found.layer_shell);
}

TEST(WaylandProbeDeathTest, NoCompositorGivesNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("WAYLAND_DISPLAY", "wayland-nobody-listens", 1);
            auto input = make_wayland_input();
            auto found = probe_wayland_globals();
            std::fprintf(stderr, "clipboard=%d keys=%d connected=%d vk=%d dc=%d error=%s\n", !!input.clipboard,
                         !!input.keys, found.connected, found.virtual_keyboard, found.data_control,
                         found.error.c_str());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "\\[wayland\\] cannot connect to the Wayland display.*\n"
        "clipboard=0 keys=0 connected=0 vk=0 dc=0 error=cannot connect to the Wayland display: .+");
}

} // namespace
} // namespace dorima
