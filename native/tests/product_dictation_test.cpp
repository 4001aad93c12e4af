// The whole loop as a user meets it: another application holds the focus, F5 comes through
// XTest, speech goes into the virtual microphone, the real pages talk to the stand-in service
// over real HTTP, and the text lands in the other application's field.
// cpp-httplib before the X11 headers, whose macros (Success, None…) clash with its names.
#include <httplib.h>

#include "gtk_harness.h"
#include "persistence_test_support.h"
#include "stand_in_service.h"
#include "x11_test_support.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

using namespace dorima;
using namespace dorima::testing;
using shell::Json;
using namespace std::chrono_literals;

namespace {

// Endless animations of a page that are running now: a page at rest has none, each costs
// frames for as long as it runs. (A fade cut short by hiding its window stays behind, finite.)
Json running_animations(shell::App& app, const std::string& label) {
    return page(app,
                "return document.getAnimations().filter((a) => a.playState === 'running' &&"
                " a.effect?.getTiming().iterations === Infinity).map((a) => a.animationName);",
                label);
}

Window window_id(Child& target) {
    wait_until([&] { return target.last("window ").has_value(); }, 10s);
    auto id = target.last("window ");
    return id ? std::stoul(*id, nullptr, 16) : 0;
}

// A signed-in start: the session the stand-in minted, in the settings mirror that start-up
// copies into the secret store.
void sign_in_before_start(const std::filesystem::path& data_home, const std::string& email,
                          const Json& options = Json::object()) {
    const std::string token = StandInService::session_token(email);
    ASSERT_FALSE(token.empty());
    std::filesystem::create_directories(data_home / "app.dorima");
    Json settings{{"hotkey", "F5"}, {"style", "casual"}, {"auth_token", token}, {"auth_email", email}};
    settings.update(options);
    std::ofstream(data_home / "app.dorima" / "settings.json") << settings.dump(2);
}

// The stand-in's journal: how many transcription uploads it has had of each kind.
struct Uploads {
    int previews = 0, finals = 0;
    bool operator==(const Uploads&) const = default;
};
Uploads uploads() {
    httplib::Client service("127.0.0.1", 8787);
    auto answer = service.Get("/dev/requests");
    Uploads counted;
    if (!answer || answer->status != 200) {
        ADD_FAILURE() << "no journal";
        return counted;
    }
    const Json journal = Json::parse(answer->body);
    for (const Json& request : journal["requests"]) {
        if (request["path"] != "/transcribe") continue;
        // The query comes as the server's parameter pairs.
        const std::string query = request["query"].dump();
        if (query.find("stream") != std::string::npos) ++counted.finals;
        else if (query.find("preview") != std::string::npos) ++counted.previews;
    }
    return counted;
}

// The main window is up, signed in with the stored session.
void wait_signed_in(shell::App& app) {
    ASSERT_TRUE(wait_for_page(app, "main"));
    ASSERT_TRUE(wait_until([&] { return page(app, "return !document.getElementById('app-main').hidden;") == true; },
                           15s));
}

bool back_at_rest(shell::App& app) {
    return wait_until([&] {
        return page(app, "return document.querySelector('#status .status__label').textContent;") == "готов слушать";
    }, 10s);
}

// The overlay's line, or its message while one is shown.
std::string overlay_text(shell::App& app) {
    Json shown = page(app,
                      "return document.getElementById(document.body.dataset.state === 'message' ? 'message' : 'text')"
                      ".textContent;",
                      "overlay");
    return shown.is_string() ? shown.get<std::string>() : "";
}

// Speech made once per run, played into the virtual microphone without waiting.
std::string speech_wav(const std::filesystem::path& dir) {
    auto path = (dir / "speech.wav").string();
    EXPECT_EQ(sh("espeak-ng -v ru -s 150 -w " + path +
                 " 'Привет. Это проверка диктовки. Текст должен появиться в другом окне.' 2>/dev/null"),
              0);
    return path;
}

class Dictation : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DORIMA_TEST_ENV")) GTEST_SKIP() << "needs scripts/test-env";
        setenv("XDG_DATA_HOME", (dir_.root() / "data").c_str(), 1);
    }
    std::filesystem::path data_home() { return dir_.root() / "data"; }
    TempDir dir_;
};

// Runs `step` until `done`, failing the test if the other application loses the focus meanwhile.
bool wait_keeping_focus(XClient& x, Window target, const std::function<bool()>& done, std::chrono::seconds limit) {
    bool kept = true;
    bool ok = wait_until([&] {
        if (x.focus() != target) kept = false;
        return done();
    }, limit);
    EXPECT_TRUE(kept) << "the focus left the application dictated into";
    return ok;
}

} // namespace

TEST_F(Dictation, SpeechBecomesTextInTheFocusedApplication) {
    StandInService service;
    ASSERT_TRUE(service.started());
    sign_in_before_start(data_home(), "speaker@dorima.app");
    // A history file that is not one: moved aside, and the window opens all the same.
    const auto data_dir = data_home() / "app.dorima";
    std::ofstream(data_dir / "history.json") << "[{\"at\": 1, \"text\": ";
    const std::string speech = speech_wav(dir_.root());
    Child target({PASTE_TARGET}, true);
    Window target_id = window_id(target);
    ASSERT_NE(target_id, 0u);
    XClient x;

    int status = run_real_shell(linux_platform(), startup_steps(), [&](shell::App& app) {
        ASSERT_NO_FATAL_FAILURE(wait_signed_in(app));
        ASSERT_EQ(sh("xdotool windowfocus --sync " + std::to_string(target_id)), 0);

        sh("xdotool key F5");
        ASSERT_TRUE(wait_keeping_focus(x, target_id, [&] { return invoke(app, "is_recording") == true; }, 5s));
        EXPECT_TRUE(wait_until([&] { return app.is_window_visible("overlay"); }, 3s));
        // The check below can see animations: while recording the overlay's run.
        EXPECT_TRUE(wait_until([&] { return !running_animations(app, "overlay").empty(); }, 3s));
        // The hint names the key just pressed.
        EXPECT_TRUE(wait_until([&] { return page(app, "return document.getElementById('hint').textContent;", "overlay") ==
                                            "Нажмите F5 — отправим"; }, 3s))
            << page(app, "return document.getElementById('hint').textContent;", "overlay");
        // A live preview reaches the overlay while the user speaks, and the level bars rise.
        bool preview_while_speaking = false;
        double tallest_bar = 0;
        ASSERT_TRUE(play_into_microphone(speech, [&](auto done) {
            return wait_keeping_focus(x, target_id, [&] {
                if (!preview_while_speaking) {
                    Json shown = page(app, "return document.getElementById('text').textContent;", "overlay");
                    preview_while_speaking = shown.is_string() && !shown.get<std::string>().empty();
                }
                Json bar = page(app, "return Math.max(...[...document.querySelectorAll('.waveform > i')]"
                                     ".map((b) => b.getBoundingClientRect().height));", "overlay");
                if (bar.is_number()) tallest_bar = std::max(tallest_bar, bar.get<double>());
                return done();
            }, 30s);
        }));
        EXPECT_TRUE(preview_while_speaking) << page_log(app);
        // A flat bar is 2.4 px of 16.
        EXPECT_GT(tallest_bar, 6.0);
        EXPECT_NE(page_log(app).find("partial #"), std::string::npos) << page_log(app);

        sh("xdotool key F5");
        ASSERT_TRUE(wait_keeping_focus(x, target_id, [&] { return target.last("text ").has_value(); }, 20s))
            << page_log(app);
        const std::string pasted = *target.last("text ");
        EXPECT_GT(pasted.size(), 20u);
        // What the service answered for the whole take, not the last preview.
        EXPECT_NE(page_log(app).find("final transcribed in "), std::string::npos);
        EXPECT_TRUE(wait_keeping_focus(x, target_id, [&] { return !app.is_window_visible("overlay"); }, 5s));
        EXPECT_EQ(invoke(app, "pending_list"), Json::array());
        EXPECT_EQ(page(app, "return document.querySelector('#status .status__label').textContent;"), "готов слушать");
        // The text is kept in the window's recent texts, the unreadable file beside it.
        EXPECT_TRUE(wait_until([&] {
            return page(app, "return [...document.querySelectorAll('#history-list .history__text')].map((e) => e.textContent);") ==
                   Json::array({pasted});
        }, 5s)) << page(app, "return document.getElementById('history-list').textContent;");
        EXPECT_NE(page(app, "return document.querySelector('#history-list .history__meta').textContent;")
                      .get<std::string>()
                      .find("вставлен"),
                  std::string::npos);
        int moved_aside = 0;
        for (const auto& entry : std::filesystem::directory_iterator(data_dir))
            moved_aside += entry.path().filename().string().starts_with("history.json.corrupt-");
        EXPECT_EQ(moved_aside, 1);
        // Back at rest: nothing keeps either page drawing.
        EXPECT_EQ(running_animations(app, "main"), Json::array());
        EXPECT_EQ(running_animations(app, "overlay"), Json::array());
    });
    EXPECT_EQ(status, 0);
}

TEST_F(Dictation, WithoutTheServiceTheRecordingWaitsAndARetryDeliversItToTheClipboard) {
    const std::string state = (dir_.root() / "service-state.json").string();
    auto service = std::make_unique<StandInService>(std::vector<std::string>{"--state", state});
    ASSERT_TRUE(service->started());
    sign_in_before_start(data_home(), "offline@dorima.app");
    service.reset();
    const std::string speech = speech_wav(dir_.root());
    Child target({PASTE_TARGET}, true);
    Window target_id = window_id(target);
    ASSERT_NE(target_id, 0u);

    int status = run_real_shell(linux_platform(), startup_steps(), [&](shell::App& app) {
        ASSERT_NO_FATAL_FAILURE(wait_signed_in(app));
        ASSERT_EQ(sh("xdotool windowfocus --sync " + std::to_string(target_id)), 0);
        sh("xdotool key F5");
        ASSERT_TRUE(wait_until([&] { return invoke(app, "is_recording") == true; }, 5s));
        ASSERT_TRUE(play_into_microphone(speech, [](auto done) { return wait_until(done, 30s); }));
        sh("xdotool key F5");
        // WebKit's own failure text is read as a network failure: the recording is kept.
        ASSERT_TRUE(wait_until([&] { return invoke(app, "pending_list").size() == 1; }, 15s)) << page_log(app);
        ASSERT_TRUE(wait_until([&] { return invoke(app, "pending_list")[0]["retry_count"] == 1; }, 10s));
        EXPECT_NE(page_log(app).find("transcribe failed: Failed to fetch"), std::string::npos) << page_log(app);
        ASSERT_TRUE(back_at_rest(app));
        EXPECT_FALSE(target.last("text ").has_value()) << "nothing was pasted";
        EXPECT_EQ(page(app, "return document.getElementById('pending-badge').textContent;"), "1");

        // The service is back; the user asks for the retry.
        service = std::make_unique<StandInService>(std::vector<std::string>{"--state", state});
        ASSERT_TRUE(service->started());
        page(app, "document.getElementById('pending-retry-btn').click(); return null;");
        ASSERT_TRUE(wait_until([&] { return invoke(app, "pending_list").empty(); }, 20s)) << page_log(app);
        // Announced in the overlay for three seconds, then logged with the toast.
        EXPECT_TRUE(wait_until([&] { return page_log(app).find(" delivered (") != std::string::npos; }, 10s))
            << page_log(app);
        EXPECT_FALSE(target.last("text ").has_value()) << "a late text goes to the clipboard only";
        Json kept = invoke(app, "history_list");
        ASSERT_EQ(kept.size(), 1u) << kept.dump();
        EXPECT_EQ(kept[0]["delivery"], "clipboard");
        EXPECT_GT(kept[0]["text"].get<std::string>().size(), 20u);
        EXPECT_TRUE(wait_until([&] { return page(app, "return document.getElementById('pending-row').hidden;") == true; },
                               5s));
    });
    EXPECT_EQ(status, 0);
}

TEST_F(Dictation, HeldThroughAutoRepeatOneTakeATapLatchesAndEscapeCancelsUnheard) {
    StandInService service;
    ASSERT_TRUE(service.started());
    sign_in_before_start(data_home(), "holder@dorima.app", {{"hotkey_mode", "hold"}});
    const std::string speech = speech_wav(dir_.root());
    Child target({PASTE_TARGET}, true);
    Window target_id = window_id(target);
    ASSERT_NE(target_id, 0u);

    int status = run_real_shell(linux_platform(), startup_steps(), [&](shell::App& app) {
        ASSERT_NO_FATAL_FAILURE(wait_signed_in(app));
        // The window has read the stored mode (it shows it).
        ASSERT_TRUE(wait_until([&] {
            return page(app, "return document.getElementById('hotkey-mode-picker').value;") == "hold";
        }, 5s));
        ASSERT_EQ(sh("xdotool windowfocus --sync " + std::to_string(target_id)), 0);
        const auto log_count = [&](const std::string& line) {
            const std::string log = page_log(app);
            int n = 0;
            for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
            return n;
        };

        // Held for the whole speech: the server repeats the key all that time, yet one take,
        // ended by the release.
        sh("xdotool keydown F5");
        ASSERT_TRUE(wait_until([&] { return invoke(app, "is_recording") == true; }, 5s));
        ASSERT_TRUE(play_into_microphone(speech, [](auto done) { return wait_until(done, 30s); }));
        EXPECT_EQ(invoke(app, "is_recording"), true) << "the key is still held";
        sh("xdotool keyup F5");
        ASSERT_TRUE(wait_until([&] { return target.last("text ").has_value(); }, 20s)) << page_log(app);
        EXPECT_EQ(log_count("recording started"), 1) << page_log(app);
        EXPECT_EQ(uploads().finals, 1);
        EXPECT_TRUE(wait_until([&] { return page_log(app).find("pasted (confirmed in ") != std::string::npos; }, 5s))
            << page_log(app);
        ASSERT_TRUE(back_at_rest(app));

        // A tap: the take runs on without the key until the next press.
        const std::string first = *target.last("text ");
        sh("xdotool key F5");
        ASSERT_TRUE(wait_until([&] { return invoke(app, "is_recording") == true; }, 5s));
        ASSERT_TRUE(play_into_microphone(speech, [](auto done) { return wait_until(done, 30s); }));
        EXPECT_EQ(invoke(app, "is_recording"), true) << "latched by the tap";
        sh("xdotool key F5");
        ASSERT_TRUE(wait_until([&] { return target.last("text ") != first; }, 20s)) << page_log(app);
        EXPECT_EQ(uploads().finals, 2);
        ASSERT_TRUE(back_at_rest(app));

        // Escape before the first preview: nothing of the take reaches the service or the disk.
        const Uploads before = uploads();
        const std::string pasted = *target.last("text ");
        sh("xdotool key F5");
        ASSERT_TRUE(wait_until([&] { return invoke(app, "is_recording") == true; }, 5s));
        settle(300ms);
        sh("xdotool key Escape");
        ASSERT_TRUE(wait_until([&] { return invoke(app, "is_recording") == false; }, 3s));
        EXPECT_TRUE(wait_until([&] { return overlay_text(app) == "Запись отменена"; }, 3s)) << overlay_text(app);
        EXPECT_TRUE(wait_until([&] { return !app.is_window_visible("overlay"); }, 5s));
        settle(1500ms);
        EXPECT_EQ(uploads(), before) << "no preview, no final";
        EXPECT_EQ(invoke(app, "pending_list"), Json::array());
        EXPECT_EQ(invoke(app, "history_list").size(), 2u);
        EXPECT_EQ(target.last("text "), pasted);
        EXPECT_EQ(log_count("recording cancelled"), 1);
    });
    EXPECT_EQ(status, 0);
}

TEST_F(Dictation, APasteNobodyReadsLeavesTheTextOnTheClipboardAndIsNotSentAgain) {
    StandInService service;
    ASSERT_TRUE(service.started());
    sign_in_before_start(data_home(), "ignored@dorima.app");
    const std::string speech = speech_wav(dir_.root());
    // An application that takes no paste, and a clipboard manager that reads every new clipboard.
    Child target({PASTE_TARGET, "--ignore-paste"}, true);
    Window target_id = window_id(target);
    ASSERT_NE(target_id, 0u);
    Child manager({CLIPBOARD_MANAGER}, true);
    ASSERT_TRUE(wait_until([&] { return manager.last("ready").has_value(); }, 5s));

    int status = run_real_shell(linux_platform(), startup_steps(), [&](shell::App& app) {
        ASSERT_NO_FATAL_FAILURE(wait_signed_in(app));
        ASSERT_EQ(sh("xdotool windowfocus --sync " + std::to_string(target_id)), 0);
        sh("xdotool key F5");
        ASSERT_TRUE(wait_until([&] { return invoke(app, "is_recording") == true; }, 5s));
        ASSERT_TRUE(play_into_microphone(speech, [](auto done) { return wait_until(done, 30s); }));
        sh("xdotool key F5");
        EXPECT_TRUE(wait_until([&] { return overlay_text(app) == "Текст в буфере обмена — Ctrl+V"; }, 20s))
            << page_log(app);
        EXPECT_TRUE(wait_until([&] { return page_log(app).find("paste not confirmed") != std::string::npos; }, 5s));
        EXPECT_EQ(target.last("key "), "ctrl+v");
        EXPECT_FALSE(target.last("text ").has_value());
        // The manager did read our text (its first read; the second, 60 ms later, is its own
        // affair), and that read confirmed nothing.
        EXPECT_TRUE(wait_until([&] { return manager.last("read ").has_value(); }, 5s)) << "the manager did not read the text";
        Json kept = invoke(app, "history_list");
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0]["delivery"], "clipboard");
        ASSERT_TRUE(wait_until([&] { return !app.is_window_visible("overlay"); }, 10s));
        // The take was transcribed once; nothing is left to send it again.
        EXPECT_EQ(invoke(app, "pending_list"), Json::array());
        page(app, "document.getElementById('pending-retry-btn')?.click(); return null;");
        settle(2s);
        EXPECT_EQ(uploads().finals, 1);
    });
    EXPECT_EQ(status, 0);
}
