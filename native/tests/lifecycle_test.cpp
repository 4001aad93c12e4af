// Windows, tray, second launches and sign-in links on the headless shell.
#include "desktop/deep_link.h"
#include "fake_audio_host.h"
#include "fake_secret_store.h"
#include "app/lib.h"
#include "desktop/lifecycle.h"
#include "records/settings.h"

#include <shell/headless.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace dorima;
using shell::Json;
namespace fs = std::filesystem;

namespace {

// A complete start-up on the headless shell for one test. Process id and counter together give
// each fixture its own directory, so neither parallel processes nor fixtures within one process
// share files.
struct Fixture {
    fs::path dir = fs::temp_directory_path() / ("dorima-lifecycle-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(counter++));
    std::shared_ptr<dorima::testing::FakeSecretStore> store = std::make_shared<dorima::testing::FakeSecretStore>();
    shell::HeadlessBackend backend;
    // Static, hence initialized before any fixture exists, although it is declared after the
    // member that uses it.
    static inline int counter = 0;

    // The directory is set after run_with has returned, so it holds for what the test does later
    // and not for the start-up steps. Only the main page is reported ready; a test that wants to
    // observe the overlay must report that one itself.
    Fixture() {
        fs::create_directories(dir);
        Platform platform;
        platform.secrets = store;
        run_with(std::move(platform), backend, startup_steps(), [this](shell::Setup&) {});
        app().set_data_dir(dir);
        app().page_ready("main");
    }
    ~Fixture() { fs::remove_all(dir); }
    shell::HeadlessApp& app() { return backend.app(); }
    // The shell keeps the core as an untyped pointer, and the cast is not checked. The reference
    // stays valid after the temporary pointer is gone because the setup still owns the core.
    Core& core() { return *std::static_pointer_cast<Core>(app().setup().state); }
    // Pumps before copying the list, so that what the last call queued is included.
    std::vector<shell::DeliveredEvent> events() {
        app().pump();
        return app().events();
    }
};

} // namespace

TEST(SignInLink, ParsesOnlyAuthLinksOfOurSchemeWithFormDecoding) {
    // An empty token means that the link is refused as a whole. For the e-mail three states
    // differ: not given, given but empty, and given with a value.
    struct Case {
        const char* url;
        std::optional<std::string> token;
        std::optional<std::string> email;
    };
    // The last of repeated keys counts, even when it is empty: "token=first&token=second" yields
    // "second", but "token=t&token=" yields no link. Decoding follows HTML forms, so "+" is a
    // space and "%2B" a plus. The scheme ignores case, and the host must match in full, which
    // "auth.evil" does not.
    const Case cases[] = {
        {"dorima://auth?token=abc&email=a%40b.ru", "abc", "a@b.ru"},
        {"dorima://auth?token=a+b%2Bc%D1%8F", "a b+cя", std::nullopt},
        {"dorima://auth?token=first&token=second&email=x&email=y", "second", "y"},
        {"dorima://auth?email=&token=t", "t", ""},
        {"dorima://auth?token=t&other=1#frag", "t", std::nullopt},
        {"DORIMA://auth?token=t", "t", std::nullopt},
        {"dorima://auth?email=a%40b.ru", std::nullopt, std::nullopt},
        {"dorima://auth?token=", std::nullopt, std::nullopt},
        {"dorima://auth?token=t&token=&email=a", std::nullopt, std::nullopt},
        {"dorima://login?token=t", std::nullopt, std::nullopt},
        {"dorima://auth.evil?token=t", std::nullopt, std::nullopt},
        {"https://auth?token=t", std::nullopt, std::nullopt},
        {"dorima://auth", std::nullopt, std::nullopt},
        {"not a url", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto link = parse_sign_in_link(c.url);
        ASSERT_EQ(link.has_value(), c.token.has_value());
        if (!link) continue;
        EXPECT_EQ(link->token, *c.token);
        // Compares optionals, so "email=" (an empty string) and a link without an e-mail (nullopt)
        // are kept apart.
        EXPECT_EQ(link->email, c.email);
    }
}

// A link names a session but proves nothing about it: the core passes it to the main window,
// whose page checks it with the service and asks the user, and stores nothing itself.
TEST(SignInLink, GoesToTheMainWindowAloneAndStoresNothing) {
    struct Case {
        std::vector<std::string> urls;
        std::vector<Json> payloads; // what the main window is told, in order
    };
    // On the way to the page the difference between no e-mail and an empty one disappears: the
    // link with just "token=junk" is delivered with an empty email field.
    const Case cases[] = {
        {{"dorima://auth?token=tok-1&token=tok-2&email=other%40dorima.app", "https://elsewhere/?token=x"},
         {Json{{"email", "other@dorima.app"}, {"token", "tok-2"}}}},
        {{"dorima://auth?token=junk", "dorima://auth?token=t2&email="},
         {Json{{"email", ""}, {"token", "junk"}}, Json{{"email", ""}, {"token", "t2"}}}},
        {{"dorima://login?token=t", "dorima://auth?email=a%40b.ru", "dorima://auth?token=", "mailto:x@y"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.urls.front());
        Fixture f;
        // Somebody is already signed in, so a link that replaced the session would show in these
        // items.
        f.store->put("auth_token", "signed-in-token");
        f.store->put("auth_email", "me@dorima.app");
        ASSERT_TRUE(f.app().has_window("overlay"));
        // With the overlay ready as well, an event sent to all windows would turn up in the list
        // below.
        f.app().page_ready("overlay");
        // Hidden first, so that its visibility afterwards tells whether a link brought it up.
        f.app().hide_window("main");
        // Counted after the items were planted, and compared as a number: even a mere lookup
        // caused by a link would fail the test.
        const auto store_calls = f.store->calls.size();

        ::testing::internal::CaptureStderr();
        f.app().open_urls(c.urls);
        std::string log = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(f.store->calls.size(), store_calls) << "the secret store was used";
        EXPECT_EQ(f.store->item("auth_token"), "signed-in-token");
        EXPECT_EQ(f.store->item("auth_email"), "me@dorima.app");
        EXPECT_FALSE(fs::exists(f.dir / "settings.json"));
        std::vector<Json> told;
        for (const auto& e : f.events()) {
            // Applies to every event and not just to the sign-in one.
            EXPECT_EQ(e.window, "main") << e.event << " reached another window";
            if (e.event == "auth-deep-link") told.push_back(e.payload);
        }
        EXPECT_EQ(told, c.payloads);
        // Links that are refused must not raise the window: the last case has four of them and
        // leaves it hidden.
        EXPECT_EQ(f.app().is_window_visible("main"), !c.payloads.empty());
        std::string lines;
        for (std::size_t i = 0; i < c.payloads.size(); ++i)
            lines += "[deep-link] sign-in link passed to the main window\n";
        EXPECT_EQ(log, lines);
    }
}

TEST(Lifecycle, ClosingTheMainWindowOnlyHidesIt) {
    Fixture f;
    ::testing::internal::CaptureStderr();
    // The handler answers a close request through prevent; true tells the shell to keep the
    // window.
    auto closed = f.app().fire({shell::RunEventKind::CloseRequested, "main"});
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed.prevent);
    EXPECT_TRUE(f.app().has_window("main"));
    EXPECT_FALSE(f.app().is_window_visible("main"));
    EXPECT_EQ(log, "[lifecycle] main window hidden (still in tray)\n");

    // The overlay is made here if the start-up did not make it, so the check below has a window to
    // work on.
    if (!f.app().has_window("overlay")) {
        ASSERT_TRUE(f.app().create_window({.label = "overlay", .url = "overlay.html"}));
    }
    // Hiding instead of closing is a rule for the main window alone.
    EXPECT_FALSE(f.app().fire({shell::RunEventKind::CloseRequested, "overlay"}).prevent);
}

TEST(Lifecycle, ReopenShowsTheHiddenWindowOnly) {
    Fixture f;
    ::testing::internal::CaptureStderr();
    shell::RunEvent visible{shell::RunEventKind::Reopen};
    // With a window already on screen, the Dock click has nothing to restore and logs nothing.
    visible.has_visible_windows = true;
    f.app().fire(visible);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    f.app().hide_window("main");
    ::testing::internal::CaptureStderr();
    // has_visible_windows stays at its default here, which stands for no visible window.
    f.app().fire({shell::RunEventKind::Reopen});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[lifecycle] main window restored from Dock click\n");
    EXPECT_TRUE(f.app().is_window_visible("main"));
    EXPECT_TRUE(f.app().window("main")->focused);
}

TEST(Lifecycle, TrayHasTwoItemsAndOnlyAReleasedLeftClickToggles) {
    Fixture f;
    auto tray = f.app().tray();
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->id, "main");
    EXPECT_TRUE(tray->icon_as_template);
    // The left click is taken by the toggle, so it must not open the menu as well.
    EXPECT_FALSE(tray->menu_on_left_click);
    ASSERT_EQ(tray->menu.size(), 2u);
    // These ids are what the shell hands back when an item is chosen; the tray_menu calls below
    // use the same strings.
    EXPECT_EQ(tray->menu[0].id, "tray_show");
    EXPECT_EQ(tray->menu[0].label, "Открыть ДОРИМА");
    EXPECT_EQ(tray->menu[1].id, "tray_quit");
    EXPECT_EQ(tray->menu[1].label, "Выход");

    using K = shell::TrayEvent::Kind;
    using B = shell::MouseButton;
    using S = shell::ButtonState;
    // One physical click reports a press and a release. Acting on both would hide the window and
    // show it again at once, so the press is ignored along with the other buttons, the double
    // click and the pointer movements.
    const shell::TrayEvent ignored[] = {{K::Click, B::Left, S::Down}, {K::Click, B::Right, S::Up},
                                        {K::Click, B::Middle, S::Up}, {K::DoubleClick, B::Left, S::Up},
                                        {K::Enter}, {K::Move}, {K::Leave}};
    for (const auto& e : ignored) f.app().tray_event(e);
    EXPECT_TRUE(f.app().is_window_visible("main"));
    f.app().tray_event({K::Click, B::Left, S::Up});
    EXPECT_FALSE(f.app().is_window_visible("main"));
    f.app().tray_event({K::Click, B::Left, S::Up});
    EXPECT_TRUE(f.app().is_window_visible("main"));
    EXPECT_TRUE(f.app().window("main")->focused);

    f.app().hide_window("main");
    // An unknown menu id changes nothing.
    f.app().tray_menu("something_else");
    EXPECT_FALSE(f.app().is_window_visible("main"));
    f.app().tray_menu("tray_show");
    EXPECT_TRUE(f.app().is_window_visible("main"));
    // The exit status stays empty until a quit is requested, so neither toggling nor showing may
    // have set it.
    EXPECT_FALSE(f.app().exit_status());
}

TEST(Lifecycle, QuitStopsARunningTakeAndExitsWithZeroLeavingTheQueue) {
    Fixture f;
    auto host = FakeAudioHost::make();
    ASSERT_TRUE(f.core().state.recorder.start(host));
    // The host accepts samples while the recorder holds the stream. The same call after quitting
    // returns false, which is how the release is noticed.
    ASSERT_TRUE(host->deliver(std::vector<float>(480, 0.25f)));
    fs::create_directories(f.dir / "pending");
    // Only its presence matters here: four bytes are no playable recording, but quitting must
    // leave the file where it is.
    std::ofstream(f.dir / "pending" / "keep.wav") << "RIFF";

    ::testing::internal::CaptureStderr();
    f.app().tray_menu("tray_quit");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[lifecycle] quit requested via tray\n");
    EXPECT_EQ(f.app().exit_status(), 0);
    EXPECT_FALSE(f.core().state.recorder.is_recording());
    EXPECT_FALSE(host->deliver(std::vector<float>(480, 0.25f))) << "the microphone was released";
    EXPECT_TRUE(fs::exists(f.dir / "pending" / "keep.wav"));
}

TEST(Lifecycle, ASecondLaunchRaisesTheMainWindow) {
    Fixture f;
    f.app().hide_window("main");
    // Neither the argument nor the directory means anything to the program; any second start
    // raises the window.
    f.app().second_launch({"--whatever"}, "/tmp");
    EXPECT_TRUE(f.app().is_window_visible("main"));
    EXPECT_TRUE(f.app().window("main")->focused);
}

TEST(Lifecycle, AFailingTrayFailsStartUp) {
    // Does without the fixture, because the fixture drops the status of run_with, and that status
    // is what counts here.
    shell::HeadlessBackend backend;
    std::vector<StartupStep> steps = startup_steps();
    // Goes in front of all other steps, since the failure has to be armed before the step that
    // creates the tray runs.
    steps.insert(steps.begin(), {"make-tray-fail", [](shell::App& app, Core&) -> std::expected<void, std::string> {
                                     // The cast holds because this run uses the headless backend,
                                     // whose app is a HeadlessApp.
                                     static_cast<shell::HeadlessApp&>(app).fail_tray("no icon");
                                     return {};
                                 }});
    ::testing::internal::CaptureStderr();
    EXPECT_NE(run_with(Platform{}, backend, steps), 0);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("tray: no icon"), std::string::npos);
}
