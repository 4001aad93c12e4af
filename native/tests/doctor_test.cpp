// The doctor's lines and exit status from what its probes found, per kind of session.
#include "app/doctor.h"

#include <gtest/gtest.h>

using namespace dorima::doctor;

namespace {

// The baseline with nothing wrong: an X11 session whose status is 0. Tests copy it and change a
// few facts, so a difference in the result comes from those facts. A field needed for a healthy
// result has to be filled in here, or unrelated cases start to fail.
Facts healthy_x11() {
    Facts f;
    f.desktop = "GNOME";
    f.display = f.xtest = f.bus = f.secret_store = true;
    f.microphone = "устройство ввода по умолчанию, 44100 Гц, 2 кан.";
    f.service_url = "https://api.example";
    f.data_dir = "/home/u/.local/share/app.dorima";
    return f;
}

// Changes only the session kind and the desktop name. The Wayland connection, its protocols, the
// portal services and the sway binding stay at their defaults, so each case switches on what its
// desktop offers.
Facts wayland(std::string desktop) {
    Facts f = healthy_x11();
    f.wayland = true;
    f.xtest = true; // XWayland has it, and it does not count there
    f.desktop = std::move(desktop);
    return f;
}

} // namespace

TEST(Doctor, EachSessionGetsItsRoutesAndTheStatusFollowsTheNeededLines) {
    struct Case {
        const char* name;
        Facts facts;
        std::vector<std::string> expected; // the hotkey, paste and clipboard lines
        int status;
    };
    // A sway session with everything it needs: the protocols for typing and for the clipboard,
    // plus a key bound in its configuration.
    Facts sway_bound = wayland("sway");
    sway_bound.wayland_connected = sway_bound.virtual_keyboard = sway_bound.data_control = true;
    sway_bound.sway_binding = true;
    // Differs from sway_bound in one flag, so that flag alone turns the hotkey line from ✓ to ✗
    // and the status from 0 to 1.
    Facts sway_unbound = sway_bound;
    sway_unbound.sway_binding = false;
    Facts gnome = wayland("GNOME");
    // The token decides the wording of the paste line: with it the permission is already given,
    // without it, as in the KDE case below, the desktop will ask at startup.
    gnome.portal_shortcuts = gnome.portal_remote_desktop = gnome.portal_token = true;
    // A desktop whose portal offers neither service, and no wlroots protocols.
    Facts refused = wayland("GNOME");
    // KDE Plasma hands XWayland's clipboard on only while an X11 window is active.
    Facts kde_without_data_control = wayland("KDE");
    // Hotkey and paste both work through the portal here, so the status of 1 comes from the
    // clipboard line alone.
    kde_without_data_control.portal_shortcuts = kde_without_data_control.portal_remote_desktop = true;
    Facts bare_wlroots = wayland("river");
    // Connected to Wayland, but with neither a virtual keyboard nor data-control, so all three
    // routes fail.
    bare_wlroots.wayland_connected = true;
    Facts no_xtest = healthy_x11();
    no_xtest.xtest = false;
    // The rows also show which lines count towards the status. Without XTest the paste line fails
    // alone and the status stays 0, because the text still reaches the clipboard. Each row with
    // status 1 has a failed hotkey or clipboard line.
    const std::vector<Case> cases = {
        {"X11", healthy_x11(),
         {"✓ Хоткей: F5, перехват клавиш X11", "✓ Вставка: Ctrl+V через XTest", "✓ Буфер обмена: X11, его видят все приложения"},
         0},
        {"X11 without XTest: the text waits on the clipboard, a dictation still works", no_xtest,
         {"✓ Хоткей: F5, перехват клавиш X11",
          "✗ Вставка: у X-сервера нет XTest — текст останется в буфере обмена, вставляйте Ctrl+V",
          "✓ Буфер обмена: X11, его видят все приложения"},
         0},
        {"sway with the binding", sway_bound,
         {"✓ Хоткей: привязка клавиши в sway запускает dorima --toggle", "✓ Вставка: Ctrl+V с виртуальной клавиатуры Wayland",
          "✓ Буфер обмена: Wayland (data-control), его видят все приложения"},
         0},
        {"sway without it", sway_unbound,
         {"✗ Хоткей: Назначьте клавишу в конфигурации sway: bindsym F5 exec dorima --toggle",
          "✓ Вставка: Ctrl+V с виртуальной клавиатуры Wayland",
          "✓ Буфер обмена: Wayland (data-control), его видят все приложения"},
         1},
        {"GNOME with the portal", gnome,
         {"✓ Хоткей: через портал глобальных сочетаний (клавишу утвердит рабочий стол)",
          "✓ Вставка: через портал удалённого ввода, разрешение уже дано",
          "✓ Буфер обмена: через XWayland, рабочий стол передаёт его приложениям Wayland"},
         0},
        {"a desktop that offers no portal service", refused,
         {"✗ Хоткей: Рабочий стол не даёт глобальных сочетаний: назначьте F5 в его настройках клавиатуры на команду «dorima --toggle»",
          "✗ Вставка: рабочий стол не даёт вводить клавиши — текст останется в буфере обмена, вставляйте Ctrl+V",
          "✓ Буфер обмена: через XWayland, рабочий стол передаёт его приложениям Wayland"},
         1},
        {"KDE Plasma without data-control", kde_without_data_control,
         {"✓ Хоткей: через портал глобальных сочетаний (клавишу утвердит рабочий стол)",
          "✓ Вставка: через портал удалённого ввода (рабочий стол спросит разрешение при запуске)",
          "✗ Буфер обмена: не дойдёт до приложений Wayland — нужен композитор с протоколом data-control"},
         1},
        {"wlroots without data-control", bare_wlroots,
         {"✗ Хоткей: Рабочий стол не даёт глобальных сочетаний: назначьте F5 в его настройках клавиатуры на команду «dorima --toggle»",
          "✗ Вставка: рабочий стол не даёт вводить клавиши — текст останется в буфере обмена, вставляйте Ctrl+V",
          "✗ Буфер обмена: не дойдёт до приложений Wayland — нужен композитор с протоколом data-control"},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = lines(c.facts);
        // Guards the fixed positions used below: a shorter list would be read past its end, and an
        // added line might shift the three routes.
        ASSERT_EQ(found.size(), 8u);
        std::vector<std::string> routes;
        // Entries 1 to 3 are the hotkey, paste and clipboard lines, in that order. A line keeps
        // its flag and its text apart, so the mark is put in front here.
        for (int i = 1; i <= 3; ++i) routes.push_back((found[i].ok ? "✓ " : "✗ ") + found[i].text);
        EXPECT_EQ(routes, c.expected);
        EXPECT_EQ(status(found), c.status);
    }
}

TEST(Doctor, AnyMissingNecessityFailsWithItsFixAndTheOptionalOnesDoNot) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(Facts&);
        std::string line;
        int status;
    };
    // Each row breaks one thing in the healthy X11 facts. The last two keep status 0: a missing
    // secret store still prints ✗, while an unreadable hotkey even prints ✓, since F5 takes its
    // place.
    const std::vector<Case> cases = {
        {"no microphone", [](Facts& f) { f.microphone.reset(); },
         "✗ Микрофон: нет устройства ввода — подключите микрофон или выберите его в настройках звука", 1},
        {"service down", [](Facts& f) { f.service_error = "Couldn't connect to server"; },
         "✗ Сервис: https://api.example не отвечает (Couldn't connect to server) — проверьте соединение", 1},
        {"data folder open to others",
         [](Facts& f) { f.data_dir_problem = "открыта другим пользователям — chmod 700 " + f.data_dir; },
         "✗ Папка данных: /home/u/.local/share/app.dorima открыта другим пользователям — chmod 700 "
         "/home/u/.local/share/app.dorima",
         1},
        {"no display", [](Facts& f) { f.display = false; },
         "✗ Сеанс: нет X-дисплея — запустите ДОРИМА из графического сеанса", 1},
        {"no secret store: sign-in is not kept, dictation works", [](Facts& f) { f.secret_store = false; },
         "✗ Хранилище паролей: нет Secret Service — установите gnome-keyring, иначе вход не сохранится между запусками", 0},
        {"a hotkey that does not parse falls back to F5", [](Facts& f) { f.hotkey = "Ctrl+"; },
         "✓ Хоткей: F5, перехват клавиш X11", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so changes do not pile up from one row to the next.
        Facts f = healthy_x11();
        c.change(f);
        auto found = lines(f);
        std::string text = render(found);
        // Looks in the rendered text, marks included, unlike the test above, which adds the marks
        // itself. The newline makes the match run to the end of the line, so extra words after the
        // expected text fail.
        EXPECT_NE(text.find(c.line + "\n"), std::string::npos) << text;
        EXPECT_EQ(status(found), c.status);
    }
}
