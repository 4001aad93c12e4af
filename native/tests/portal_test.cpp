// The portal clients against the real xdg-desktop-portal front end, with a desktop of the tests'
// own behind it (portal_backend/). Run inside scripts/test-env: its private session bus carries
// both. Each test starts its own back end and front end.
#include "desktop/paste_chord.h"
#include "desktop/portal_remote_desktop.h"
#include "desktop/portal_shortcuts.h"

#include "portal_desktop.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <iostream>

namespace {

using namespace portal_test;

// Every test gets a fresh desktop, so counts of records, sessions and dialogs start at zero. The
// desktop is a member of the fixture and therefore outlives the clients a test creates as local
// variables.
class Portal : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = desktop_.start();
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a
        // desktop that is only half up.
        ASSERT_TRUE(started) << started.error();
    }

    std::vector<json> records(const std::string& event) const { return desktop_.records(event); }

    // A failed call marks the test as failed but lets it go on with 0.
    guint32 control(const char* method, GVariant* parameters = nullptr) {
        auto answer = desktop_.control(method, parameters);
        EXPECT_TRUE(answer) << method << ": " << answer.error();
        return answer.value_or(0);
    }

    // The keys the desktop recorded. The front end passes each on without waiting, so the last
    // may still be on its way when paste_up returns: waits, bounded, until there are `at_least`.
    std::vector<std::pair<int, int>> keycodes(std::size_t at_least = 0) const {
        // With `at_least` 0 this returns at once. When the time runs out, the keys seen so far are
        // returned, and the caller's comparison shows which are missing.
        wait_until([&] { return records("keycode").size() >= at_least; }, 5s);
        std::vector<std::pair<int, int>> keys;
        for (auto& r : records("keycode"))
            keys.emplace_back(r["keycode"].get<int>(), r["state"].get<int>());
        return keys;
    }

    // Turns the callback into a return value by running the main loop until it fires. "no answer"
    // stands for ten seconds of silence, which keeps it apart from a refusal reported by the
    // client.
    std::expected<void, std::string> ask(dorima::PortalKeys& keys) {
        std::optional<std::expected<void, std::string>> answer;
        keys.ask_permission([&](std::expected<void, std::string> a) { answer = std::move(a); });
        if (!wait_until([&] { return answer.has_value(); }))
            return std::unexpected(std::string("no answer"));
        return *answer;
    }

    // `start` doesn't create the `state` directory, so the client has to. It goes away with the
    // rest of the desktop's temporary directory.
    fs::path token_file() const { return desktop_.dir() / "state" / "remote-desktop-token"; }

    PortalDesktop desktop_;
};

// Ctrl+V as pairs of Linux key code and state: 29 is the left Ctrl key and 47 is V, with 1 for
// press and 0 for release. Ctrl goes down first and comes up last.
const std::vector<std::pair<int, int>> chord{{29, 1}, {47, 1}, {47, 0}, {29, 0}};

shell::Shortcut parsed(const char* text) {
    auto shortcut = shell::parse_shortcut(text);
    EXPECT_TRUE(shortcut) << text;
    return shortcut.value_or(shell::Shortcut{});
}

// Modifiers come out in a fixed order whatever order they were typed in: Shift+Super+Alt+Ctrl
// becomes CTRL+ALT+SHIFT+LOGO. Letters turn to lower case, and other keys take their keysym names,
// such as Page_Up or minus.
TEST(PortalTrigger, ShortcutsInThePortalFormat) {
    const struct {
        const char* shortcut;
        const char* trigger;
    } cases[] = {
        {"F5", "F5"},
        {"Ctrl+Shift+K", "CTRL+SHIFT+k"},
        {"Shift+Super+Alt+Ctrl+Space", "CTRL+ALT+SHIFT+LOGO+space"},
        {"Alt+PageUp", "ALT+Page_Up"},
        {"Super+Numpad7", "LOGO+KP_7"},
        {"Ctrl+-", "CTRL+minus"},
        {"Ctrl+5", "CTRL+5"},
        {"Enter", "Return"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shortcut);
        EXPECT_EQ(dorima::xdg_trigger(parsed(c.shortcut)), c.trigger);
    }
}

// A shortcut client whose answers, events and trigger changes the test reads.
struct WatchedShortcuts {
    dorima::PortalShortcuts shortcuts{5s};
    std::vector<std::string> changed;
    std::vector<shell::ShortcutState> events;
    std::optional<std::expected<std::string, std::string>> bound;
    // A count instead of a flag, so a press reported twice is noticed.
    int cancels = 0;

    // The callbacks hold `this`, so the object must stay where it was built: don't copy or move
    // it.
    WatchedShortcuts() {
        shortcuts.watch_trigger([this](const std::string& d) { changed.push_back(d); });
    }
    void bind(const char* trigger) {
        // Clears the previous answer; otherwise waiting for a second bind would end at once on the
        // first one's result. Events, changes and cancels are kept and add up over the binds.
        bound.reset();
        shortcuts.bind(
            parsed(trigger), [this](auto b) { bound = b; },
            [this](shell::ShortcutState s) { events.push_back(s); }, [this] { ++cancels; });
    }
};

// The cancel shortcut as every bind asks for it: a description, no trigger of ours.
const json cancel_shortcut = json::parse(R"(["cancel", {"description": "Отменить запись"}])");

TEST_F(Portal, ShortcutBindsReportsPressesAndRebindsInTheSameSession) {
    WatchedShortcuts watched;
    // The names attach to the members by position, so reordering or adding members in the struct
    // means changing this line too.
    auto& [shortcuts, changed, events, bound, cancels] = watched;
    watched.bind("F5");
    ASSERT_TRUE(wait_until([&] { return bound.has_value(); }));
    ASSERT_TRUE(*bound) << bound->error();
    EXPECT_EQ(**bound, "F5");
    auto binds = records("bind");
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_EQ(binds[0]["shortcuts"],
              json::array({json::parse(R"(["dictation", {"description": "Начать или закончить диктовку",
                                                          "preferred_trigger": "F5"}])"),
                           cancel_shortcut}));

    // Presses of another shortcut, of the cancel one and of our own, in order: the cancel
    // shortcut's press cancels and is no dictation press, its release is nothing.
    control("Activate", g_variant_new("(s)", "other"));
    control("Activate", g_variant_new("(s)", "cancel"));
    control("Deactivate", g_variant_new("(s)", "cancel"));
    control("Activate", g_variant_new("(s)", "dictation"));
    control("Deactivate", g_variant_new("(s)", "dictation"));
    // The dictation signals were sent last, so once their two events are in, the earlier ones have
    // been handled as well. That is why `cancels` is checked without a wait of its own.
    ASSERT_TRUE(wait_until([&] { return events.size() >= 2; }));
    EXPECT_EQ(events, (std::vector{shell::ShortcutState::Pressed, shell::ShortcutState::Released}));
    EXPECT_EQ(cancels, 1);

    watched.bind("Ctrl+Shift+K");
    ASSERT_TRUE(wait_until([&] { return bound.has_value(); }));
    ASSERT_TRUE(*bound) << bound->error();
    EXPECT_EQ(**bound, "CTRL+SHIFT+k"); // the back end describes a trigger by its preferred one
    // `records` returns a snapshot, so the list is fetched again to see the second bind.
    binds = records("bind");
    ASSERT_EQ(binds.size(), 2u);
    // Each shortcut is a pair of identifier and options, so [0][1] is the options object of the
    // dictation shortcut.
    EXPECT_EQ(binds[1]["shortcuts"][0][1]["preferred_trigger"], "CTRL+SHIFT+k");
    EXPECT_EQ(binds[1]["shortcuts"][1], cancel_shortcut);
    // Rebinding keeps the session: both binds carry the same one, and just one session was ever
    // created.
    EXPECT_EQ(binds[1]["session"], binds[0]["session"]);
    EXPECT_EQ(records("shortcuts-create-session").size(), 1u);

    control("ChangeTrigger", g_variant_new("(s)", "Ctrl+Alt+D"));
    ASSERT_TRUE(wait_until([&] { return !changed.empty(); }));
    // Exactly one entry also shows that the two binds reported no trigger change of their own;
    // their triggers came through the bind answer.
    EXPECT_EQ(changed, std::vector<std::string>{"Ctrl+Alt+D"});
}

TEST_F(Portal, AShortcutSessionTheDesktopClosesIsMadeAgainWithBothShortcuts) {
    WatchedShortcuts watched;
    auto& [shortcuts, changed, events, bound, cancels] = watched;
    watched.bind("Ctrl+Shift+K");
    ASSERT_TRUE(wait_until([&] { return bound.has_value() && *bound; }));
    // A session closed at once is not made again (a desktop refusing us would loop): this one
    // has lived a while.
    wait_until([] { return false; }, 1200ms);
    // The answer is the number of sessions closed, so this confirms that one was really open.
    ASSERT_EQ(control("CloseShortcutSessions"), 1u);
    // The test doesn't call bind again. The client makes the second bind by itself, and its
    // trigger arrives through the watcher.
    ASSERT_TRUE(wait_until([&] { return records("bind").size() == 2 && !changed.empty(); }));
    auto binds = records("bind");
    EXPECT_NE(binds[1]["session"], binds[0]["session"]);
    EXPECT_EQ(binds[1]["shortcuts"][0][1]["preferred_trigger"], "CTRL+SHIFT+k");
    EXPECT_EQ(binds[1]["shortcuts"][1], cancel_shortcut);
    EXPECT_EQ(changed, std::vector<std::string>{"CTRL+SHIFT+k"});
    control("Activate", g_variant_new("(s)", "dictation"));
    control("Activate", g_variant_new("(s)", "cancel"));
    ASSERT_TRUE(wait_until([&] { return !events.empty() && cancels > 0; }));
    // The callbacks handed over with the first bind still serve the new session.
    EXPECT_EQ(events, std::vector{shell::ShortcutState::Pressed});
    EXPECT_EQ(cancels, 1);
}

TEST_F(Portal, RefusedShortcutIsAnError) {
    // Has to come before the bind, because it arms the back end to refuse the next request.
    control("RefuseNext");
    dorima::PortalShortcuts shortcuts(5s);
    std::optional<std::expected<std::string, std::string>> bound;
    shortcuts.bind(
        parsed("F5"), [&](auto b) { bound = b; }, [](shell::ShortcutState) {}, [] {});
    ASSERT_TRUE(wait_until([&] { return bound.has_value(); }));
    ASSERT_FALSE(*bound);
    EXPECT_NE(bound->error().find("refused"), std::string::npos) << bound->error();
}

TEST_F(Portal, KeysAskOnceSendTheChordByKeyCodeAndKeepTheToken) {
    const bool persists = portal_test::front_end_persists();
    {
        // The scope destroys this client before the next one is built, so the later client can
        // rely only on the token left in the file.
        dorima::PortalKeys keys(token_file(), 5s, 3s);
        EXPECT_FALSE(keys.available()); // nothing granted yet, no token
        auto granted = ask(keys);
        ASSERT_TRUE(granted) << granted.error();
        EXPECT_TRUE(keys.available());
        EXPECT_EQ(control("Dialogs"), 1u);
        auto selected = records("select-devices");
        ASSERT_EQ(selected.size(), 1u);
        // In the RemoteDesktop portal, device type 1 is the keyboard alone; no pointer or
        // touchscreen is requested.
        EXPECT_EQ(selected[0]["options"]["types"], 1);
        EXPECT_EQ(selected[0]["app_id"], ""); // an unsandboxed caller outside a systemd app scope

        EXPECT_TRUE(keys.paste_down());
        EXPECT_TRUE(keys.paste_up());
        EXPECT_EQ(keycodes(chord.size()), chord);
    }
    struct stat st {};
    ASSERT_EQ(stat(token_file().c_str(), &st), 0);
    // The token is readable by its owner only, and so is the directory that the client made for
    // it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(token_file().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string stored;
    std::getline(std::ifstream(token_file()), stored);
    EXPECT_EQ(stored, records("start").back()["token"]);

    // A later start: the stored token opens the session on the first paste.
    dorima::PortalKeys later(token_file(), 5s, 3s);
    EXPECT_TRUE(later.available());
    EXPECT_TRUE(later.paste_down());
    EXPECT_TRUE(later.paste_up());
    // The record file isn't cleared between clients, so the second paste is expected after the
    // first: eight entries in all.
    auto twice = chord;
    twice.insert(twice.end(), chord.begin(), chord.end());
    EXPECT_EQ(keycodes(twice.size()), twice);
    EXPECT_EQ(records("remote-create-session").size(), 2u);
    // A front end that carries the token starts without a dialog; 1.16 asks again.
    EXPECT_EQ(control("Dialogs"), persists ? 1u : 2u);
    std::getline(std::ifstream(token_file()), stored);
    EXPECT_EQ(stored, records("start").back()["token"]); // the desktop's new token replaced the old
}

TEST_F(Portal, KeysSendEachChordModifiersFirstAndReleaseEveryKey) {
    dorima::PortalKeys keys(token_file(), 5s, 3s);
    auto granted = ask(keys);
    ASSERT_TRUE(granted) << granted.error();
    // 42 is the left Shift key and 110 is Insert. In each chord the keys come up in the reverse of
    // the order in which they went down.
    const struct {
        dorima::PasteChord chord;
        std::vector<std::pair<int, int>> keys;
    } cases[] = {
        {dorima::PasteChord::CtrlV, chord},
        {dorima::PasteChord::CtrlShiftV, {{29, 1}, {42, 1}, {47, 1}, {47, 0}, {42, 0}, {29, 0}}},
        {dorima::PasteChord::ShiftInsert, {{42, 1}, {110, 1}, {110, 0}, {42, 0}}},
    };
    // Gathers everything sent so far, because the record keeps growing: 4 entries after the first
    // chord, 10 after the second and 14 after the third. A stray or unreleased key from an earlier
    // round would break the comparison.
    std::vector<std::pair<int, int>> sent;
    for (const auto& c : cases) {
        SCOPED_TRACE(dorima::chord_name(c.chord));
        EXPECT_TRUE(keys.paste_down(c.chord));
        EXPECT_TRUE(keys.paste_up(c.chord));
        sent.insert(sent.end(), c.keys.begin(), c.keys.end());
        EXPECT_EQ(keycodes(sent.size()), sent);
    }
}

TEST_F(Portal, SessionClosedByTheDesktopIsOpenedAgainOnTheNextPaste) {
    const bool persists = portal_test::front_end_persists();
    dorima::PortalKeys keys(token_file(), 5s, 3s);
    auto granted = ask(keys);
    ASSERT_TRUE(granted) << granted.error();
    const std::string first = records("start").back()["session"];

    ASSERT_EQ(control("CloseSessions"), 1u);
    // Losing the session doesn't withdraw the permission: the client still calls itself available,
    // and `paste_down` opens a new session without another `ask`.
    EXPECT_TRUE(keys.available());
    EXPECT_TRUE(keys.paste_down());
    EXPECT_TRUE(keys.paste_up());
    EXPECT_EQ(keycodes(chord.size()), chord);
    // Every recorded key must belong to the new session; none may carry the closed one's
    // identifier.
    for (auto& k : records("keycode"))
        EXPECT_NE(k["session"], first);
    EXPECT_EQ(records("remote-create-session").size(), 2u);
    EXPECT_EQ(control("Dialogs"), persists ? 1u : 2u);
}

TEST_F(Portal, RefusedKeyboardSendsNothing) {
    control("RefuseNext");
    dorima::PortalKeys keys(token_file(), 5s, 3s);
    auto granted = ask(keys);
    ASSERT_FALSE(granted);
    EXPECT_NE(granted.error().find("refused"), std::string::npos) << granted.error();
    EXPECT_FALSE(keys.available());
    // Without a grant each way of sending keys reports failure, and the desktop has recorded no
    // key.
    EXPECT_FALSE(keys.open_event_source());
    EXPECT_FALSE(keys.paste_down());
    EXPECT_FALSE(keys.paste_up());
    EXPECT_TRUE(keycodes().empty());
    // A refusal leaves no token, so a later client can't mistake it for a permission.
    EXPECT_FALSE(fs::exists(token_file()));
}

TEST_F(Portal, WithoutAPortalEverythingFailsInsteadOfWaiting) {
    {
        // With the portal running the probe must find everything; this gives meaning to the
        // negative answers further down.
        auto offer = dorima::probe_portal(2s);
        EXPECT_TRUE(offer.bus && offer.global_shortcuts && offer.remote_desktop) << offer.error;
    }
    desktop_.stop_front_end();
    // Activation is blocked by `start`, so the calls that follow can't bring a front end back.
    ASSERT_FALSE(owner_pid(portal_name));

    const auto began = std::chrono::steady_clock::now();
    auto offer = dorima::probe_portal(2s);
    // The session bus itself is still there, and the probe has to tell that apart from a missing
    // portal.
    EXPECT_TRUE(offer.bus);
    EXPECT_FALSE(offer.global_shortcuts);
    EXPECT_FALSE(offer.remote_desktop);
    EXPECT_FALSE(offer.error.empty());

    dorima::PortalShortcuts shortcuts(2s);
    std::optional<std::expected<std::string, std::string>> bound;
    shortcuts.bind(
        parsed("F5"), [&](auto b) { bound = b; }, [](shell::ShortcutState) {}, [] {});
    dorima::PortalKeys keys(token_file(), 2s, 2s);
    std::optional<std::expected<void, std::string>> granted;
    keys.ask_permission([&](auto a) { granted = a; });
    // Both requests are outstanding at the same time, and one wait covers them. Each must be
    // answered with an error through its callback instead of staying silent.
    ASSERT_TRUE(wait_until([&] { return bound.has_value() && granted.has_value(); }));
    EXPECT_FALSE(*bound);
    EXPECT_FALSE(*granted);
    EXPECT_FALSE(keys.available());
    EXPECT_FALSE(keys.paste_down());
    // The elapsed time is only printed; no limit is asserted on it.
    std::cerr << "[test] without a portal everything answered after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - began)
                     .count()
              << " ms\n";
}

} // namespace
