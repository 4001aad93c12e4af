/*
 * Turns one set of Facts into the doctor's report. lines() judges each topic from the facts alone,
 * render() prints the result with a mark per line, and status() reduces the same list to an exit
 * code. The three share no state, so a caller builds the list once and hands it to both. A line's
 * two flags do different work: ok picks the mark, while needed decides whether a failure counts in
 * the exit code.
 */
#include "app/doctor.h"

#include "desktop/hotkey.h"

#include <sstream>

namespace dorima::doctor {

namespace {

// A substring search, because XDG_CURRENT_DESKTOP may be a colon-separated list: "ubuntu:GNOME"
// matches as well as "GNOME".
bool desktop_bridges_clipboard(const std::string& desktop) {
    // GNOME's compositor hands XWayland's clipboard to native applications whichever window has
    // the focus; KDE Plasma's and the wlroots compositors only while an X11 window is active
    // (they offer data-control instead).
    return desktop.find("GNOME") != std::string::npos;
}

} // namespace

std::vector<Line> lines(const Facts& f) {
    std::vector<Line> out;
    const std::string desktop = f.desktop.empty() ? "" : " (" + f.desktop + ")";
    if (!f.display)
        out.push_back({false,
                       f.wayland ? "Сеанс: Wayland" + desktop + ", но XWayland не отвечает — включите XWayland в композиторе"
                                 : "Сеанс: нет X-дисплея — запустите ДОРИМА из графического сеанса",
                       true});
    else
        out.push_back({true, std::string("Сеанс: ") + (f.wayland ? "Wayland" : "X11") + desktop, true});

    // The settings text may not parse. The fallback guarantees a value for the unchecked
    // dereferences below, so its own text must stay parseable.
    auto hotkey = shell::parse_shortcut(f.hotkey);
    if (!hotkey) hotkey = shell::parse_shortcut("F5");
    // The order is a preference: a portal wins over a sway binding. An empty sway_binding counts
    // as no binding and ends in the hint.
    if (!f.wayland)
        out.push_back({f.display, "Хоткей: " + shell::to_string(*hotkey) + ", перехват клавиш X11", true});
    else if (f.portal_shortcuts)
        out.push_back({true, "Хоткей: через портал глобальных сочетаний (клавишу утвердит рабочий стол)", true});
    else if (f.sway_binding.value_or(false))
        out.push_back({true, "Хоткей: привязка клавиши в sway запускает dorima --toggle", true});
    else
        out.push_back({false, "Хоткей: " + binding_hint(f.desktop, *hotkey), true});

    // Not needed in any branch: when keys cannot be sent, the text still waits in the clipboard
    // for a manual paste.
    if (!f.wayland)
        out.push_back({f.xtest,
                       f.xtest ? "Вставка: Ctrl+V через XTest"
                               : "Вставка: у X-сервера нет XTest — текст останется в буфере обмена, вставляйте Ctrl+V",
                       false});
    else if (f.portal_remote_desktop)
        out.push_back({true,
                       f.portal_token ? "Вставка: через портал удалённого ввода, разрешение уже дано"
                                      : "Вставка: через портал удалённого ввода (рабочий стол спросит разрешение при запуске)",
                       false});
    else if (f.virtual_keyboard)
        out.push_back({true, "Вставка: Ctrl+V с виртуальной клавиатуры Wayland", false});
    else
        out.push_back({false, "Вставка: рабочий стол не даёт вводить клавиши — текст останется в буфере обмена, вставляйте Ctrl+V",
                       false});

    // data-control is tried first since it does not depend on XWayland; the bridge does, so there
    // the display decides the mark.
    if (!f.wayland)
        out.push_back({f.display, "Буфер обмена: X11, его видят все приложения", true});
    else if (f.data_control)
        out.push_back({true, "Буфер обмена: Wayland (data-control), его видят все приложения", true});
    else if (desktop_bridges_clipboard(f.desktop))
        out.push_back({f.display, "Буфер обмена: через XWayland, рабочий стол передаёт его приложениям Wayland", true});
    else
        out.push_back({false, "Буфер обмена: не дойдёт до приложений Wayland — нужен композитор с протоколом data-control", true});

    if (f.microphone)
        out.push_back({true, "Микрофон: " + *f.microphone, true});
    else
        out.push_back({false, "Микрофон: нет устройства ввода — подключите микрофон или выберите его в настройках звука", true});

    out.push_back({f.secret_store,
                   f.secret_store ? "Хранилище паролей: Secret Service"
                                  : "Хранилище паролей: нет Secret Service — установите gnome-keyring, иначе вход не сохранится между запусками",
                   false});

    if (!f.service_error)
        out.push_back({true, "Сервис: " + f.service_url + " отвечает", true});
    else
        out.push_back({false, "Сервис: " + f.service_url + " не отвечает (" + *f.service_error + ") — проверьте соединение", true});

    if (!f.data_dir_problem)
        out.push_back({true, "Папка данных: " + f.data_dir + ", доступна только вам", true});
    else
        out.push_back({false, "Папка данных: " + f.data_dir + " " + *f.data_dir_problem, true});
    return out;
}

// With only the paste line failed the answer is 0; with no microphone it is 1. An empty list gives
// 0.
int status(const std::vector<Line>& lines) {
    for (const auto& line : lines)
        if (line.needed && !line.ok) return 1;
    return 0;
}

// A failed line gets its cross even when it is not needed, so crosses can appear beside exit
// status 0.
std::string render(const std::vector<Line>& lines) {
    std::ostringstream out;
    for (const auto& line : lines) out << (line.ok ? "✓ " : "✗ ") << line.text << "\n";
    return out.str();
}

} // namespace dorima::doctor
