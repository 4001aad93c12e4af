// The global hotkey, paste and clipboard, accessibility trust and the overlay window, on the
// headless shell with a fake clipboard and keyboard.
#include "commands/commands.h"
#include "commands/desktop_commands.h"
#include "fake_input.h"
#include "desktop/hotkey.h"
#include "desktop/inject.h"
#include "desktop/inject_linux.h"
#include "desktop/perms.h"
#include "persistence_test_support.h"
#include "records/settings.h"

#include <shell/headless.h>

#include <gtest/gtest.h>

#include <map>

using namespace dorima;
using namespace dorima::testing;
using shell::Json;

namespace {

// The parse result is dereferenced unchecked, so pass only text that parses. A combination that is
// meant to be refused has to stay a plain string in its test.
shell::Shortcut combo(const char* text) { return *shell::parse_shortcut(text); }

// One isolated application per test or case: a temporary data directory, the fakes, the core and
// the headless shell, wired as commands expect them. Member order matters. The fakes take the log,
// and the router made for the app refers to the core, so each must be built before its user and
// destroyed after it.
struct Desk {
    TempDir dir;
    // Clipboard and keyboard write to this same log, which is why a test can compare the order of
    // calls across both, such as the read-back coming before the key press.
    InputLog log;
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>(log);
    std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>(log);
    Core core;
    shell::HeadlessApp app;

    // The fakes go into the core before any command can run. The main window has to exist because
    // call() invokes commands in its name and presses() counts the events sent to it.
    Desk() : app(make_setup()) {
        core.platform.clipboard = clipboard;
        core.platform.keys = keys;
        app.set_data_dir(dir.data());
        shell::WindowConfig main;
        main.label = "main";
        EXPECT_TRUE(app.create_window(main));
        app.page_ready("main");
    }
    // Runs while app is still being initialised, so it may use only members declared above app.
    // The router captures this and builds a fresh context for each command from the app it is
    // handed and the one shared core.
    shell::Setup make_setup() {
        shell::Setup setup;
        setup.router = [this](shell::App& a, const shell::Caller&, const std::string& name, const Json& args) {
            CommandContext ctx{a, core};
            return route_command(command_table(), ctx, name, args);
        };
        setup.on_shortcut = handle_hotkey_event;
        return setup;
    }
    // A failed ASSERT in a helper returns from the helper only. The test is marked as failed but
    // carries on with whatever is on disk.
    void store(const settings::Settings& s) { ASSERT_TRUE(settings::save(dir.data(), s)); }
    // Writes a complete settings file with defaults for everything but the hotkey, so it replaces
    // what an earlier store() saved. The text is not parsed here, which lets a test put an
    // unusable combination on disk.
    void store_hotkey(const std::string& text) {
        settings::Settings s;
        s.hotkey = text;
        store(s);
    }
    // Reads the core's own record under its lock and returns a copy. Tests compare it with
    // app.shortcuts(), because the core and the shell each keep their view and the two must agree.
    std::optional<shell::Shortcut> registered() {
        std::lock_guard lock(core.state.hotkey_lock);
        return core.state.registered_hotkey;
    }
    // Counts the presses that reached the main window since the Desk was made. The event list is
    // not cleared, so the result is cumulative: press, release, press gives 1, 1, 2. Pumping first
    // delivers what is still queued.
    int presses() {
        app.pump();
        int n = 0;
        for (const auto& e : app.events())
            if (e.event == "hotkey-pressed" && e.window == "main") {
                EXPECT_TRUE(e.payload.is_null());
                ++n;
            }
        return n;
    }
    // Sends the command through the shell and the router, so argument parsing and error texts are
    // tested along with the command itself. Commands without arguments get an empty object.
    shell::CommandResult call(const std::string& cmd, const Json& args = Json::object()) {
        return app.invoke("main", cmd, args);
    }
};

} // namespace

// Two answers are kept apart here: what is registered and what is stored. Text that cannot serve
// as a hotkey makes F5 the registered key, while the stored text stays as it was.
TEST(Hotkey, StartUpRegistersTheStoredCombinationOrF5AndNeverRewritesTheFile) {
    struct Case {
        std::optional<std::string> stored; // nullopt: no settings file
        const char* registered;
    };
    const Case cases[] = {
        {std::nullopt, "F5"},
        {"Ctrl+A+B", "F5"},
        {"", "F5"},
        {"Hyper+Q", "F5"},
        {"K+Shift", "F5"},
        {"cmd+shift+space", "Cmd+Shift+Space"},
        {" Ctrl + F7 ", "Ctrl+F7"},
        {"A", "F5"}, // a key that types text, stored by an earlier version
        {"shift+k", "F5"},
        {"Pause", "Pause"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.value_or("(no file)"));
        Desk desk;
        if (c.stored) desk.store_hotkey(*c.stored);
        auto path = desk.dir.data() / "settings.json";
        // The raw text is kept rather than the parsed settings, so that even a harmless rewrite
        // with other spacing or field order would show.
        std::string before = c.stored ? file_text(path) : "";
        ASSERT_TRUE(register_startup_hotkey(desk.app, desk.core));
        EXPECT_EQ(desk.app.shortcuts(), std::vector{combo(c.registered)});
        EXPECT_EQ(desk.registered(), combo(c.registered));
        // The command reports the stored text, not the registration. With "Ctrl+A+B" on disk F5 is
        // registered, yet the answer is "Ctrl+A+B"; without a file it is "F5".
        EXPECT_EQ(*desk.call("get_hotkey"), Json(c.stored.value_or("F5")));
        // Falling back must not create a settings file where there was none.
        EXPECT_EQ(std::filesystem::exists(path), c.stored.has_value());
        if (c.stored) {
            EXPECT_EQ(file_text(path), before);
        }
    }
}

// F5 replaces only text that is unusable. A valid combination held by another application is an
// error the caller gets to see, and nothing is registered in its place.
TEST(Hotkey, StartUpFailsWhenTheStoredCombinationIsTakenWithoutFallingBack) {
    for (const char* stored : {"F5", "Ctrl+K"}) {
        SCOPED_TRACE(stored);
        Desk desk;
        desk.store_hotkey(stored);
        // Must come before the start-up registration, since the conflict is found at the moment of
        // registering.
        desk.app.hold_elsewhere(combo(stored));
        auto started = register_startup_hotkey(desk.app, desk.core);
        ASSERT_FALSE(started);
        EXPECT_NE(started.error().find("already taken"), std::string::npos) << started.error();
        EXPECT_TRUE(desk.app.shortcuts().empty()) << "no fall-back to F5";
        EXPECT_FALSE(desk.registered());
    }
}

// Follows the events from key to window: a press and a release have their own event names, and
// each goes to both windows. Escape is registered only between take_cancel_key and
// give_back_cancel_key.
TEST(Hotkey, EachPressAndReleaseBroadcastsOnceAndEscapeIsTakenOnlyWhileATakeRuns) {
    Desk desk;
    shell::WindowConfig overlay;
    overlay.label = "overlay";
    ASSERT_TRUE(desk.app.create_window(overlay));
    desk.app.page_ready("overlay");
    ASSERT_TRUE(register_startup_hotkey(desk.app, desk.core));
    // key_event answers whether the application took the key. False means the combination is not
    // registered and the key belongs to others.
    EXPECT_TRUE(desk.app.key_event(combo("F5"), shell::ShortcutState::Pressed));
    EXPECT_EQ(desk.presses(), 1);
    EXPECT_TRUE(desk.app.key_event(combo("F5"), shell::ShortcutState::Released));
    // Still 1, because the release is sent as hotkey-released and must not count as another press.
    EXPECT_EQ(desk.presses(), 1);
    EXPECT_TRUE(desk.app.key_event(combo("F5"), shell::ShortcutState::Pressed));
    EXPECT_EQ(desk.presses(), 2);
    std::map<std::string, int> to_overlay;
    for (const auto& e : desk.app.events())
        if (e.window == "overlay") ++to_overlay[e.event];
    // The whole map is compared, so an unexpected event for the overlay would fail too. There is
    // one release for two presses because the second press is not let go.
    EXPECT_EQ(to_overlay, (std::map<std::string, int>{{"hotkey-pressed", 2}, {"hotkey-released", 1}}))
        << "broadcast to every window";

    // Escape belongs to the other applications until a take starts, and again once it stops.
    EXPECT_FALSE(desk.app.key_event(cancel_key, shell::ShortcutState::Pressed));
    take_cancel_key(desk.app, desk.core);
    // The comparison includes the order: the cancel key is added after the hotkey, which stays
    // registered during the take.
    EXPECT_EQ(desk.app.shortcuts(), (std::vector<shell::Shortcut>{combo("F5"), cancel_key}));
    EXPECT_TRUE(desk.app.key_event(cancel_key, shell::ShortcutState::Pressed));
    EXPECT_TRUE(desk.app.key_event(cancel_key, shell::ShortcutState::Released));
    give_back_cancel_key(desk.app, desk.core);
    // The second call is deliberate: giving the key back when it is no longer held must do
    // nothing, and above all must not remove F5.
    give_back_cancel_key(desk.app, desk.core);
    EXPECT_EQ(desk.app.shortcuts(), (std::vector<shell::Shortcut>{combo("F5")}));
    // Both counts cover the whole life of this Desk, so presses_after is 2 from the F5 presses
    // above and would be 3 if Escape were mistaken for the hotkey.
    int cancels = 0, presses_after = 0;
    desk.app.pump();
    for (const auto& e : desk.app.events())
        if (e.window == "main") cancels += e.event == "hotkey-cancel", presses_after += e.event == "hotkey-pressed";
    EXPECT_EQ(cancels, 1) << "one per press of Escape, none for its release";
    EXPECT_EQ(presses_after, 2) << "Escape is not the dictation hotkey";

    // A hotkey that is Escape itself is never taken twice.
    Desk escape;
    escape.store_hotkey("Escape");
    ASSERT_TRUE(register_startup_hotkey(escape.app, escape.core));
    take_cancel_key(escape.app, escape.core);
    EXPECT_EQ(escape.app.shortcuts(), (std::vector<shell::Shortcut>{cancel_key}));
}

// The registration works on the parsed combination and the file on the text. "cmd+shift+space"
// registers as Cmd+Shift+Space but is stored, logged and returned in lower case.
TEST(Hotkey, SetHotkeySwitchesTheRegistrationAndStoresTheTextAsSent) {
    for (const char* text : {"Cmd+Shift+Space", "cmd+shift+space"}) {
        SCOPED_TRACE(text);
        Desk desk;
        ASSERT_TRUE(register_startup_hotkey(desk.app, desk.core));
        ::testing::internal::CaptureStderr();
        auto done = desk.call("set_hotkey", {{"combo", text}});
        std::string err = ::testing::internal::GetCapturedStderr();
        // The streamed message is evaluated only when the assertion fails, so error() is not read
        // from a successful result.
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(*done, Json(nullptr));
        EXPECT_EQ(err, std::string("[settings] hotkey set to ") + text + "\n");
        EXPECT_EQ(desk.app.shortcuts(), std::vector{combo("Cmd+Shift+Space")});
        EXPECT_EQ(desk.registered(), combo("Cmd+Shift+Space"));
        EXPECT_EQ(settings::load(desk.dir.data()).hotkey, text);
        EXPECT_EQ(*desk.call("get_hotkey"), Json(text));
        // Switching has to release the old key as well as take the new one; otherwise both would
        // start a dictation.
        EXPECT_FALSE(desk.app.key_event(combo("F5"), shell::ShortcutState::Pressed)) << "F5 no longer fires";
        EXPECT_TRUE(desk.app.key_event(combo("Cmd+Shift+Space"), shell::ShortcutState::Pressed));
        EXPECT_EQ(desk.presses(), 1);
    }
    Desk desk;
    ASSERT_TRUE(register_startup_hotkey(desk.app, desk.core));
    // "f5" and "F5" are the same combination. Choosing the one already held must succeed rather
    // than collide with the application's own registration.
    EXPECT_TRUE(desk.call("set_hotkey", {{"combo", "f5"}})) << "the combination already registered";
    EXPECT_EQ(desk.app.shortcuts(), std::vector{combo("F5")});
}

// Covers both places where a change can fail. Text that does not parse is reported as "invalid
// shortcut", and a combination the shell will not register as "register". After either one the
// previous hotkey still fires.
TEST(Hotkey, RefusedCombinationsLeaveThePreviousOneWorkingAndTheFileAlone) {
    struct Case {
        const char* combo;
        const char* error;
    };
    const Case cases[] = {
        {"", "invalid shortcut '': empty combination ''"},
        {"K+Shift", "invalid shortcut 'K+Shift': 'Shift' follows the key 'K' in 'K+Shift'; the key must come last"},
        {"Ctrl+Alt+J", "register 'Ctrl+Alt+J': Ctrl+Alt+J is already taken by another application"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.combo);
        Desk desk;
        // The previous hotkey is deliberately not F5, so that restoring it can be told apart from
        // falling back to the default.
        desk.store_hotkey("Ctrl+F7");
        std::string before = file_text(desk.dir.data() / "settings.json");
        ASSERT_TRUE(register_startup_hotkey(desk.app, desk.core));
        // Set after start-up and for each case, though only the last one asks for this
        // combination. The first two are refused before it could matter.
        desk.app.hold_elsewhere(combo("Ctrl+Alt+J"));
        auto done = desk.call("set_hotkey", {{"combo", c.combo}});
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.error);
        EXPECT_EQ(desk.app.shortcuts(), std::vector{combo("Ctrl+F7")});
        EXPECT_EQ(desk.registered(), combo("Ctrl+F7"));
        EXPECT_EQ(file_text(desk.dir.data() / "settings.json"), before);
        // The lists above could look right while the key is dead, so the old hotkey is pressed
        // once to show that its event still arrives.
        EXPECT_TRUE(desk.app.key_event(combo("Ctrl+F7"), shell::ShortcutState::Pressed));
        EXPECT_EQ(desk.presses(), 1);
    }
}

// A global hotkey is taken from all programs, so a key needed for typing is refused when it stands
// alone or with Shift only. Shift+Ctrl+7 passes because Ctrl is there, and F7, Pause, Insert and
// ScrollLock pass without a modifier.
TEST(Hotkey, KeysThatTypeOrEditTextNeedCtrlAltOrSuper) {
    // The shared refusal for letters, digits, signs and number pad keys. Space and keys such as
    // Tab have texts of their own, which name the key.
    const std::string typing = "Одна буквенная клавиша будет перехвачена во всех программах — добавьте Ctrl, Alt или Super";
    struct Case {
        const char* combo;
        // Only the part after the prefix; the "invalid shortcut" opening with the text as sent is
        // added when the error is compared.
        std::string refusal; // empty: taken
    };
    const Case cases[] = {
        {"A", typing},
        {"shift+a", typing},
        {"7", typing},
        {"Shift+/", typing},
        {"Numpad7", typing},
        {"NumpadAdd", typing},
        {"Space", "Пробел будет перехвачен во всех программах — добавьте Ctrl, Alt или Super"},
        {"Shift+Tab", "Клавиша Tab нужна для набора текста во всех программах — добавьте Ctrl, Alt или Super"},
        {"ArrowUp", "Клавиша Up нужна для набора текста во всех программах — добавьте Ctrl, Alt или Super"},
        {"Ctrl+A", ""},
        {"Alt+Space", ""},
        {"Super+Enter", ""},
        {"Shift+Ctrl+7", ""},
        {"F7", ""},
        {"Shift+F7", ""},
        {"Pause", ""},
        {"Insert", ""},
        {"ScrollLock", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.combo);
        Desk desk;
        desk.store_hotkey("Ctrl+F7");
        ASSERT_TRUE(register_startup_hotkey(desk.app, desk.core));
        auto done = desk.call("set_hotkey", {{"combo", c.combo}});
        if (c.refusal.empty()) {
            EXPECT_TRUE(done) << done.error();
            // The registered value is compared in parsed form, so the spelling and the order of
            // the modifiers, as in "Shift+Ctrl+7", do not matter.
            EXPECT_EQ(desk.registered(), combo(c.combo));
            continue;
        }
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), std::string("invalid shortcut '") + c.combo + "': " + c.refusal);
        EXPECT_EQ(desk.registered(), combo("Ctrl+F7"));
        EXPECT_EQ(settings::load(desk.dir.data()).hotkey, "Ctrl+F7");
    }
}

// The switch lets the old combination go before it knows that the new one is free, and tries to
// take the old one back on failure. Here both steps fail, so the state must say that there is no
// hotkey instead of naming one that does not work.
TEST(Hotkey, WhenNeitherTheNewNorThePreviousCombinationCanBeRegisteredNoneIs) {
    Desk desk;
    ASSERT_TRUE(register_startup_hotkey(desk.app, desk.core));
    desk.app.hold_elsewhere(combo("F5")); // taken by someone else the moment we let it go
    desk.app.hold_elsewhere(combo("F6"));
    auto done = desk.call("set_hotkey", {{"combo", "F6"}});
    ASSERT_FALSE(done);
    // The error names F6, the combination the user asked for, not the failed return to F5.
    EXPECT_EQ(done.error(), "register 'F6': F6 is already taken by another application");
    EXPECT_TRUE(desk.app.shortcuts().empty());
    // The core's record must be empty as well; a leftover F5 would claim a key that the shell no
    // longer holds.
    EXPECT_FALSE(desk.registered());
}

// Registration comes before saving. When saving fails the command reports an error, yet the new
// key stays in use and is not rolled back.
TEST(Hotkey, ASaveFailureKeepsTheNewCombinationForThisRunOnly) {
    Desk desk;
    ASSERT_TRUE(register_startup_hotkey(desk.app, desk.core));
    // The data directory's place is taken by a file: nothing can be written there.
    put_file(desk.dir.root() / "blocked", "x");
    // The path runs through a regular file, so the directory cannot be made. The change comes
    // after start-up, which could still use the proper directory.
    desk.app.set_data_dir(desk.dir.root() / "blocked" / "app.dorima");
    settings::Settings expected;
    expected.hotkey = "F6";
    // The same save is done directly to learn its error text, which can depend on the system. The
    // command must return that text unchanged.
    auto save_error = settings::save(desk.dir.root() / "blocked" / "app.dorima", expected);
    ASSERT_FALSE(save_error);
    auto done = desk.call("set_hotkey", {{"combo", "F6"}});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), save_error.error());
    EXPECT_EQ(desk.app.shortcuts(), std::vector{combo("F6")});
    EXPECT_EQ(desk.registered(), combo("F6"));
}

// The shortest path of a paste: set the text, read it back, and send the keys once the text
// matches. The first read already matches, so no time passes on the fake clock.
TEST(Paste, AClipboardThatReadsBackAtOncePastesWithoutAnyPause) {
    Desk desk;
    auto done = desk.call("paste", {{"text", "Привет, мир"}});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->at("keys"), true) << "the keys went out";
    EXPECT_EQ(done->at("watching"), true);
    EXPECT_EQ(done->at("chord"), "ctrl+v");
    // The read stands between set and the keys for a reason: pressing the chord before the
    // clipboard holds the text would paste the old contents.
    EXPECT_EQ(desk.log.calls, (std::vector<std::string>{"open", "set Привет, мир", "read", "source", "down", "up"}));
    EXPECT_EQ(desk.log.elapsed_ms(), 0);
}

TEST(Paste, ReadsBackEveryEightMillisecondsUntilTheTextIsThere) {
    Desk desk;
    // Three reads come back different and the fourth matches. There is a pause of 8 ms after each
    // mismatch, so the keys go out at 3 × 8 = 24 ms.
    desk.clipboard->reads_until_equal = 3;
    // Calls the function below the command, without settings or arguments, so that only the timing
    // is tested.
    ASSERT_TRUE(paste_text(desk.clipboard.get(), desk.keys.get(), "ёж"));
    EXPECT_EQ(desk.log.calls, (std::vector<std::string>{"open", "set ёж", "read", "pause 8", "read", "pause 8", "read",
                                                        "pause 8", "read", "source", "down", "up"}));
    EXPECT_EQ(desk.log.keys_at, std::chrono::milliseconds(24));
}

// A read-back that does not succeed must not lose the paste: the text is set a second time, given
// a fixed 40 ms, and the keys are sent without another read.
TEST(Paste, AClipboardThatNeverReadsBackIsSetAgainAtTheDeadlineAndPastedFortyMillisecondsLater) {
    Desk desk;
    desk.clipboard->reads_until_equal = std::nullopt;
    ASSERT_TRUE(paste_text(desk.clipboard.get(), desk.keys.get(), "текст"));
    const auto& calls = desk.log.calls;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "set текст"), 2);
    // Reads at 0, 8, and so on up to 496 ms are 496 / 8 + 1 = 63. The pause after the last one
    // brings the clock to 504 ms, where the loop gives up.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "read"), 63) << "t = 0, 8, …, 496";
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "pause 8"), 63);
    // The last five calls are enough to prove the order after the loop, without spelling out the
    // 63 pairs of read and pause before it.
    std::vector<std::string> tail(calls.end() - 5, calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"set текст", "pause 40", "source", "down", "up"}));
    EXPECT_EQ(desk.log.keys_at, std::chrono::milliseconds(504 + 40));
}

// Breaks one stage at a time and checks that the sequence stops there. The list of calls matters
// as much as the error, since a key pressed after a failed clipboard call would paste something
// else.
TEST(Paste, FailuresReportTheirTextAndPostOnlyWhatCameBefore) {
    struct Case {
        const char* name;
        std::function<void(Desk&)> fault;
        const char* error;
        // Opening, setting and creating the source are logged even when they fail, but a failed
        // key event is not: the "down" case ends at "source" and the "up" case at "down".
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"open", [](Desk& d) { d.clipboard->open_error = "cannot open the X display"; },
         "clipboard init: cannot open the X display", {"open"}},
        {"set", [](Desk& d) { d.clipboard->set_error = "another application kept the CLIPBOARD selection"; },
         "clipboard set: another application kept the CLIPBOARD selection", {"open", "set а"}},
        {"source", [](Desk& d) { d.keys->source_error = "cannot create a keyboard event source: no XTEST"; },
         "cannot create a keyboard event source: no XTEST", {"open", "set а", "read", "source"}},
        {"down", [](Desk& d) { d.keys->down_fails = true; }, "keyboard down event failed",
         {"open", "set а", "read", "source"}},
        {"up", [](Desk& d) { d.keys->up_fails = true; }, "keyboard up event failed",
         {"open", "set а", "read", "source", "down"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desk desk;
        c.fault(desk);
        auto done = desk.call("paste", {{"text", "а"}});
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.error);
        EXPECT_EQ(desk.log.calls, c.calls);
    }
    Desk bare;
    // The platform may have no clipboard at all. That must end as an ordinary error of the
    // command, not as a null pointer in use.
    bare.core.platform.clipboard.reset();
    EXPECT_EQ(bare.call("paste", {{"text", "а"}}).error(), "clipboard init: no clipboard in this build");
    // The clipboard is still missing here, yet the argument error is the one reported, so
    // arguments are checked before the platform is touched.
    EXPECT_EQ(bare.call("paste", {{"text", 5}}).error(),
              "invalid args `text` for command `paste`: expected a text");
}

// Without permission to send keys the command still succeeds, because the text is ready for a
// paste by hand. The caller must look at "keys" to tell the two outcomes apart.
TEST(Paste, WithoutTrustTheTextStaysOnTheClipboardAndThePasteSucceeds) {
    Desk desk;
    desk.keys->trusted = false;
    auto done = desk.call("paste", {{"text", "ручная вставка"}});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->at("keys"), false) << "no keys went out: not a paste";
    EXPECT_EQ(done->at("watching"), false);
    // No chord was sent, so there is no read by a target to wait for, and the clipboard must not
    // be left watched.
    EXPECT_FALSE(desk.clipboard->watch);
    // The read-back is still done, but not even the event source is created.
    EXPECT_EQ(desk.log.calls, (std::vector<std::string>{"open", "set ручная вставка", "read"}));
}

// Two texts go to the same target with a full stop reported before the caret, conditions in which
// a space might be put ahead of the second. When no keys go out, the text must be stored exactly
// as given.
TEST(Paste, ATextLeftOnTheClipboardNeverGetsASpaceAhead) {
    Desk desk;
    desk.keys->trusted = false;
    int caret_reads = 0;
    // The comma operator counts the call and then returns the full stop, so the count shows
    // whether the question was asked at all.
    desk.core.platform.text_before_caret = [&]() -> std::optional<std::string> { return ++caret_reads, "."; };
    desk.core.platform.focused_target = [] { return std::optional<std::string>("x11:0x400001:77"); };
    for (const char* text : {"первая.", "вторая"}) {
        auto done = desk.call("paste", {{"text", text}});
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(done->at("space"), false);
        // An untrusted paste ends with "set" and then "read", so the entry before the last is the
        // text that was set, whichever round this is.
        EXPECT_EQ(desk.log.calls.at(desk.log.calls.size() - 2), std::string("set ") + text);
    }
    EXPECT_EQ(caret_reads, 0) << "no time spent asking where keys will not go";
}

// This command shares the clipboard steps with paste but stops after setting: no read-back, no key
// source and no key events.
TEST(Paste, ClipboardSetOnlySetsTheText) {
    Desk desk;
    ASSERT_TRUE(desk.call("clipboard_set", {{"text", "только в буфер"}}));
    EXPECT_EQ(desk.log.calls, (std::vector<std::string>{"open", "set только в буфер"}));
    // The fault is set after the first call has succeeded, so the same Desk shows that the command
    // passes the clipboard's error on with its prefix.
    desk.clipboard->set_error = "refused";
    EXPECT_EQ(desk.call("clipboard_set", {{"text", "x"}}).error(), "clipboard set: refused");
}

// A paste ends in two stages. The command returns as soon as the keys are out, and the
// paste-result event follows when the watch answers. Giving the earlier contents back sooner could
// make a slow target paste the old text.
TEST(Paste, TheTargetsReadConfirmsThePasteAndOnlyThenIsTheEarlierClipboardGivenBack) {
    // The length is given because the image bytes contain a zero, at which a plain literal would
    // be cut: 0x89, P, N, G, 0 and 1 make 6 bytes. Having two formats shows that the restore
    // covers more than text.
    const ClipboardContents earlier{{"UTF8_STRING", "скопировано раньше"}, {"image/png", std::string("\x89PNG\0\1", 6)}};
    struct Case {
        const char* name;
        bool restore_setting;
        TargetRead read;
        bool still_ours; // nobody took the clipboard between our paste and the read
        // True only when three things hold: the setting is on, the target has read the text, and
        // the clipboard is still ours. Each of the other cases breaks exactly one of them.
        bool given_back;
    };
    const Case cases[] = {
        {"read by the target", true, std::chrono::milliseconds(4), true, true},
        {"no read in time: the text stays for Ctrl+V", true, std::nullopt, true, false},
        {"the user copied something meanwhile", true, std::chrono::milliseconds(4), false, false},
        {"giving back switched off", false, std::chrono::milliseconds(4), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desk desk;
        settings::Settings stored;
        stored.restore_clipboard = c.restore_setting;
        desk.store(stored);
        desk.clipboard->earlier = earlier;
        auto done = desk.call("paste", {{"text", "диктовка"}});
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(done->at("watching"), true);
        // With the setting off the earlier contents are not even read, since nobody will need
        // them.
        EXPECT_EQ(desk.clipboard->snapshots, c.restore_setting ? 1 : 0);
        desk.app.pump();
        for (const auto& e : desk.app.events()) EXPECT_NE(e.event, "paste-result") << "not before the read";

        // Set between the paste and the answer, to play a user who copies something while the
        // target is still reading.
        desk.clipboard->ours = c.still_ours;
        desk.clipboard->answer_watch(c.read);
        desk.app.pump();
        std::vector<Json> results;
        for (const auto& e : desk.app.events()) {
            if (e.event != "paste-result") continue;
            results.push_back(e.payload);
            EXPECT_EQ(e.window, "main");
        }
        // Fatal on purpose: the next line reads the first result, which must exist.
        ASSERT_EQ(results.size(), 1u);
        // The id ties the event to the call that returned it. Confirmation depends on the read
        // alone: when the user has copied something meanwhile, the paste is confirmed although
        // nothing is given back.
        EXPECT_EQ(results[0], (Json{{"id", done->at("id")},
                                    {"confirmed", c.read.has_value()},
                                    {"ms", c.read ? Json(4) : Json(nullptr)}}));
        EXPECT_EQ(desk.clipboard->restored, c.given_back ? std::optional(earlier) : std::nullopt);
    }
}

TEST(Paste, AReadAnsweredAfterTheClipboardWasSetAgainGivesNothingBack) {
    // The answer to one paste can come after the next paste or a delivery to the clipboard has
    // set it (the answer waits for the reader's quiet time): that text must stay.
    const std::function<void(Desk&)> next_sets[] = {
        [](Desk& d) { ASSERT_TRUE(d.call("paste", {{"text", "следующая"}})); },
        [](Desk& d) { ASSERT_TRUE(d.call("clipboard_set", {{"text", "отложенный текст"}})); },
    };
    for (const auto& next : next_sets) {
        Desk desk;
        desk.clipboard->earlier = {{"UTF8_STRING", "скопировано раньше"}};
        ASSERT_TRUE(desk.call("paste", {{"text", "первая"}}));
        // Takes the first paste's callback out and leaves the slot empty, so that the next paste
        // can install its own watch and the first can still be answered afterwards.
        auto first_watch = std::exchange(desk.clipboard->watch, nullptr);
        next(desk);
        // The late answer reports a successful read, which on its own would call for a restore. It
        // must be ignored because the clipboard has been set again since.
        first_watch(std::chrono::milliseconds(3));
        EXPECT_EQ(desk.clipboard->restored, std::nullopt);
    }
}

// The chord depends on the focused application while the setting is "auto", and on the setting
// alone otherwise. An application that cannot be determined gets ctrl+v.
TEST(Paste, TerminalsGetTheirPasteKeysAndTheSettingOverridesTheGuess) {
    const struct {
        const char* name;
        std::string setting;
        // The names the focused window goes by: two for an X11 window, a single app id under
        // Wayland, and nullopt when the platform cannot tell.
        std::optional<std::vector<std::string>> focused;
        const char* chord;
    } cases[] = {
        {"a text editor", "auto", std::vector<std::string>{"gedit", "Gedit"}, "ctrl+v"},
        {"kitty", "auto", std::vector<std::string>{"kitty", "kitty"}, "ctrl+shift+v"},
        {"GNOME Terminal, class in any case", "auto", std::vector<std::string>{"gnome-terminal-server", "Gnome-terminal"},
         "ctrl+shift+v"},
        {"foot by its Wayland app id", "auto", std::vector<std::string>{"foot"}, "ctrl+shift+v"},
        {"xterm pastes with Shift+Insert", "auto", std::vector<std::string>{"xterm", "XTerm"}, "shift+insert"},
        {"nobody can tell", "auto", std::nullopt, "ctrl+v"},
        {"the user's choice in a terminal", "ctrl+v", std::vector<std::string>{"Alacritty"}, "ctrl+v"},
        {"the user's choice elsewhere", "ctrl+shift+v", std::nullopt, "ctrl+shift+v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desk desk;
        settings::Settings stored;
        stored.paste_chord = c.setting;
        desk.store(stored);
        desk.core.platform.focused_app = [&] { return c.focused; };
        auto done = desk.call("paste", {{"text", "ls -la"}});
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(done->at("chord"), c.chord);
        // The fake logs the usual chord as plain "down" and appends the name of any other, for
        // example "down shift+insert".
        const std::string down = std::string(c.chord) == "ctrl+v" ? "down" : "down " + std::string(c.chord);
        EXPECT_NE(std::find(desk.log.calls.begin(), desk.log.calls.end(), down), desk.log.calls.end());
        // X terminals paste the primary selection on Shift+Insert: it holds the text too.
        EXPECT_EQ(desk.clipboard->primary, std::string(c.chord) == "shift+insert" ? "ls -la" : "");
    }
}

// Options are changed as a partial object: fields left out keep their value, and the answer is the
// complete set after the change.
TEST(Settings, InputOptionsAreStoredAndOddValuesRefused) {
    Desk desk;
    EXPECT_EQ(*desk.call("get_input_options"),
              (Json{{"hotkey_mode", "toggle"}, {"paste_chord", "auto"}, {"restore_clipboard", true}}));
    // paste_chord is not sent, so it must still be "auto" in the answer.
    auto set = desk.call("set_input_options", {{"options", {{"hotkey_mode", "hold"}, {"restore_clipboard", false}}}});
    ASSERT_TRUE(set) << set.error();
    const Json expected{{"hotkey_mode", "hold"}, {"paste_chord", "auto"}, {"restore_clipboard", false}};
    EXPECT_EQ(*set, expected);
    EXPECT_EQ(*desk.call("get_input_options"), expected);
    // The options share a file with the hotkey, so saving them must carry the other settings
    // along.
    EXPECT_EQ(settings::load(desk.dir.data()).hotkey, "F5") << "the rest of the file stays";
    // Two unknown names and one value of the wrong type. The last pairs it with a valid field, and
    // the change is still refused as a whole.
    const std::pair<Json, std::string> refused[] = {
        {{{"hotkey_mode", "whisper"}}, "unknown hotkey mode 'whisper'"},
        {{{"paste_chord", "ctrl+alt+v"}}, "unknown paste chord 'ctrl+alt+v'"},
        {{{"paste_chord", "auto"}, {"restore_clipboard", "yes"}}, "restore_clipboard: true or false is expected"},
    };
    for (const auto& [options, error] : refused) {
        SCOPED_TRACE(options.dump());
        EXPECT_EQ(desk.call("set_input_options", {{"options", options}}).error(), error);
        EXPECT_EQ(*desk.call("get_input_options"), expected) << "nothing of a refused change is kept";
    }
    // Text in place of the object is caught when the arguments are read, so the error names the
    // argument and the command and not an option.
    EXPECT_EQ(desk.call("set_input_options", {{"options", "hold"}}).error(),
              "invalid args `options` for command `set_input_options`: expected an object");
}

// Builds the message that tells the overlay which key caps to draw. On x11 they come from the
// stored combination. With the other routes that combination is ignored, so "F5" with the trigger
// "Ctrl+Alt+D" shows Ctrl, Alt and D.
TEST(OverlayHotkey, CapsFromTheCombinationOrTheDesktopsTrigger) {
    // The plain route: the application holds the keys itself and there is no trigger text. This is
    // also the route whose expected messages offer Esc for cancelling; portal and binding expect
    // null there.
    const HotkeyRoute x11{"x11", "", ""};
    struct Case {
        std::string combo;
        std::string mode;
        HotkeyRoute route;
        Json expected;
    };
    const Case cases[] = {
        {"F5", "toggle", x11, {{"keys", {"F5"}}, {"mode", "toggle"}, {"cancel", "Esc"}}},
        {"Ctrl+Shift+Space", "hold", x11, {{"keys", {"Ctrl", "Shift", "Space"}}, {"mode", "hold"}, {"cancel", "Esc"}}},
        // Modifiers in their fixed order, whatever the spelling.
        {" shift + cmd + alt + ctrl + k ", "toggle", x11, {{"keys", {"Ctrl", "Alt", "Shift", "Super", "K"}}, {"mode", "toggle"}, {"cancel", "Esc"}}},
        {"Alt+esc", "toggle", x11, {{"keys", {"Alt", "Esc"}}, {"mode", "toggle"}, {"cancel", "Esc"}}},
        {"Ctrl+", "toggle", x11, {{"keys", Json::array()}, {"mode", "toggle"}, {"cancel", "Esc"}}},
        {"F5", "whisper", x11, {{"keys", {"F5"}}, {"mode", "toggle"}, {"cancel", "Esc"}}},
        // The desktop chose the trigger: its caps, or its own text as one cap, or none yet.
        {"F5", "hold", {"portal", "Ctrl+Alt+D", ""}, {{"keys", {"Ctrl", "Alt", "D"}}, {"mode", "hold"}, {"cancel", nullptr}}},
        {"F5", "toggle", {"portal", "Meta+F9", ""}, {{"keys", {"Super", "F9"}}, {"mode", "toggle"}, {"cancel", nullptr}}},
        {"F5", "toggle", {"portal", "Fn+Ö", ""}, {{"keys", {"Fn+Ö"}}, {"mode", "toggle"}, {"cancel", nullptr}}},
        {"F5", "toggle", {"portal", "Press Ctrl and the key left of Z", ""}, {{"keys", Json::array()}, {"mode", "toggle"}, {"cancel", nullptr}}},
        {"F5", "toggle", {"portal", "", ""}, {{"keys", Json::array()}, {"mode", "toggle"}, {"cancel", nullptr}}},
        {"F5", "toggle", {"binding", "", "bindsym F5 exec dorima --toggle"}, {{"keys", Json::array()}, {"mode", "toggle"}, {"cancel", nullptr}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.combo + " " + c.route.kind + " " + c.route.trigger);
        // Odd input gives a usable message instead of an error: "Ctrl+" yields no caps, the mode
        // "whisper" becomes "toggle", and a trigger written as a sentence yields no caps either.
        EXPECT_EQ(overlay_hotkey_payload(c.combo, c.mode, c.route), c.expected);
    }
}

// The overlay learns its caps from events, so it needs one when it is configured for showing and
// one after each accepted change. Creating it sends none.
TEST(OverlayHotkey, TheOverlayHearsTheHotkeyWhenShownAndWhenItOrItsModeChanges) {
    Desk desk;
    desk.store_hotkey("Ctrl+Shift+Space");
    ASSERT_TRUE(register_startup_hotkey(desk.app, desk.core));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(create_overlay_step(desk.app, desk.core));
    desk.app.page_ready("overlay");
    // Returns the payloads of the whole run, not only the new ones, and checks on the way that no
    // other window was sent this event.
    auto heard = [&] {
        desk.app.pump();
        std::vector<Json> out;
        for (const auto& e : desk.app.events()) {
            EXPECT_FALSE(e.event == "overlay-hotkey" && e.window != "overlay") << "sent to " << e.window;
            if (e.event == "overlay-hotkey" && e.window == "overlay") out.push_back(e.payload);
        }
        return out;
    };
    EXPECT_TRUE(heard().empty()) << "nothing before the overlay is shown";
    ASSERT_TRUE(desk.call("configure_overlay"));
    ASSERT_TRUE(desk.call("set_hotkey", {{"combo", "f6"}}));
    ASSERT_TRUE(desk.call("set_input_options", {{"options", {{"hotkey_mode", "hold"}}}}));
    // This refusal and the next come last, after the accepted changes, so that an event wrongly
    // sent for either would appear as an extra entry at the end of the list.
    EXPECT_FALSE(desk.call("set_hotkey", {{"combo", "Ctrl+"}}));
    EXPECT_FALSE(desk.call("set_input_options", {{"options", {{"hotkey_mode", "whisper"}}}}));
    ::testing::internal::GetCapturedStderr();
    // Three accepted calls, three messages. The middle one shows "F6" although "f6" was sent,
    // because caps are made from the parsed combination.
    EXPECT_EQ(heard(), (std::vector<Json>{
                           {{"keys", {"Ctrl", "Shift", "Space"}}, {"mode", "toggle"}, {"cancel", "Esc"}},
                           {{"keys", {"F6"}}, {"mode", "toggle"}, {"cancel", "Esc"}},
                           {{"keys", {"F6"}}, {"mode", "hold"}, {"cancel", "Esc"}},
                       })) << "a refused change says nothing";
}

// Dictated text may end up in a terminal, where an escape sequence or a control character would
// act as a command. Whole sequences are removed, not just their first byte: the colour code after
// an 8-bit CSI loses its "31m" too.
TEST(Paste, ControlCharactersAndEscapeSequencesNeverReachTheClipboard) {
    // Some literals are split because a hex escape swallows the hex digits that follow it: "\x07b"
    // would be one character, while "\x07" "b" is a bell and a letter.
    const struct {
        const char* name;
        std::string text;
        std::string clean;
    } cases[] = {
        {"line breaks and tabs stay", "раз\nдва\tтри", "раз\nдва\tтри"},
        {"carriage returns become line breaks", "a\r\nb\rc", "a\nb\nc"},
        {"the end of a bracketed paste and a command after it", "текст\x1b[201~rm -rf ~\x1b[200~", "текстrm -rf ~"},
        {"bell, Ctrl+C, Ctrl+D, DEL", "a\x07" "b\x03" "c\x04" "d\x7f", "abcd"},
        {"a title set by OSC, ended by BEL and by ST", "x\x1b]0;pwned\x07y\x1b]2;t\x1b\\z", "xyz"},
        {"two-character escapes", "a\x1b" "cb\x1b(Bc", "abc"},
        {"an escape at the very end", "конец\x1b", "конец"},
        {"8-bit CSI and other C1 controls", "a\xc2\x9b" "31mb\xc2\x85" "c", "abc"},
        {"letters beyond the controls stay", "é ñ ü — ёж 😀", "é ñ ü — ёж 😀"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The filter is tested on its own first, then through both commands, so that neither can
        // pass the raw text on.
        EXPECT_EQ(clipboard_safe_text(c.text), c.clean);
        Desk desk;
        ASSERT_TRUE(desk.call("paste", {{"text", c.text}}));
        ASSERT_TRUE(desk.call("clipboard_set", {{"text", c.text}}));
        // The paste leaves six entries and the plain set two more. Both "set" entries must hold
        // the cleaned text, and the read-back succeeds at once, so it is compared with the cleaned
        // text as well.
        EXPECT_EQ(desk.log.calls, (std::vector<std::string>{"open", "set " + c.clean, "read", "source", "down", "up",
                                                             "open", "set " + c.clean}));
    }
}

// Both commands and the start-up probe take their answer from the keyboard object. Requesting
// gives the same answer as checking.
TEST(Accessibility, TrustedWhereSyntheticInputIsAvailableAndRequestingAnswersTheSame) {
    for (bool trusted : {true, false}) {
        SCOPED_TRACE(trusted);
        Desk desk;
        desk.keys->trusted = trusted;
        EXPECT_EQ(*desk.call("check_accessibility"), Json(trusted));
        EXPECT_EQ(*desk.call("request_accessibility"), Json(trusted));
        ::testing::internal::CaptureStderr();
        // The probe only reports. It must succeed without trust too, or a missing permission would
        // count as a failed start-up step.
        ASSERT_TRUE(accessibility_probe_step(desk.app, desk.core));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  std::string("[perms] accessibility trusted: ") + (trusted ? "true" : "false") + "\n");
    }
    Desk bare;
    // With no keyboard at all the answer is a plain false, not an error.
    bare.core.platform.keys.reset();
    EXPECT_EQ(*bare.call("check_accessibility"), Json(false));
}

// A session type that is set wins, and any value but "wayland" means X11 here, even "tty" next to
// a Wayland display. Only when the type is null or empty does a non-empty display name decide.
TEST(Accessibility, TheSessionTypeDecidesAndWaylandDisplayOnlyWhenTheTypeIsUnsaid) {
    struct Case {
        const char* xdg_session_type; // null: unset
        const char* wayland_display;
        SessionType expected;
    };
    const Case cases[] = {
        {"wayland", "wayland-0", SessionType::Wayland},
        {"wayland", nullptr, SessionType::Wayland},
        {"x11", nullptr, SessionType::X11},
        {"x11", "wayland-0", SessionType::X11}, // an X11 session that merely names a compositor
        {"tty", "wayland-0", SessionType::X11},
        {nullptr, "wayland-0", SessionType::Wayland},
        {"", "wayland-1", SessionType::Wayland},
        {nullptr, nullptr, SessionType::X11},
        {"", "", SessionType::X11},
        {nullptr, "", SessionType::X11},
    };
    for (const Case& c : cases) {
        // A null pointer must not be turned into a string, so unset variables are spelled out for
        // the trace.
        SCOPED_TRACE(std::string("XDG_SESSION_TYPE=") + (c.xdg_session_type ? c.xdg_session_type : "(unset)") +
                     " WAYLAND_DISPLAY=" + (c.wayland_display ? c.wayland_display : "(unset)"));
        // The values are passed in as arguments, so the cases need not change the environment of
        // the test process.
        EXPECT_EQ(session_type(c.xdg_session_type, c.wayland_display), c.expected);
    }
}

// The physical width is divided by the scale before centring the 460-wide overlay. For 2880 pixels
// at scale 2 that is 1440, and (1440 - 460) / 2 = 490; for 1366 at scale 1 it is 453. The top
// margin stays 16 logical pixels at either scale.
TEST(Overlay, PlacedAtTheTopCentreOfThePrimaryMonitorInLogicalPixels) {
    struct Case {
        shell::Monitor monitor;
        std::pair<int, int> at;
    };
    const Case cases[] = {
        {{2880, 1800, 2}, {490, 16}},
        {{1920, 1080, 1}, {730, 16}},
        {{3840, 2160, 2}, {730, 16}},
        {{1366, 768, 1}, {453, 16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.monitor.width_px);
        EXPECT_EQ(overlay_position(c.monitor), c.at);
        Desk desk;
        // Has to be set before the window is created, because the position is worked out during
        // that step.
        desk.app.set_primary_monitor(c.monitor);
        ASSERT_TRUE(create_overlay_step(desk.app, desk.core));
        auto overlay = desk.app.window("overlay");
        ASSERT_TRUE(overlay);
        // The function gave the right numbers above; this checks that the created window was
        // really placed there.
        EXPECT_EQ(std::pair(overlay->x, overlay->y), c.at);
    }
}

// The overlay must float over other windows without taking the keyboard focus from the program
// that will receive the text, hence visible but neither focused nor asking for focus.
TEST(Overlay, CreatedAsAHiddenPanelThenShownWithItsLogLines) {
    Desk desk;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(create_overlay_step(desk.app, desk.core));
    std::string err = ::testing::internal::GetCapturedStderr();
    auto overlay = desk.app.window("overlay");
    ASSERT_TRUE(overlay);
    const shell::WindowConfig& c = overlay->config;
    EXPECT_EQ(c.url, "overlay.html");
    EXPECT_EQ(c.title, "ДОРИМА");
    // The placement cases rely on this width: another value would shift the expected x of each
    // monitor.
    EXPECT_EQ(std::pair(c.width, c.height), std::pair(460, 122));
    EXPECT_FALSE(c.decorations);
    EXPECT_FALSE(c.resizable);
    EXPECT_TRUE(c.transparent);
    EXPECT_TRUE(c.always_on_top);
    EXPECT_FALSE(c.focus);
    EXPECT_TRUE(overlay->visible);
    EXPECT_FALSE(overlay->focused);
    // The panel properties are applied twice during creation, both times with hidden content, so
    // the window exists on screen before it has anything to show.
    EXPECT_EQ(desk.app.panel_applications(),
              (std::vector<std::pair<std::string, shell::PanelContent>>{{"overlay", shell::PanelContent::Hidden},
                                                                         {"overlay", shell::PanelContent::Hidden}}));
    // The full text is compared, including the order of lines. The headless shell has no native
    // window, so its handle is printed as 0x0.
    EXPECT_EQ(err, "[overlay] applied: window=0x0 type=NOTIFICATION state=ABOVE,STICKY,SKIP_TASKBAR,SKIP_PAGER "
                   "input=false user_time=0 decorated=false transparency=compositor\n"
                   "[overlay] configured for fullscreen overlay\n"
                   "[overlay] window created: overlay\n");

    // The label "overlay" is already in use, and the step must report that instead of replacing
    // the window.
    EXPECT_FALSE(create_overlay_step(desk.app, desk.core)) << "a second overlay cannot be created";
}

// An unknown monitor is not fatal: the step logs it, skips the placement and still creates the
// window, which stays at 0, 0 in the headless shell.
TEST(Overlay, WithoutAPrimaryMonitorItKeepsTheDefaultPosition) {
    Desk desk;
    desk.app.set_primary_monitor(std::nullopt);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(create_overlay_step(desk.app, desk.core));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[overlay] primary_monitor unavailable; using default position\n"), std::string::npos) << err;
    EXPECT_EQ(std::pair(desk.app.window("overlay")->x, desk.app.window("overlay")->y), std::pair(0, 0));
}

// Without an overlay the command fails and creates nothing. With one it can be repeated, and each
// call applies the panel again as shown.
TEST(Overlay, ConfigureOverlayAppliesThePanelEveryTimeOrSaysThereIsNone) {
    Desk desk;
    EXPECT_EQ(desk.call("configure_overlay").error(), "overlay window not found");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(create_overlay_step(desk.app, desk.core));
    EXPECT_EQ(*desk.call("configure_overlay"), Json(nullptr));
    EXPECT_EQ(*desk.call("configure_overlay"), Json(nullptr));
    ::testing::internal::GetCapturedStderr();
    // The first two entries come from creating the window, the other two from the two calls. A
    // call that skipped the work because the panel was already configured would leave the list
    // short.
    EXPECT_EQ(desk.app.panel_applications(),
              (std::vector<std::pair<std::string, shell::PanelContent>>{{"overlay", shell::PanelContent::Hidden},
                                                                         {"overlay", shell::PanelContent::Hidden},
                                                                         {"overlay", shell::PanelContent::Shown},
                                                                         {"overlay", shell::PanelContent::Shown}}));
}
