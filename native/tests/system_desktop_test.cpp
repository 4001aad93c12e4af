// The global hotkey, paste and the overlay panel with the real shell on a real X server
// (scripts/test-env): keys come through XTest, text lands in another process's text field.
#include <gtest/gtest.h>

#include "gtk_harness.h"
#include "persistence_test_support.h"
#include "x11_test_support.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace dorima;
using namespace dorima::testing;
using shell::Json;

namespace {

using namespace std::chrono_literals;

int presses(shell::App& app) { return page(app, "return window.__presses;").get<int>(); }

// Waits for the count to reach `expected`, then a little longer to see that no more come.
void expect_presses(shell::App& app, int expected) {
    wait_until([&] { return presses(app) >= expected; }, 3s);
    settle(300ms);
    EXPECT_EQ(presses(app), expected);
}

Window window_id(Child& target) {
    wait_until([&] { return target.last("window ").has_value(); }, 10s);
    auto id = target.last("window ");
    return id ? std::stoul(*id, nullptr, 16) : 0;
}

std::optional<std::string> clipboard_text() {
    std::optional<std::string> text;
    bool done = false;
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                               +[](GtkClipboard*, const gchar* t, gpointer data) {
                                   auto* pair = static_cast<std::pair<std::optional<std::string>*, bool*>*>(data);
                                   if (t) *pair->first = t;
                                   *pair->second = true;
                               },
                               new std::pair<std::optional<std::string>*, bool*>(&text, &done));
    wait_until([&] { return done; }, 3s);
    return text;
}

// The overlay's X window, 0 when there is none.
Window overlay_xid() {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        int w = 0, h = 0;
        gtk_window_get_default_size(GTK_WINDOW(l->data), &w, &h);
        if (w == 460 && h == 122) found = GTK_WINDOW(l->data);
    }
    g_list_free(all);
    return found ? GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(found))) : 0;
}

// Every test starts with no settings file of its own (the stored hotkey is then F5).
class Desktop : public ::testing::Test {
protected:
    void SetUp() override { setenv("XDG_DATA_HOME", (dir_.root() / "data").c_str(), 1); }
    TempDir dir_;
};

const char* listen_presses = R"(
    window.__presses = 0;
    window.__releases = 0;
    await window.__dorimaBridge.listen('hotkey-pressed', (e) => { if (e.payload === null) window.__presses++; });
    await window.__dorimaBridge.listen('hotkey-released', (e) => { if (e.payload === null) window.__releases++; });
    return true;)";

int releases(shell::App& app) { return page(app, "return window.__releases;").get<int>(); }

} // namespace

TEST_F(Desktop, HotkeyPressesThroughXTestOnePerPressAndSwitching) {
    XClient other;
    ASSERT_TRUE(other.display());
    int status = run_real_shell(linux_platform(), startup_steps(), [&](shell::App& app) {
        ASSERT_TRUE(wait_for_page(app, "main"));
        ASSERT_EQ(page(app, listen_presses), true);

        sh("xdotool key F5 key F5 key F5");
        expect_presses(app, 3);
        EXPECT_EQ(releases(app), 3);

        // Held down: the server repeats the key all the while; one press counts, and one
        // release when it is let go.
        sh("xdotool keydown F5");
        expect_presses(app, 4);
        settle(1500ms);
        EXPECT_EQ(releases(app), 3) << "auto-repeat sends no release";
        for (int i = 0; i < 5; ++i) sh("xdotool keydown F5"); // repeated presses of a held key
        settle(700ms);
        sh("xdotool keyup F5");
        expect_presses(app, 4);
        EXPECT_TRUE(wait_until([&] { return releases(app) == 4; }, 3s)) << releases(app);

        // Caps Lock and a Russian layout on: still the same key.
        sh("setxkbmap -layout us,ru");
        other.lock_group(1);
        EXPECT_EQ(other.group(), 1u);
        sh("xdotool key Caps_Lock key F5 key Caps_Lock");
        expect_presses(app, 5);
        other.lock_group(0);

        EXPECT_EQ(reply_of(app, "set_hotkey", {{"combo", "Ctrl+Shift+K"}}), (Json{{"value", nullptr}}));
        EXPECT_EQ(reply_of(app, "get_hotkey", Json::object()), (Json{{"value", "Ctrl+Shift+K"}}));
        sh("xdotool key F5");
        expect_presses(app, 5);
        sh("xdotool key ctrl+shift+k");
        expect_presses(app, 6);
        sh("xdotool key Num_Lock key ctrl+shift+k key Num_Lock");
        expect_presses(app, 7);

        // Another client holds Ctrl+Alt+J, only with Num Lock on: the whole registration is
        // refused, the part of it that succeeded is let go, and Ctrl+Shift+K keeps working.
        const unsigned num_lock = Mod2Mask;
        ASSERT_TRUE(other.grab(XK_j, ControlMask | Mod1Mask | num_lock));
        Json refused = reply_of(app, "set_hotkey", {{"combo", "Ctrl+Alt+J"}});
        ASSERT_TRUE(refused.contains("error")) << refused;
        EXPECT_TRUE(refused["error"].get<std::string>().starts_with("register 'Ctrl+Alt+J': ")) << refused;
        EXPECT_NE(refused["error"].get<std::string>().find("already taken"), std::string::npos) << refused;
        EXPECT_TRUE(other.grab(XK_j, ControlMask | Mod1Mask)) << "the partial grab was undone";
        other.ungrab(XK_j, ControlMask | Mod1Mask);
        other.ungrab(XK_j, ControlMask | Mod1Mask | num_lock);
        sh("xdotool key ctrl+shift+k");
        expect_presses(app, 8);
        EXPECT_EQ(reply_of(app, "get_hotkey", Json::object()), (Json{{"value", "Ctrl+Shift+K"}}));
    });
    EXPECT_EQ(status, 0);
    sh("setxkbmap -layout us");
}

TEST_F(Desktop, PasteCyrillicIntoAnotherApplicationAlsoWithARussianLayout) {
    Child target({PASTE_TARGET, "--name=paste-target"}, true);
    Window target_id = window_id(target);
    ASSERT_NE(target_id, 0u);
    XClient other;
    const std::string first = "Привет, мир! Съешь ещё этих мягких французских булок 🎙";
    const std::string second = " — вторая фраза";
    const std::string third = " и третья";
    int status = run_real_shell(linux_platform(), startup_steps(), [&](shell::App& app) {
        ASSERT_TRUE(wait_for_page(app, "main"));
        // The main window took the focus when it opened; the user then went to the other application.
        ASSERT_EQ(sh("xdotool windowfocus --sync " + std::to_string(target_id)), 0);
        EXPECT_EQ(reply_of(app, "check_accessibility", Json::object()), (Json{{"value", true}}));
        EXPECT_EQ(reply_of(app, "request_accessibility", Json::object()), (Json{{"value", true}}));
        EXPECT_EQ(other.focus(), target_id) << "the dictated-into application keeps the focus";

        Json timed = page(app, "const t = performance.now(); await window.__dorimaBridge.invoke('paste', {text: " +
                                   Json(first).dump() + "}); return performance.now() - t;");
        std::fprintf(stderr, "[measure] paste with an immediate read-back: %.1f ms\n", timed.get<double>());
        EXPECT_TRUE(wait_until([&] { return target.last("text ") == first; }, 5s)) << target.last("text ").value_or("");
        EXPECT_EQ(clipboard_text(), first) << "the clipboard holds the text afterwards";

        sh("setxkbmap -layout us,ru");
        other.lock_group(1);
        EXPECT_EQ(other.group(), 1u);
        EXPECT_EQ(reply_of(app, "paste", {{"text", second}})["value"]["keys"], true);
        EXPECT_TRUE(wait_until([&] { return target.last("text ") == first + second; }, 5s))
            << target.last("text ").value_or("");

        // The user still holds Shift from the hotkey: it is let go first, or Ctrl+Shift+V
        // would paste nothing.
        sh("xdotool keydown shift");
        EXPECT_EQ(reply_of(app, "paste", {{"text", third}})["value"]["keys"], true);
        EXPECT_TRUE(wait_until([&] { return target.last("text ") == first + second + third; }, 5s))
            << target.last("text ").value_or("");
        sh("xdotool keyup shift");
        other.lock_group(0);

        // clipboard_set alone presses nothing.
        EXPECT_EQ(reply_of(app, "clipboard_set", {{"text", "только буфер"}}), (Json{{"value", nullptr}}));
        settle(300ms);
        EXPECT_EQ(target.last("text "), first + second + third);
        EXPECT_EQ(clipboard_text(), "только буфер");
    });
    EXPECT_EQ(status, 0);
    sh("setxkbmap -layout us");
}

TEST_F(Desktop, AClipboardThatNeverReadsBackStillPastesAfterTheDeadline) {
    Child target({PASTE_TARGET}, true);
    Window target_id = window_id(target);
    ASSERT_NE(target_id, 0u);
    int status = run_real_shell(linux_platform(), startup_steps(), [&](shell::App& app) {
        ASSERT_TRUE(wait_for_page(app, "main"));
        ASSERT_EQ(sh("xdotool windowfocus --sync " + std::to_string(target_id)), 0);
        ClipboardThief thief("чужой текст");
        // The thief takes the selection back as soon as it loses it; whether it has done so by
        // the first read-back is a race, so look at several pastes.
        double longest = 0;
        for (int attempt = 0; attempt < 8 && longest < 540.0; ++attempt) {
            std::size_t seen = target.lines().size();
            Json timed = page(app, "const t = performance.now(); await window.__dorimaBridge.invoke('paste', "
                                   "{text: 'наш текст'}); return performance.now() - t;");
            double ms = timed.get<double>();
            std::fprintf(stderr, "[measure] paste while another client keeps taking the clipboard: %.1f ms\n", ms);
            longest = std::max(longest, ms);
            // The keys were posted either way: the field received what the clipboard held then.
            EXPECT_TRUE(wait_until([&] { return target.lines().size() > seen; }, 5s));
        }
        EXPECT_GE(longest, 540.0) << "500 ms of read-back, then 40 ms after setting it again";
        EXPECT_LT(longest, 1500.0) << "no read waits past the deadline";
        EXPECT_GE(thief.thefts(), 2);
    });
    EXPECT_EQ(status, 0);
}

namespace {

// Pastes through the bridge as the window does; answers the reply and the core's report of the
// target's read (null when none will come).
Json paste_and_wait(shell::App& app, const std::string& text) {
    return page(app, R"(
        const bridge = window.__dorimaBridge;
        let report;
        const reported = new Promise((resolve) => { report = resolve; });
        await bridge.listen('paste-result', (e) => report(e.payload));
        const began = performance.now();
        const reply = await bridge.invoke('paste', {text: )" + Json(text).dump() + R"(});
        const took = performance.now() - began;
        return {reply, took, result: reply.watching ? await reported : null};)");
}

std::string clipboard_kind(const std::filesystem::path& dir, const std::string& type) {
    return read_clipboard(dir, type, [](auto done) { return wait_until(done, 5s); });
}

// A noisy picture, so its PNG is large enough (about a megabyte) to need the incremental transfer.
std::string write_png(const std::filesystem::path& path) {
    GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 600, 600);
    guchar* pixels = gdk_pixbuf_get_pixels(picture);
    const std::size_t size = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(picture)) * 600;
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < size; ++i) pixels[i] = static_cast<guchar>((seed = seed * 1664525u + 1013904223u) >> 24);
    EXPECT_TRUE(gdk_pixbuf_save(picture, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(picture);
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST_F(Desktop, OnlyTheFocusedApplicationsReadConfirmsAPaste) {
    const struct {
        const char* name;
        std::vector<std::string> target_args;
        bool clipboard_manager;
        bool confirmed;
    } cases[] = {
        {"a field that pastes", {}, false, true},
        {"an application that ignores Ctrl+V", {"--ignore-paste"}, false, false},
        {"the same with a clipboard manager reading every new clipboard", {"--ignore-paste"}, true, false},
        {"a field that pastes, with the clipboard manager", {}, true, true},
    };
    int status = run_real_shell(linux_platform(), startup_steps(), [&](shell::App& app) {
        ASSERT_TRUE(wait_for_page(app, "main"));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<std::string> argv{PASTE_TARGET};
            argv.insert(argv.end(), c.target_args.begin(), c.target_args.end());
            Child target(argv, true);
            Window target_id = window_id(target);
            ASSERT_NE(target_id, 0u);
            std::optional<Child> manager;
            if (c.clipboard_manager) {
                manager.emplace(std::vector<std::string>{CLIPBOARD_MANAGER}, true);
                ASSERT_TRUE(wait_until([&] { return manager->last("ready").has_value(); }, 5s));
            }
            ASSERT_EQ(sh("xdotool windowfocus --sync " + std::to_string(target_id)), 0);
            Json pasted = paste_and_wait(app, "проверка вставки");
            EXPECT_EQ(pasted["reply"]["keys"], true) << pasted;
            EXPECT_EQ(pasted["result"]["confirmed"], c.confirmed) << pasted;
            EXPECT_EQ(target.last("key "), "ctrl+v");
            if (c.confirmed) {
                std::fprintf(stderr, "[measure] paste keys posted → the target's read: %d ms\n",
                             pasted["result"]["ms"].get<int>());
                EXPECT_TRUE(wait_until([&] { return target.last("text ") == "проверка вставки"; }, 3s));
            } else {
                EXPECT_EQ(pasted["result"]["ms"], nullptr);
                EXPECT_FALSE(target.last("text ").has_value());
                EXPECT_EQ(clipboard_text(), "проверка вставки") << "the text waits on the clipboard for Ctrl+V";
            }
            if (manager) {
                // It read at once and again once the keys had gone out: neither read counted.
                wait_until([&] { return manager->lines().size() >= 3; }, 2s);
                EXPECT_GE(manager->lines().size(), 3u);
            }
        }
    });
    EXPECT_EQ(status, 0);
}

TEST_F(Desktop, TheEarlierClipboardComesBackOnlyAfterAConfirmedPaste) {
    Child reads({PASTE_TARGET}, true);
    Child ignores({PASTE_TARGET, "--ignore-paste"}, true);
    const Window reads_id = window_id(reads), ignores_id = window_id(ignores);
    ASSERT_NE(reads_id, 0u);
    ASSERT_NE(ignores_id, 0u);
    const std::string png = write_png(dir_.root() / "picture.png");
    ASSERT_GT(png.size(), 512u * 1024);
    const std::string earlier_text = (dir_.root() / "earlier.txt").string();
    std::ofstream(earlier_text) << "скопировано раньше";
    int status = run_real_shell(linux_platform(), startup_steps(), [&](shell::App& app) {
        ASSERT_TRUE(wait_for_page(app, "main"));

        // Text, read by the target: the earlier text is back once it has read ours.
        ASSERT_EQ(sh("xclip -selection clipboard -i '" + earlier_text + "'"), 0);
        ASSERT_EQ(sh("xdotool windowfocus --sync " + std::to_string(reads_id)), 0);
        Json pasted = paste_and_wait(app, "первая");
        EXPECT_EQ(pasted["result"]["confirmed"], true) << pasted;
        std::fprintf(stderr, "[measure] paste command with a text kept first: %.1f ms\n", pasted["took"].get<double>());
        EXPECT_TRUE(wait_until([&] { return reads.last("text ") == "первая"; }, 3s));
        EXPECT_TRUE(wait_until([&] { return clipboard_text() == "скопировано раньше"; }, 3s)) << clipboard_text().value_or("");

        // A picture large enough for the incremental transfer, both ways.
        ASSERT_EQ(sh("xclip -selection clipboard -t image/png -i '" + (dir_.root() / "picture.png").string() + "'"), 0);
        pasted = paste_and_wait(app, " вторая");
        EXPECT_EQ(pasted["result"]["confirmed"], true) << pasted;
        std::fprintf(stderr, "[measure] paste command with a %zu-byte picture kept first: %.1f ms\n", png.size(),
                     pasted["took"].get<double>());
        EXPECT_TRUE(wait_until([&] { return reads.last("text ") == "первая вторая"; }, 3s));
        EXPECT_TRUE(wait_until([&] { return clipboard_kind(dir_.root(), "image/png") == png; }, 5s))
            << "the same picture, byte for byte";

        // Not read by the target: our text stays for the user's own Ctrl+V.
        ASSERT_EQ(sh("xclip -selection clipboard -i '" + earlier_text + "'"), 0);
        ASSERT_EQ(sh("xdotool windowfocus --sync " + std::to_string(ignores_id)), 0);
        pasted = paste_and_wait(app, "третья");
        EXPECT_EQ(pasted["result"]["confirmed"], false) << pasted;
        settle(300ms);
        EXPECT_EQ(clipboard_text(), "третья");

        // A text delivered to the clipboard on purpose (the queue's late results) stays there.
        EXPECT_EQ(reply_of(app, "clipboard_set", {{"text", "отложенный текст"}}), (Json{{"value", nullptr}}));
        settle(1500ms);
        EXPECT_EQ(clipboard_text(), "отложенный текст");
    });
    EXPECT_EQ(status, 0);
}

// A delivery nobody asked for at that moment may take the clipboard only while it holds our last
// text or nothing: not once another client has copied, nor when a paste gave the user's copy back.
TEST_F(Desktop, TheClipboardIsOursOnlyUntilAnotherClientCopies) {
    Child reads({PASTE_TARGET}, true);
    const Window reads_id = window_id(reads);
    ASSERT_NE(reads_id, 0u);
    const std::string earlier_text = (dir_.root() / "earlier.txt").string();
    std::ofstream(earlier_text) << "скопировано пользователем";
    int status = run_real_shell(linux_platform(), startup_steps(), [&](shell::App& app) {
        ASSERT_TRUE(wait_for_page(app, "main"));
        auto user_copies = [&] {
            ASSERT_EQ(sh("xclip -selection clipboard -i '" + earlier_text + "'"), 0);
            // xclip serves the selection from a process of its own, which may take it a moment later.
            ASSERT_TRUE(wait_until([&] { return clipboard_text() == "скопировано пользователем"; }, 3s));
        };
        auto we_copy = [&] { ASSERT_EQ(reply_of(app, "clipboard_set", {{"text", "наш текст"}}), (Json{{"value", nullptr}})); };
        const struct {
            const char* step;
            std::function<void()> act;
            bool ours;
        } steps[] = {
            {"emptied by another client",
             [] {
                 Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
                 XSetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False), None, CurrentTime);
                 XSync(display, False);
             },
             true},
            {"our text", we_copy, true},
            {"another client copied", user_copies, false},
            {"our text again", we_copy, true},
            {"a read paste gave the user's copy back",
             [&] {
                 user_copies();
                 ASSERT_EQ(sh("xdotool windowfocus --sync " + std::to_string(reads_id)), 0);
                 EXPECT_EQ(paste_and_wait(app, "вставка")["result"]["confirmed"], true);
                 EXPECT_TRUE(wait_until([&] { return clipboard_text() == "скопировано пользователем"; }, 3s));
             },
             false},
        };
        for (const auto& s : steps) {
            s.act();
            EXPECT_EQ(reply_of(app, "clipboard_is_ours"), (Json{{"value", s.ours}})) << s.step;
        }
    });
    EXPECT_EQ(status, 0);
}

TEST_F(Desktop, TerminalsGetTheirOwnPasteKeysAndLineBreaksArriveAsText) {
    const struct {
        const char* wm_class;
        const char* chord;
    } cases[] = {{"kitty", "ctrl+shift+v"}, {"XTerm", "shift+insert"}};
    int status = run_real_shell(linux_platform(), startup_steps(), [&](shell::App& app) {
        ASSERT_TRUE(wait_for_page(app, "main"));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.wm_class);
            Child terminal({PASTE_TARGET, std::string("--class=") + c.wm_class, "--terminal"}, true);
            Window terminal_id = window_id(terminal);
            ASSERT_NE(terminal_id, 0u);
            ASSERT_EQ(sh("xdotool windowfocus --sync " + std::to_string(terminal_id)), 0);
            Json pasted = paste_and_wait(app, "echo один\necho два");
            EXPECT_EQ(pasted["reply"]["chord"], c.chord) << pasted;
            EXPECT_EQ(pasted["result"]["confirmed"], true) << pasted;
            EXPECT_TRUE(wait_until([&] { return terminal.last("text ") == "echo один\\necho два"; }, 3s))
                << terminal.last("text ").value_or("");
            // The line break came inside the pasted text, never as a key that runs the line.
            std::vector<std::string> keys;
            for (const auto& line : terminal.lines())
                if (line.starts_with("key ")) keys.push_back(line.substr(4));
            EXPECT_EQ(keys, std::vector<std::string>{c.chord});
        }
    });
    EXPECT_EQ(status, 0);
}

namespace {

struct OverlayCase {
    const char* name;
    bool window_manager;
    bool compositor;
};

void check_overlay(const OverlayCase& c) {
    SCOPED_TRACE(c.name);
    XClient x;
    x.root_colour(0x3080c0);
    std::optional<Child> wm, compositor;
    if (c.window_manager) {
        wm.emplace(std::vector<std::string>{"openbox", "--sm-disable"});
        ASSERT_TRUE(wait_until([&] { return x.has_owner("WM_S0"); }, 10s));
    }
    if (c.compositor) {
        compositor.emplace(std::vector<std::string>{"xcompmgr", "-n"});
        ASSERT_TRUE(wait_until([&] { return x.has_owner("_NET_WM_CM_S0"); }, 10s));
    }
    Child target({PASTE_TARGET}, true);
    Window target_id = window_id(target);
    ASSERT_NE(target_id, 0u);
    settle(300ms);
    // In the other application's window (GTK may focus a child window of its toplevel).
    auto focus_in_target = [&] { return (x.focus() & ~0x1fffffUL) == (target_id & ~0x1fffffUL); };
    auto focus_target = [&] {
        sh(std::string("xdotool ") + (c.window_manager ? "windowactivate" : "windowfocus") + " --sync " +
           std::to_string(target_id));
    };

    const std::string shots = std::getenv("DORIMA_SCREENSHOT_DIR") ? std::getenv("DORIMA_SCREENSHOT_DIR") : "";
    ::testing::internal::CaptureStderr();
    int status = run_real_shell(linux_platform(), startup_steps(), [&](shell::App& app) {
        ASSERT_TRUE(wait_for_page(app, "main"));
        ASSERT_TRUE(wait_for_page(app, "overlay"));
        Window id = overlay_xid();
        ASSERT_NE(id, 0u);
        // The main window took the focus when it opened; the user then went to the other application.
        focus_target();
        ASSERT_TRUE(focus_in_target());

        // The panel as the overlay page draws it: dark, rounded, filling the window, which has
        // no background of its own.
        show_test_panel(app);
        EXPECT_EQ(reply_of(app, "configure_overlay", Json::object()), (Json{{"value", nullptr}})) << "twice is harmless";
        settle(1000ms);
        EXPECT_TRUE(focus_in_target()) << "showing and configuring the overlay took the focus: 0x" << std::hex << x.focus();

        std::string props = run_text("xprop -id " + std::to_string(id));
        for (const char* expected :
             {"_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_STATE_ABOVE",
              "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER",
              "Client accepts input or input focus: False", "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"})
            EXPECT_NE(props.find(expected), std::string::npos) << expected << "\n" << props;
        // On every workspace: the state without a window manager, the desktop "all" with one.
        EXPECT_TRUE(props.find("_NET_WM_STATE_STICKY") != std::string::npos ||
                    props.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295") != std::string::npos)
            << props;
        EXPECT_EQ(x.position(id), std::pair(730, 16)) << "top centre of the 1920-pixel screen";

        // What the user sees: the panel's colour inside, the screen behind at the corners.
        auto shot = x.pixels(730, 16, 460, 122);
        ASSERT_EQ(shot.size(), 460u * 122u);
        auto at = [&](int col, int row) { return shot[row * 460 + col]; };
        // Behind the window: the root colour, or the compositor's own backdrop.
        const unsigned long behind = x.pixels(700, 20, 1, 1).at(0);
        EXPECT_EQ(at(230, 61), 0x14151au) << "panel";
        EXPECT_EQ(at(20, 61), 0x14151au) << "panel's left edge";
        for (auto [col, row] : {std::pair{0, 0}, {459, 0}, {0, 121}, {459, 121}, {2, 2}})
            EXPECT_EQ(at(col, row), behind) << "corner " << col << "," << row << " shows the screen behind";
        if (!shots.empty()) {
            std::ofstream out(shots + "/overlay-" + c.name + ".ppm", std::ios::binary);
            out << "P6\n460 122\n255\n";
            for (unsigned long p : shot) out.put(char(p >> 16)).put(char(p >> 8)).put(char(p));
        }
    });
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0) << err;
    EXPECT_NE(err.find(std::string("[overlay] applied: window=0x")), std::string::npos) << err;
    std::size_t line = err.rfind("[overlay] applied: window=0x");
    ASSERT_NE(line, std::string::npos) << err;
    std::string applied = err.substr(line, err.find('\n', line) - line);
    for (std::string part : {"type=NOTIFICATION", "ABOVE", "SKIP_TASKBAR", "SKIP_PAGER", "input=false",
                             "user_time=0", "decorated=false"}) {
        EXPECT_NE(applied.find(part), std::string::npos) << part << " in " << applied;
    }
    // A window manager answers the request for every workspace in its own time (xprop above).
    if (!c.window_manager) {
        EXPECT_NE(applied.find("STICKY"), std::string::npos) << applied;
    }
    EXPECT_NE(applied.find(std::string("transparency=") + (c.compositor ? "compositor" : "shape")), std::string::npos)
        << applied;
    EXPECT_NE(err.find("[overlay] window created: overlay\n"), std::string::npos) << err;
    x.root_colour(0);
}

} // namespace

TEST_F(Desktop, OverlayNeverTakesTheFocusAndOnlyItsRoundedPanelIsSeen) {
    for (const OverlayCase& c : {OverlayCase{"bare", false, false}, OverlayCase{"openbox", true, false},
                                 OverlayCase{"xcompmgr", false, true}, OverlayCase{"openbox-xcompmgr", true, true}})
        check_overlay(c);
}

namespace {

struct ClickCase {
    const char* name;
    bool compositor;
};

// A click at the overlay's spot, on a window of the test's own lying right under it.
void check_overlay_clicks(const ClickCase& c) {
    SCOPED_TRACE(c.name);
    XClient x;
    std::optional<Child> compositor;
    if (c.compositor) {
        compositor.emplace(std::vector<std::string>{"xcompmgr", "-n"});
        ASSERT_TRUE(wait_until([&] { return x.has_owner("_NET_WM_CM_S0"); }, 10s));
    }
    // GDK, once open in this process, learns of a compositor coming or going from an event.
    ASSERT_TRUE(wait_until([&] {
        GdkScreen* screen = gdk_screen_get_default();
        return !screen || bool(gdk_screen_is_composited(screen)) == c.compositor;
    }, 10s));
    ClickTarget beneath(700, 0, 520, 200); // the overlay is 460×122 at 730,16
    ASSERT_NE(beneath.window(), 0u);
    const std::string click = "xdotool mousemove 960 77 click 1";
    ::testing::internal::CaptureStderr();
    int status = run_real_shell(linux_platform(), startup_steps(), [&](shell::App& app) {
        ASSERT_TRUE(wait_for_page(app, "main"));
        ASSERT_TRUE(wait_for_page(app, "overlay"));
        Window id = overlay_xid();
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(x.viewable(id)) << "the overlay is mapped from start-up, its content hidden";
        ASSERT_EQ(x.position(id), std::pair(730, 16));
        beneath.lie_under(id);
        const char* count_clicks = "window.__clicks = 0; addEventListener('mousedown', () => window.__clicks++); return true;";
        ASSERT_EQ(page(app, count_clicks, "overlay"), true);
        auto overlay_clicks = [&] { return page(app, "return window.__clicks;", "overlay").get<int>(); };

        // Right after start-up, before any dictation.
        sh(click);
        EXPECT_TRUE(wait_until([&] { return beneath.presses() == 1; }, 5s)) << "the hidden overlay took the click";
        EXPECT_EQ(overlay_clicks(), 0);

        // Shown as a dictation shows it: the click is its page's.
        app.show_window("overlay");
        EXPECT_EQ(reply_of(app, "configure_overlay", Json::object()), (Json{{"value", nullptr}}));
        sh(click);
        EXPECT_TRUE(wait_until([&] { return overlay_clicks() == 1; }, 5s)) << "the shown overlay's page got no click";
        EXPECT_EQ(beneath.presses(), 1) << "the click went through the shown overlay";
    });
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0) << err;
    // The row took the path it is named after.
    const std::string path = std::string("transparency=") + (c.compositor ? "compositor" : "shape");
    EXPECT_NE(err.find(path), std::string::npos) << err;
}

} // namespace

TEST_F(Desktop, AHiddenOverlayLetsClicksThroughAndAShownOneTakesThem) {
    for (const ClickCase& c : {ClickCase{"bare", false}, ClickCase{"xcompmgr", true}}) check_overlay_clicks(c);
}

// A Wayland session with no route for the keys (no compositor of ours to reach, a portal with
// nothing behind it): XTest would reach only XWayland windows, so no synthetic input is
// claimed, and the text waits on the clipboard.
TEST_F(Desktop, InAWaylandSessionWithoutARouteTheTextStaysOnTheClipboard) {
    Child target({PASTE_TARGET}, true);
    Window target_id = window_id(target);
    ASSERT_NE(target_id, 0u);
    const char* before = std::getenv("XDG_SESSION_TYPE");
    const std::string previous = before ? before : "";
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    ::testing::internal::CaptureStderr();
    Platform platform = linux_platform();
    if (before)
        setenv("XDG_SESSION_TYPE", previous.c_str(), 1);
    else
        unsetenv("XDG_SESSION_TYPE");
    const std::string text = "остаётся в буфере";
    int status = run_real_shell(std::move(platform), startup_steps(), [&](shell::App& app) {
        ASSERT_TRUE(wait_for_page(app, "main"));
        ASSERT_EQ(sh("xdotool windowfocus --sync " + std::to_string(target_id)), 0);
        EXPECT_EQ(reply_of(app, "check_accessibility", Json::object()), (Json{{"value", false}}));
        EXPECT_EQ(reply_of(app, "request_accessibility", Json::object()), (Json{{"value", false}}));
        EXPECT_EQ(reply_of(app, "paste", {{"text", text}})["value"]["keys"], false);
        EXPECT_EQ(clipboard_text(), text);
        settle(300ms);
        EXPECT_EQ(target.last("text "), std::nullopt) << "paste keys were posted";
    });
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0) << err;
    for (const char* line : {"paste keys through nothing (texts stay on the clipboard)",
                             "[perms] accessibility trusted: false\n",
                             "[inject] synthetic input unavailable; the text stays on the clipboard\n"})
        EXPECT_NE(err.find(line), std::string::npos) << line << err;
}

// Last: the shell of a failed start-up leaves its pages loading with nothing behind them, so
// nothing else runs after it in this process (CTest runs each test in a process of its own).
TEST_F(Desktop, StartUpFailsWhenAnotherClientHoldsTheHotkey) {
    XClient other;
    ASSERT_TRUE(other.grab(XK_F5, 0));
    ::testing::internal::CaptureStderr();
    int status = run_real_shell(linux_platform(), startup_steps(), [](shell::App&) { ADD_FAILURE() << "started"; });
    std::string err = ::testing::internal::GetCapturedStderr();
    other.ungrab(XK_F5, 0);
    EXPECT_NE(status, 0);
    EXPECT_NE(err.find("global-hotkey: F5 is already taken by another application"), std::string::npos) << err;
}
