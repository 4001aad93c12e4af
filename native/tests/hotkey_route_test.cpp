// How the hotkey and the paste permission reach a Wayland session, on the headless shell: the
// desktop's shortcut service (a fake standing in for the portal) or a compositor key binding.
#include "app/lib.h"
#include "desktop/desktop_shortcuts.h"
#include "desktop/hotkey.h"

#include <shell/headless.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace dorima;
using shell::Json;
namespace fs = std::filesystem;

namespace {

// Plays the desktop's side of the hotkey and paste permission start-up steps on a headless shell
// with Wayland switched on. The fake service only stores the callbacks it is handed, so a test
// acts as the desktop by calling them itself. Fixture runs the two steps, and the tests then
// compare what commands return with the events recorded for the window. The callbacks are empty
// until start-up has bound a shortcut, so a Fixture with the service has to come first.
struct FakeDesktopShortcuts : DesktopShortcuts {
    std::vector<shell::Shortcut> asked;
    Bound done;
    Event on_event;
    Cancel on_cancel;
    std::function<void(const std::string&)> changed;
    void watch_trigger(std::function<void(const std::string&)> c) override { changed = std::move(c); }
    void bind(const shell::Shortcut& preferred, Bound d, Event e, Cancel c) override {
        // The list grows with each bind while the callbacks are overwritten, so a test that fires
        // one after a rebind reaches the latest binding.
        asked.push_back(preferred);
        done = std::move(d);
        on_event = std::move(e);
        on_cancel = std::move(c);
    }
};

struct Fixture {
    // The process id keeps parallel runs apart and the counter keeps fixtures of one run apart:
    // process 4242 gets dorima-route-4242-0, then dorima-route-4242-1.
    fs::path dir = fs::temp_directory_path() / ("dorima-route-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(counter++));
    shell::HeadlessBackend backend;
    std::shared_ptr<FakeDesktopShortcuts> desktop = std::make_shared<FakeDesktopShortcuts>();
    std::function<void(std::expected<void, std::string>)> permission_answer;
    int permission_asks = 0;
    static inline int counter = 0;

    explicit Fixture(bool with_service, bool ask_permission = false) {
        fs::create_directories(dir);
        Platform platform;
        platform.wayland = true;
        // Without the service the fake still exists but nobody binds to it, so its callbacks stay
        // empty and must not be called.
        if (with_service) platform.desktop_shortcuts = desktop;
        // The answer is kept instead of given, which holds the request open until the test calls
        // permission_answer.
        if (ask_permission)
            platform.ask_paste_permission = [this](auto answer) {
                ++permission_asks;
                permission_answer = std::move(answer);
            };
        std::vector<StartupStep> steps;
        // Steps are picked by name and keep their order; a renamed step would silently drop out
        // here and show up only as failing tests.
        for (auto& step : startup_steps())
            if (step.name == "global-hotkey" || step.name == "paste-permission") steps.push_back(step);
        run_with(std::move(platform), backend, steps, [this](shell::Setup&) {});
        app().set_data_dir(dir);
        app().page_ready("main");
    }
    ~Fixture() { fs::remove_all(dir); }
    shell::HeadlessApp& app() { return backend.app(); }
    // Pumps the app before reading, and returns every recorded payload of that event since
    // start-up, so counts add up over a test.
    std::vector<Json> payloads(const std::string& event) {
        app().pump();
        std::vector<Json> found;
        for (auto& e : app().events())
            if (e.event == event) found.push_back(e.payload);
        return found;
    }
    Json route() { return *app().invoke("main", "get_hotkey_route", Json::object()); }
};

} // namespace

TEST(WaylandHotkey, TheDesktopsTriggerIsShownAndItsPressesAreTheHotkey) {
    Fixture f(true);
    // Nothing was saved in the fresh directory, so F5 is the default. The assertion stops the test
    // before an empty done could be called.
    ASSERT_EQ(f.desktop->asked, std::vector<shell::Shortcut>{*shell::parse_shortcut("F5")});
    EXPECT_TRUE(f.app().shortcuts().empty()) << "no key grab of our own on Wayland";
    // Differs from the F5 asked for, which proves that the route shows the desktop's choice and
    // not the preference.
    f.desktop->done(std::string("Ctrl+Alt+D"));
    EXPECT_EQ(f.route(), (Json{{"route", "portal"}, {"trigger", "Ctrl+Alt+D"}, {"hint", ""}}));
    EXPECT_EQ(f.payloads("hotkey-route").back().at("trigger"), "Ctrl+Alt+D");

    // The user picks another key in the desktop's settings: the field follows.
    f.desktop->changed("Super+D");
    EXPECT_EQ(f.route().at("trigger"), "Super+D");
    EXPECT_EQ(f.payloads("hotkey-route").back().at("trigger"), "Super+D");

    f.desktop->on_event(shell::ShortcutState::Pressed);
    f.desktop->on_event(shell::ShortcutState::Released);
    EXPECT_EQ(f.payloads("hotkey-pressed").size(), 1u);
    EXPECT_EQ(f.payloads("hotkey-released").size(), 1u);
    EXPECT_TRUE(f.payloads("hotkey-cancel").empty());
    // The desktop's cancel shortcut cancels, and is no dictation press.
    f.desktop->on_cancel();
    EXPECT_EQ(f.payloads("hotkey-cancel").size(), 1u);
    // Still the one press from before the cancel, as the count is cumulative.
    EXPECT_EQ(f.payloads("hotkey-pressed").size(), 1u);

    // A change in the field binds again and is kept; the desktop's answer follows.
    ASSERT_TRUE(f.app().invoke("main", "set_hotkey", Json{{"combo", "Ctrl+Shift+K"}}));
    EXPECT_EQ(f.desktop->asked.back(), *shell::parse_shortcut("Ctrl+Shift+K"));
    EXPECT_EQ(*f.app().invoke("main", "get_hotkey", Json::object()), "Ctrl+Shift+K");
}

TEST(WaylandHotkey, WithoutTheDesktopsServiceTheWindowSaysHowToBindTheKey) {
    // The flag also decides whether a service exists: false means none at all, true means one that
    // turns the binding down. Both must end in the same route.
    for (bool refused : {false, true}) {
        Fixture f(refused);
        if (refused) f.desktop->done(std::unexpected(std::string("global shortcuts: refused")));
        Json route = f.route();
        EXPECT_EQ(route.at("route"), "binding") << refused;
        EXPECT_NE(route.at("hint").get<std::string>().find("dorima --toggle"), std::string::npos) << route;
        EXPECT_EQ(f.payloads("hotkey-route").back(), route);
    }
}

TEST(WaylandHotkey, BindingHintNamesTheKeyAndTheCompositor) {
    auto f5 = *shell::parse_shortcut("F5");
    EXPECT_EQ(binding_hint("sway", f5), "Назначьте клавишу в конфигурации sway: bindsym F5 exec dorima --toggle");
    // A compositor without its own wording gets the general text, and the lower-case combination
    // comes out as Ctrl+Shift+K.
    EXPECT_EQ(binding_hint("river", *shell::parse_shortcut("ctrl+shift+k")),
              "Рабочий стол не даёт глобальных сочетаний: назначьте Ctrl+Shift+K в его настройках клавиатуры "
              "на команду «dorima --toggle»");
}

TEST(WaylandHotkey, AKeyBindingLaunchIsThePressNotAReopening) {
    Fixture f(false);
    // Hidden first, so that the visibility check after the four launches can tell a press from a
    // reopening.
    f.app().hide_window("main");
    f.app().second_launch({"--toggle"}, "/");
    f.app().second_launch({"--release"}, "/");
    f.app().second_launch({"--press"}, "/");
    f.app().second_launch({"--cancel"}, "/");
    // One press comes from --toggle and one from --press.
    EXPECT_EQ(f.payloads("hotkey-pressed").size(), 2u);
    EXPECT_EQ(f.payloads("hotkey-released").size(), 1u);
    EXPECT_EQ(f.payloads("hotkey-cancel").size(), 1u);
    EXPECT_FALSE(f.app().is_window_visible("main"));
    f.app().second_launch({}, "/");
    EXPECT_TRUE(f.app().is_window_visible("main")) << "a plain second launch still raises the window";
}

TEST(PastePermission, AskedAtStartUpWithTheWindowToldWhy) {
    for (bool granted : {true, false}) {
        Fixture f(false, true);
        EXPECT_EQ(f.permission_asks, 1);
        EXPECT_EQ(*f.app().invoke("main", "get_paste_permission", Json::object()), "asking");
        f.permission_answer(granted ? std::expected<void, std::string>{}
                                    : std::unexpected(std::string("remote desktop: refused by the user")));
        std::vector<Json> told = f.payloads("paste-permission");
        // Comparing the whole list also proves that nothing else was sent, and that the refusal's
        // reason stays out of the payload.
        EXPECT_EQ(told, (std::vector<Json>{"asking", granted ? "granted" : "refused"}));
        EXPECT_EQ(*f.app().invoke("main", "get_paste_permission", Json::object()), granted ? "granted" : "refused");
    }
}
