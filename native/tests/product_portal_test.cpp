// The real product in a Wayland session whose desktop offers only its portals: the hotkey comes
// from the GlobalShortcuts portal, the paste keys go out through the RemoteDesktop portal, and
// the clipboard is the X11 one (no WAYLAND_DISPLAY). The real xdg-desktop-portal front end and
// the tests' own desktop behind it (portal_desktop.h), the virtual microphone and the stand-in
// service over real HTTP.
// cpp-httplib before the X11 headers, whose macros (Success, None…) clash with its names.
#include <httplib.h>

#include <gtest/gtest.h>

#include "portal_desktop.h"

#include "gtk_harness.h"
#include "persistence_test_support.h"
#include "stand_in_service.h"
#include "x11_test_support.h"

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace dorima;
using namespace dorima::testing;
using shell::Json;
using namespace std::chrono_literals;

namespace {

using Keys = std::vector<std::pair<int, int>>;
const Keys chord{{29, 1}, {47, 1}, {47, 0}, {29, 0}};

Window window_id(Child& target) {
    wait_until([&] { return target.last("window ").has_value(); }, 10s);
    auto id = target.last("window ");
    return id ? std::stoul(*id, nullptr, 16) : 0;
}

// What another X client reads from CLIPBOARD; the product answers it from this main loop.
std::string clipboard_text(const std::filesystem::path& dir) {
    return read_clipboard(dir, "UTF8_STRING", [](auto done) { return wait_until(done, 5s); });
}

std::string read_file(const std::filesystem::path& file) {
    std::string line;
    std::getline(std::ifstream(file), line);
    return line;
}

class PortalProduct : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DORIMA_TEST_ENV")) GTEST_SKIP() << "needs scripts/test-env";
        // Before XDG_DATA_HOME moves: the bus reads the service file that blocks a system front
        // end from its own data directory.
        if (!original_data_home_) original_data_home_ = std::getenv("XDG_DATA_HOME");
        setenv("XDG_DATA_HOME", original_data_home_, 1);
        auto started = desktop_.start();
        ASSERT_TRUE(started) << started.error();
        setenv("XDG_DATA_HOME", (dir_.root() / "data").c_str(), 1);
        setenv("XDG_SESSION_TYPE", "wayland", 1);
        setenv("XDG_CURRENT_DESKTOP", "dorima-test", 1);
        unsetenv("WAYLAND_DISPLAY");
    }

    std::filesystem::path data_home() { return dir_.root() / "data"; }
    std::filesystem::path token_file() { return data_home() / "app.dorima" / "remote-desktop-token"; }

    std::vector<portal_test::json> records(const std::string& event) const { return desktop_.records(event); }

    guint32 control(const char* method, GVariant* parameters = nullptr) {
        auto answer = desktop_.control(method, parameters);
        EXPECT_TRUE(answer) << method << ": " << answer.error();
        return answer.value_or(0);
    }

    // The keys the desktop recorded; the last may still be on its way through the front end,
    // which passes each on without waiting: waits, bounded, until there are `at_least`.
    Keys keycodes(std::size_t at_least = 0) const {
        wait_until([&] { return records("keycode").size() >= at_least; }, 5s);
        Keys keys;
        for (auto& r : records("keycode")) keys.emplace_back(r["keycode"].get<int>(), r["state"].get<int>());
        return keys;
    }


    void sign_in_before_start(const std::string& email) {
        const std::string token = StandInService::session_token(email);
        ASSERT_FALSE(token.empty());
        std::filesystem::create_directories(data_home() / "app.dorima");
        std::ofstream(data_home() / "app.dorima" / "settings.json")
            << Json{{"hotkey", "F5"}, {"style", "casual"}, {"auth_token", token}, {"auth_email", email}}.dump(2);
    }

    std::string speech_wav() {
        auto path = (dir_.root() / "speech.wav").string();
        EXPECT_EQ(sh("espeak-ng -v ru -s 150 -w " + path + " 'Привет. Это проверка диктовки через портал.' 2>/dev/null"), 0);
        return path;
    }

    // Two presses the desktop reports, speech between them; answers the newest recent text.
    Json dictate(shell::App& app, const std::string& speech) {
        const std::size_t before = invoke(app, "history_list").size();
        EXPECT_EQ(control("Activate", g_variant_new("(s)", "dictation")), 1u);
        EXPECT_TRUE(wait_until([&] { return invoke(app, "is_recording") == true; }, 5s)) << page_log(app);
        EXPECT_TRUE(play_into_microphone(speech, [](auto done) { return wait_until(done, 30s); }));
        EXPECT_EQ(control("Activate", g_variant_new("(s)", "dictation")), 1u);
        EXPECT_TRUE(wait_until([&] { return invoke(app, "history_list").size() == before + 1; }, 30s)) << page_log(app);
        // Back at rest before the next press: a press while the text is delivered is ignored.
        EXPECT_TRUE(wait_until([&] {
            return page(app, "return document.querySelector('#status .status__label').textContent;") == "готов слушать";
        }, 10s)) << page_log(app);
        Json texts = invoke(app, "history_list");
        return texts.size() == before + 1 ? texts[0] : Json::object();
    }

    void wait_for_main(shell::App& app) {
        ASSERT_TRUE(wait_for_page(app, "main"));
    }

    portal_test::PortalDesktop desktop_;
    TempDir dir_;
    static inline const char* original_data_home_ = nullptr;
};

} // namespace

TEST_F(PortalProduct, AsksOnceAtStartThenHotkeyAndPasteGoThroughThePortals) {
    StandInService service;
    ASSERT_TRUE(service.started());
    sign_in_before_start("portal@dorima.app");
    const std::string speech = speech_wav();
    Child target({PASTE_TARGET}, true);
    const Window target_id = window_id(target);
    ASSERT_NE(target_id, 0u);
    const bool persists = portal_test::front_end_persists();
    // The desktop's dialog stays open until answered below; the desktop names its own trigger,
    // so its description is told apart from the preferred one.
    control("HoldNext");
    control("ChangeTrigger", g_variant_new("(s)", "Ctrl+Alt+D"));

    int status = run_real_shell(linux_platform(), startup_steps(), [&](shell::App& app) {
        wait_for_main(app);
        ASSERT_TRUE(wait_until([&] {
            return page(app, "return document.getElementById('accessibility-grant-btn').textContent;") == "Ждём ответа…";
        }, 10s)) << page_log(app);
        EXPECT_EQ(invoke(app, "get_paste_permission"), "asking");
        EXPECT_EQ(invoke(app, "check_accessibility"), false);
        page(app, "window.__permission = []; await window.__dorimaBridge.listen('paste-permission',"
                  " (e) => window.__permission.push(e.payload)); return null;");
        ASSERT_EQ(control("Answer", g_variant_new("(b)", TRUE)), 1u);
        EXPECT_TRUE(wait_until([&] { return page(app, "return window.__permission;") == Json::array({"granted"}); }, 10s));
        EXPECT_TRUE(wait_until([&] { return page(app, "return document.getElementById('accessibility-row').hidden;") == true; },
                               5s)) << page_log(app);
        EXPECT_EQ(invoke(app, "check_accessibility"), true);
        EXPECT_EQ(control("Dialogs"), 1u);

        auto binds = records("bind");
        ASSERT_EQ(binds.size(), 1u);
        EXPECT_EQ(binds[0]["shortcuts"][0][1]["preferred_trigger"], "F5");
        EXPECT_TRUE(wait_until([&] { return invoke(app, "get_hotkey_route")["route"] == "portal"; }, 5s));
        EXPECT_EQ(invoke(app, "get_hotkey_route"), (Json{{"route", "portal"}, {"trigger", "Ctrl+Alt+D"}, {"hint", ""}}));

        // An X11 application has the focus: XTest keys would paste into it, the portal's do not.
        ASSERT_EQ(sh("xdotool windowfocus --sync " + std::to_string(target_id)), 0);
        const Json first = dictate(app, speech);
        ASSERT_TRUE(first.contains("text")) << page_log(app);
        EXPECT_GT(first["text"].get<std::string>().size(), 20u);
        EXPECT_EQ(first["delivery"], "pasted");
        EXPECT_EQ(keycodes(chord.size()), chord);
        EXPECT_EQ(clipboard_text(dir_.root()), first["text"]);
        EXPECT_FALSE(target.last("text ").has_value()) << "keys went out through XTest";

        // The desktop ends the keyboard session: the next paste opens a new one.
        const std::string first_session = records("keycode")[0]["session"];
        ASSERT_EQ(control("CloseSessions"), 1u);
        const Json second = dictate(app, speech);
        ASSERT_TRUE(second.contains("text")) << page_log(app);
        EXPECT_EQ(second["delivery"], "pasted");
        Keys twice = chord;
        twice.insert(twice.end(), chord.begin(), chord.end());
        EXPECT_EQ(keycodes(twice.size()), twice) << page_log(app);
        auto sent = records("keycode");
        for (std::size_t i = chord.size(); i < sent.size(); ++i) EXPECT_NE(sent[i]["session"], first_session);
        EXPECT_EQ(records("remote-create-session").size(), 2u);
        // With a front end that carries the token the reopened session asks nothing; 1.16 asks.
        EXPECT_EQ(control("Dialogs"), persists ? 1u : 2u);
        // Once the application has read the second text, the clipboard holds again what it
        // held before: the first one (the first paste found it empty and left its text).
        EXPECT_TRUE(wait_until([&] { return clipboard_text(dir_.root()) == first["text"]; }, 3s));
        EXPECT_FALSE(target.last("text ").has_value()) << "keys went out through XTest";
    });
    EXPECT_EQ(status, 0);
}

TEST_F(PortalProduct, RefusedPermissionLeavesTheTextOnTheClipboard) {
    StandInService service;
    ASSERT_TRUE(service.started());
    sign_in_before_start("refused@dorima.app");
    const std::string speech = speech_wav();
    Child target({PASTE_TARGET}, true);
    const Window target_id = window_id(target);
    ASSERT_NE(target_id, 0u);
    control("HoldNext");

    int status = run_real_shell(linux_platform(), startup_steps(), [&](shell::App& app) {
        wait_for_main(app);
        ASSERT_TRUE(wait_until([&] { return invoke(app, "get_paste_permission") == "asking"; }, 10s));
        ASSERT_EQ(control("Answer", g_variant_new("(b)", FALSE)), 1u);
        ASSERT_TRUE(wait_until([&] { return invoke(app, "get_paste_permission") == "refused"; }, 10s));
        EXPECT_TRUE(wait_until([&] {
            return page(app, "return document.getElementById('accessibility-grant-btn').textContent;") == "Проверить снова";
        }, 5s)) << page_log(app);
        EXPECT_EQ(invoke(app, "check_accessibility"), false);
        EXPECT_EQ(control("Dialogs"), 1u);
        EXPECT_TRUE(wait_until([&] { return invoke(app, "get_hotkey_route")["route"] == "portal"; }, 5s));

        ASSERT_EQ(sh("xdotool windowfocus --sync " + std::to_string(target_id)), 0);
        const Json taken = dictate(app, speech);
        ASSERT_TRUE(taken.contains("text")) << page_log(app);
        EXPECT_EQ(taken["delivery"], "clipboard");
        EXPECT_EQ(clipboard_text(dir_.root()), taken["text"]);
        EXPECT_TRUE(wait_until([&] {
            Json meta = page(app, "return document.querySelector('#history-list .history__meta')?.textContent ?? '';");
            return meta.is_string() && meta.get<std::string>().find("в буфере обмена") != std::string::npos;
        }, 5s)) << page_log(app);
        EXPECT_EQ(keycodes(), Keys{});
        EXPECT_FALSE(target.last("text ").has_value());
        EXPECT_FALSE(std::filesystem::exists(token_file()));
    });
    EXPECT_EQ(status, 0);
}

TEST_F(PortalProduct, ARestartOffersTheKeptToken) {
    const bool persists = portal_test::front_end_persists();
    auto granted = [&](shell::App& app) {
        wait_for_main(app);
        EXPECT_TRUE(wait_until([&] { return invoke(app, "get_paste_permission") == "granted"; }, 10s));
        EXPECT_EQ(invoke(app, "check_accessibility"), true);
    };
    EXPECT_EQ(run_real_shell(linux_platform(), startup_steps(), granted), 0);
    const std::string kept = read_file(token_file());
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept, records("start").back()["token"]);

    // What the product asks the front end for, seen on the bus: the front end may not pass it on.
    Child monitor({"dbus-monitor", "--session", "type='method_call',member='SelectDevices'",
                   "type='signal',member='MonitorReady'"},
                  true);
    ASSERT_TRUE(wait_until([&] {
        sh("dbus-send --session --type=signal /org/dorima/Test org.dorima.Test.MonitorReady");
        return !monitor.lines().empty() && monitor.lines().back().find("MonitorReady") != std::string::npos;
    }, 10s));

    EXPECT_EQ(run_real_shell(linux_platform(), startup_steps(), granted), 0);
    bool offered = false;
    for (const auto& line : monitor.lines()) offered |= line.find('"' + kept + '"') != std::string::npos;
    EXPECT_TRUE(offered) << "the kept token was not offered";

    auto selected = records("select-devices");
    ASSERT_EQ(selected.size(), 2u);
    EXPECT_EQ(selected[1]["options"].contains("restore_token"), persists);
    // 1.16's front end drops the token on its way to the desktop, which then asks again.
    EXPECT_EQ(control("Dialogs"), persists ? 1u : 2u);
    EXPECT_EQ(read_file(token_file()), records("start").back()["token"]);
    EXPECT_NE(read_file(token_file()), kept);
}
