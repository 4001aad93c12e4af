// Windows, tray, second launches and sign-in links on the headless shell.
#include "deep_link.h"
#include "fake_audio_host.h"
#include "fake_secret_store.h"
#include "lib.h"
#include "lifecycle.h"
#include "settings.h"

#include <shell/headless.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace dorima;
using shell::Json;
namespace fs = std::filesystem;

namespace {

struct Fixture {
    fs::path dir = fs::temp_directory_path() / ("dorima-lifecycle-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(counter++));
    std::shared_ptr<dorima::testing::FakeSecretStore> store = std::make_shared<dorima::testing::FakeSecretStore>();
    shell::HeadlessBackend backend;
    static inline int counter = 0;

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
    Core& core() { return *std::static_pointer_cast<Core>(app().setup().state); }
    std::vector<shell::DeliveredEvent> events() {
        app().pump();
        return app().events();
    }
};

} // namespace

TEST(SignInLink, ParsesOnlyAuthLinksOfOurSchemeWithFormDecoding) {
    struct Case {
        const char* url;
        std::optional<std::string> token;
        std::optional<std::string> email;
    };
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
        EXPECT_EQ(link->email, c.email);
    }
}

TEST(SignInLink, StoresTheSessionAnnouncesItAndRaisesTheWindow) {
    Fixture f;
    f.store->put("auth_email", "old@dorima.app");
    f.app().hide_window("main");
    ::testing::internal::CaptureStderr();
    f.app().open_urls({"dorima://auth?token=tok-1&token=tok-2", "https://elsewhere/?token=x"});
    std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(f.store->item("auth_token"), "tok-2");
    EXPECT_EQ(f.store->item("auth_email"), "old@dorima.app");
    auto mirror = settings::load(f.dir);
    EXPECT_EQ(mirror.auth_token, "tok-2");
    EXPECT_EQ(mirror.auth_email, "old@dorima.app");
    auto events = f.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "auth-deep-link");
    EXPECT_EQ(events[0].payload, (Json{{"email", "old@dorima.app"}, {"token", "tok-2"}}));
    EXPECT_TRUE(f.app().is_window_visible("main"));
    EXPECT_TRUE(f.app().window("main")->focused);
    EXPECT_EQ(log, "");
}

TEST(SignInLink, AFailedStoreIsLoggedAndTheMirrorStillCarriesTheSession) {
    Fixture f;
    f.store->refused_stores.insert("auth_token");
    ::testing::internal::CaptureStderr();
    f.app().open_urls({"dorima://auth?token=secret-token&email=me%40dorima.app"});
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "[deep-link] keychain save failed: keyring set (auth_token): the collection is locked\n");
    EXPECT_FALSE(f.store->item("auth_email")) << "the e-mail is written only after the token";
    EXPECT_EQ(settings::load(f.dir).auth_token, "secret-token");
    ASSERT_EQ(f.events().size(), 1u);
}

TEST(SignInLink, AFailedSettingsSaveSendsNothingAndLeavesTheWindow) {
    Fixture f;
    f.app().hide_window("main");
    // The data directory is a file: the mirror cannot be written.
    fs::path file = f.dir / "not-a-dir";
    std::ofstream(file) << "x";
    f.app().set_data_dir(file);
    ::testing::internal::CaptureStderr();
    f.app().open_urls({"dorima://auth?token=secret-token&email=me%40dorima.app"});
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.starts_with("[deep-link] settings save failed: ")) << log;
    EXPECT_EQ(log.find("secret-token"), std::string::npos);
    EXPECT_EQ(log.find("me@dorima.app"), std::string::npos);
    EXPECT_TRUE(f.events().empty());
    EXPECT_FALSE(f.app().is_window_visible("main"));
}

TEST(SignInLink, OtherLinksChangeNothingAndSendNothing) {
    Fixture f;
    f.app().hide_window("main");
    f.app().open_urls({"dorima://login?token=t", "dorima://auth?email=a%40b.ru",
                       "dorima://auth?token=", "mailto:x@y"});
    EXPECT_TRUE(f.store->calls.empty());
    EXPECT_FALSE(fs::exists(f.dir / "settings.json"));
    EXPECT_TRUE(f.events().empty());
    EXPECT_FALSE(f.app().is_window_visible("main"));
}

TEST(Lifecycle, ClosingTheMainWindowOnlyHidesIt) {
    Fixture f;
    ::testing::internal::CaptureStderr();
    auto closed = f.app().fire({shell::RunEventKind::CloseRequested, "main"});
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed.prevent);
    EXPECT_TRUE(f.app().has_window("main"));
    EXPECT_FALSE(f.app().is_window_visible("main"));
    EXPECT_EQ(log, "[lifecycle] main window hidden (still in tray)\n");

    if (!f.app().has_window("overlay")) {
        ASSERT_TRUE(f.app().create_window({.label = "overlay", .url = "overlay.html"}));
    }
    EXPECT_FALSE(f.app().fire({shell::RunEventKind::CloseRequested, "overlay"}).prevent);
}

TEST(Lifecycle, ReopenShowsTheHiddenWindowOnly) {
    Fixture f;
    ::testing::internal::CaptureStderr();
    shell::RunEvent visible{shell::RunEventKind::Reopen};
    visible.has_visible_windows = true;
    f.app().fire(visible);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    f.app().hide_window("main");
    ::testing::internal::CaptureStderr();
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
    EXPECT_FALSE(tray->menu_on_left_click);
    ASSERT_EQ(tray->menu.size(), 2u);
    EXPECT_EQ(tray->menu[0].id, "tray_show");
    EXPECT_EQ(tray->menu[0].label, "Открыть ДОРИМА");
    EXPECT_EQ(tray->menu[1].id, "tray_quit");
    EXPECT_EQ(tray->menu[1].label, "Выход");

    using K = shell::TrayEvent::Kind;
    using B = shell::MouseButton;
    using S = shell::ButtonState;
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
    f.app().tray_menu("something_else");
    EXPECT_FALSE(f.app().is_window_visible("main"));
    f.app().tray_menu("tray_show");
    EXPECT_TRUE(f.app().is_window_visible("main"));
    EXPECT_FALSE(f.app().exit_status());
}

TEST(Lifecycle, QuitStopsARunningTakeAndExitsWithZeroLeavingTheQueue) {
    Fixture f;
    auto host = FakeAudioHost::make();
    ASSERT_TRUE(f.core().state.recorder.start(host));
    ASSERT_TRUE(host->deliver(std::vector<float>(480, 0.25f)));
    fs::create_directories(f.dir / "pending");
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
    f.app().second_launch({"--whatever"}, "/tmp");
    EXPECT_TRUE(f.app().is_window_visible("main"));
    EXPECT_TRUE(f.app().window("main")->focused);
}

TEST(Lifecycle, AFailingTrayFailsStartUp) {
    shell::HeadlessBackend backend;
    std::vector<StartupStep> steps = startup_steps();
    steps.insert(steps.begin(), {"make-tray-fail", [](shell::App& app, Core&) -> std::expected<void, std::string> {
                                     static_cast<shell::HeadlessApp&>(app).fail_tray("no icon");
                                     return {};
                                 }});
    ::testing::internal::CaptureStderr();
    EXPECT_NE(run_with(Platform{}, backend, steps), 0);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("tray: no icon"), std::string::npos);
}
