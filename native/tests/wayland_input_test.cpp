// The Wayland clipboard and paste keys against a real compositor: run under
// scripts/test-env-wayland (headless sway, XWayland, wl-clipboard, swaymsg, foot).
#include "desktop/paste_chord.h"
#include "desktop/sway_ipc.h"
#include "desktop/wayland_input.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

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

void pump_for(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    pump_until([&] { return std::chrono::steady_clock::now() >= until; });
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Another program, stopped when the test is done with it.
struct Child {
    pid_t pid = 0;
    explicit Child(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0) << args[0];
    }
    ~Child() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

struct TempDir {
    fs::path path;
    TempDir() {
        char name[] = "/tmp/wayland-input-XXXXXX";
        path = mkdtemp(name) ? name : "";
    }
    ~TempDir() { fs::remove_all(path); }
};

std::optional<std::vector<std::string>> focused_app() {
    auto tree = sway_request(sway_get_tree);
    return tree ? focused_app_names(*tree) : std::nullopt;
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
        // A headless seat has no keyboard until ours, and sway hands a window the clipboard with
        // the keyboard focus: a window mapped before any keyboard learns of the clipboard only
        // after the first keys, too late for them. A real seat always has a keyboard.
        ASSERT_TRUE(input_.keys->available());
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

// A native GTK window of another process, focused, receives each paste chord with exactly its
// modifiers, and every key released, whatever layout the session has (sway puts its configured
// layout on our keyboard too; we send our keymap again).
TEST_F(WaylandInputTest, PasteChordsReachTheFocusedNativeWindow) {
    struct Layout {
        const char* layout;
        const char* layout_name;
    } layouts[] = {
        {"us", "English (US)"},
        {"ru", "Russian"},
        {"us,ru", "Russian"},
    };
    struct Chord {
        PasteChord chord;
        const char* keys; // as the window saw them: presses with their modifiers, releases
    } chords[] = {
        {PasteChord::CtrlV, "Control_L none\nv control\nup v\nup Control_L\n"},
        {PasteChord::CtrlShiftV, "Control_L none\nShift_L control\nV control+shift\nup V\nup Shift_L\nup Control_L\n"},
        {PasteChord::ShiftInsert, "Shift_L none\nInsert shift\nup Insert\nup Shift_L\n"},
    };
    ASSERT_TRUE(input_.keys->available());
    ASSERT_TRUE(input_.keys->open_event_source());
    TempDir dir;
    int round = 0;
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.layout);
        const std::string keys = (dir.path / ("keys" + std::to_string(round++))).string();
        Child target({WAYLAND_KEYS_TARGET, keys});
        EXPECT_TRUE(pump_until([&] { return fs::exists(keys + ".ready"); }));
        EXPECT_EQ(focused_app(), std::vector<std::string>{"wayland_keys_target.py"});

        swaymsg(std::string("input type:keyboard xkb_layout \"") + l.layout + "\"");
        if (std::string_view(l.layout) == "us,ru") swaymsg("input type:keyboard xkb_switch_layout 1");
        EXPECT_NE(run("swaymsg -t get_inputs").find(l.layout_name), std::string::npos);

        std::string seen;
        for (const auto& c : chords) {
            SCOPED_TRACE(chord_name(c.chord));
            ASSERT_TRUE(input_.keys->paste_down(c.chord));
            ASSERT_TRUE(input_.keys->paste_up(c.chord));
            seen += c.keys;
            EXPECT_TRUE(pump_until([&] { return read_file(keys) == seen; })) << read_file(keys);
        }
    }
    swaymsg("input type:keyboard xkb_layout us");
}

// The names the terminal choice goes by, from sway's tree, for a native and an XWayland window.
TEST_F(WaylandInputTest, SwayNamesTheFocusedApplication) {
    struct Case {
        std::vector<std::string> command;
        std::vector<std::string> names;
        PasteChord chord;
    } cases[] = {
        {{"foot"}, {"foot"}, PasteChord::CtrlShiftV},
        {{"xmessage", "-name", "dorima-probe", "focused"}, {"dorima-probe", "Xmessage"}, PasteChord::CtrlV},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command[0]);
        Child app(c.command);
        EXPECT_TRUE(pump_until([&] { return focused_app() == c.names; }));
        EXPECT_EQ(choose_paste_chord("auto", focused_app()), c.chord);
    }
}

// The window a paste goes to, as sway tells it for the space between two dictations: one id per
// window, never given again, not even to a new window of the same application.
TEST_F(WaylandInputTest, SwayGivesEachWindowAContainerIdOfItsOwn) {
    auto focused_id = [] {
        auto tree = sway_request(sway_get_tree);
        return tree ? focused_window_id(*tree) : std::nullopt;
    };
    auto focused_on = [&](const char* app_id) {
        return pump_until([&] { return focused_app() == std::vector<std::string>{app_id} && focused_id(); });
    };
    std::optional<long> first, other, again;
    {
        Child a({"foot", "--app-id=join-a"});
        ASSERT_TRUE(focused_on("join-a"));
        first = focused_id();
        Child b({"foot", "--app-id=join-b"});
        ASSERT_TRUE(focused_on("join-b"));
        other = focused_id();
        swaymsg("[app_id=\"join-a\"] focus");
        EXPECT_TRUE(pump_until([&] { return focused_id() == first; }));
    }
    Child reopened({"foot", "--app-id=join-a"});
    ASSERT_TRUE(focused_on("join-a"));
    again = focused_id();
    EXPECT_NE(first, other);
    EXPECT_NE(again, first);
    EXPECT_NE(again, other);
}

// A real terminal pastes with its own chords, the primary selection with Shift+Insert, and its
// read of the text is what the watch reports.
TEST_F(WaylandInputTest, ATerminalPastesWithItsChordsAndItsReadIsSeen) {
    TempDir dir;
    const std::string typed = (dir.path / "typed").string();
    Child terminal({"foot", "sh", "-c", "cat > '" + typed + "'"});
    ASSERT_TRUE(pump_until([&] { return focused_app() == std::vector<std::string>{"foot"} && fs::exists(typed); }));
    std::string expected;
    for (auto chord : {PasteChord::CtrlShiftV, PasteChord::ShiftInsert}) {
        SCOPED_TRACE(chord_name(chord));
        const std::string text = "Вставка в терминал: " + std::string(chord_name(chord)) + "\n";
        auto sent = paste_text(input_.clipboard.get(), input_.keys.get(), text, chord);
        ASSERT_TRUE(sent && *sent);
        std::optional<TargetRead> read;
        ASSERT_TRUE(input_.clipboard->watch_target_read(5s, 100ms, [&](TargetRead r) { read = r; }));
        ASSERT_TRUE(pump_until([&] { return read.has_value(); }));
        EXPECT_TRUE(read->has_value()) << "the terminal's read was not seen";
        expected += text;
        EXPECT_TRUE(pump_until([&] { return read_file(typed) == expected; })) << read_file(typed);
    }
}

// Data-control does not say who reads: the first read of our text after the watch starts counts,
// whoever makes it, and nothing before. The clipboard changing hands ends the watch at once.
TEST_F(WaylandInputTest, TheWatchReportsTheFirstReadAfterItsStart) {
    auto& clipboard = *input_.clipboard;
    const std::string text = "Проверка доставки";
    auto nothing = [] {};
    auto paste = [&] { EXPECT_EQ(run("wl-paste -n"), text); };
    struct Case {
        const char* name;
        std::function<void()> before, during;
        bool read;
        bool by_the_limit; // answered when the limit passed, not earlier
        bool ours_after;
    } cases[] = {
        {"a read after the start", nothing, paste, true, false, true},
        {"a read of the primary selection", [&] { clipboard.set_primary_text(text); },
         [&] { EXPECT_EQ(run("wl-paste -p -n"), text); }, true, false, true},
        {"no read", nothing, nothing, false, true, true},
        {"a read before the start", paste, nothing, false, true, true},
        {"another client copies", nothing, [] { EXPECT_EQ(run("wl-copy 'скопировано'; echo $?"), "0\n"); }, false,
         false, false},
        {"we set the clipboard again", nothing, [&] { ASSERT_TRUE(clipboard.set_text("другой текст")); }, false, false,
         true},
    };
    constexpr auto limit = 2s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(clipboard.set_text(text));
        c.before();
        int answers = 0;
        TargetRead read;
        std::chrono::steady_clock::time_point answered;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(clipboard.watch_target_read(limit, 100ms, [&](TargetRead r) {
            ++answers;
            read = r;
            answered = std::chrono::steady_clock::now();
        }));
        pump_for(150ms);
        c.during();
        ASSERT_TRUE(pump_until([&] { return answers > 0; }));
        EXPECT_EQ(read.has_value(), c.read);
        EXPECT_EQ(answered - start >= limit, c.by_the_limit);
        if (read) {
            EXPECT_GE(*read, 150ms) << "timed from the watch's start";
        }
        pump_for(200ms);
        EXPECT_EQ(answers, 1);
        EXPECT_TRUE(pump_until([&] { return clipboard.holds_ours() == c.ours_after; }));
    }
}

// A delivery nobody asked for at that moment may replace only our last text or an empty clipboard.
TEST_F(WaylandInputTest, TheClipboardIsReplaceableOnlyWhileOursOrEmpty) {
    Clipboard* clipboard = input_.clipboard.get();
    const struct {
        const char* step;
        std::function<void()> act;
        bool replaceable;
    } steps[] = {
        // wl-copy's server outlives the command: it must not hold the test's output open.
        {"cleared by another client", [] { EXPECT_EQ(run("wl-copy --clear 2>/dev/null; echo $?"), "0\n"); }, true},
        {"our text", [&] { ASSERT_TRUE(set_clipboard_text(clipboard, "наш текст")); }, true},
        {"another client copies", [] { EXPECT_EQ(run("wl-copy 'скопировано' 2>/dev/null; echo $?"), "0\n"); }, false},
        {"our text again", [&] { ASSERT_TRUE(set_clipboard_text(clipboard, "наш текст")); }, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        s.act();
        EXPECT_TRUE(pump_until([&] { return clipboard_replaceable(clipboard) == s.replaceable; }));
    }
}

// A reader that reads again is waited for; the answer is still the time of its first read.
TEST_F(WaylandInputTest, ASecondReadRestartsTheQuietWait) {
    auto& clipboard = *input_.clipboard;
    ASSERT_TRUE(clipboard.set_text("дважды"));
    std::optional<TargetRead> read;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(clipboard.watch_target_read(5s, 1500ms, [&](TargetRead r) { read = r; }));
    EXPECT_EQ(run("wl-paste -n"), "дважды");
    const auto first_done = std::chrono::steady_clock::now();
    pump_for(1000ms);
    EXPECT_EQ(run("wl-paste -n"), "дважды");
    // Without the restart the answer would come 1.5 s after the first read.
    const auto check = first_done + 2000ms;
    pump_until([&] { return std::chrono::steady_clock::now() >= check || read.has_value(); });
    EXPECT_FALSE(read.has_value()) << "answered before the second read's quiet time";
    ASSERT_TRUE(pump_until([&] { return read.has_value(); }));
    ASSERT_TRUE(read->has_value());
    EXPECT_LE(**read, std::chrono::duration_cast<std::chrono::milliseconds>(first_done - start));
}

// What another client copied comes back byte for byte after our text took its place: one kind
// at a time from wl-copy (which offers its text under the usual text types as well).
TEST_F(WaylandInputTest, ASnapshotGivesBackWhatWlCopyOffered) {
    auto& clipboard = *input_.clipboard;
    std::string png = "\x89PNG\r\n\x1a\n";
    for (int i = 0; i < 256; ++i) png += static_cast<char>(i);
    struct Case {
        const char* type;
        std::string bytes;
        bool kept;
    } cases[] = {
        {"text/plain;charset=utf-8", "Текст пользователя\nвторая строка", true},
        {"text/html", "<b>жирный</b> текст", true},
        {"image/png", png, true},
        {"image/jpeg", "\xff\xd8\xff\xe0" + std::string(1000, '\0'), true},
        {"text/uri-list", "file:///tmp/a%20b.txt\r\n", true},
        {"x-special/gnome-copied-files", "copy\nfile:///tmp/a.txt", true},
        {"application/x-something-else", "x", false},
        {"image/png", std::string((32u << 20) + 1, 'p'), false}, // too large to keep
    };
    TempDir dir;
    const fs::path copied = dir.path / "copied", pasted = dir.path / "pasted";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " of " + std::to_string(c.bytes.size()) + " bytes");
        ASSERT_TRUE(clipboard.set_text("прежний текст"));
        write_file(copied, c.bytes);
        ASSERT_EQ(run("wl-copy -t '" + std::string(c.type) + "' < " + copied.string() + "; echo $?"), "0\n");
        ASSERT_TRUE(pump_until([&] { return !clipboard.holds_ours(); }));

        const ClipboardContents before = clipboard.snapshot(clipboard.now() + 5s);
        // Taking the clipboard ends wl-copy, which would otherwise outlive the test.
        ASSERT_TRUE(clipboard.set_text("продиктованный текст"));
        if (!c.kept) {
            EXPECT_TRUE(before.empty()) << before.size() << " kinds, the first " << before[0].type;
            continue;
        }
        EXPECT_NE(std::ranges::find(before, ClipboardKind{c.type, c.bytes}), before.end());
        ASSERT_TRUE(clipboard.set_contents(before));
        std::string types;
        for (const auto& kind : before) {
            types += kind.type + "\n";
            run("wl-paste -n -t '" + kind.type + "' > " + pasted.string());
            EXPECT_EQ(read_file(pasted), kind.bytes) << kind.type;
        }
        EXPECT_EQ(run("wl-paste -l"), types);
    }
}

// An owner offering many kinds at once: the ones worth keeping, in its order, one image;
// given back, the snapshot of our own selection is the same without asking anyone.
TEST_F(WaylandInputTest, ASnapshotKeepsTheKindsWorthGivingBack) {
    auto& clipboard = *input_.clipboard;
    TempDir dir;
    const ClipboardContents offered = {
        {"text/plain;charset=utf-8", "текст"}, {"TEXT", "текст"},          {"UTF8_STRING", "текст"},
        {"application/x-private", "p"},        {"text/html", "<i>текст</i>"}, {"image/jpeg", "jpeg"},
        {"image/png", std::string("png\0bytes", 9)}, {"text/rtf", "{\\rtf1 текст}"},
    };
    const ClipboardContents kept = {offered[0], offered[2], offered[4], offered[6], offered[7]};
    std::vector<std::string> args{WAYLAND_CLIPBOARD_OWNER, (dir.path / "ready").string()};
    for (std::size_t i = 0; i < offered.size(); ++i) {
        const fs::path file = dir.path / std::to_string(i);
        write_file(file, offered[i].bytes);
        args.push_back(offered[i].type + "=" + file.string());
    }
    Child owner(args);
    ASSERT_TRUE(pump_until([&] { return fs::exists(dir.path / "ready"); }));

    const ClipboardContents before = clipboard.snapshot(clipboard.now() + 5s);
    EXPECT_EQ(before, kept);
    ASSERT_TRUE(clipboard.set_text("продиктованный текст"));
    ASSERT_TRUE(clipboard.set_contents(before));
    EXPECT_EQ(clipboard.snapshot(clipboard.now() + 5s), kept);
    const fs::path pasted = dir.path / "pasted";
    run("wl-paste -n -t image/png > " + pasted.string());
    EXPECT_EQ(read_file(pasted), offered[6].bytes);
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
