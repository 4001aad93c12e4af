/*
 * Binds the dictation key and turns its presses and releases into broadcasts. Outside Wayland the
 * key is registered with the shell; on Wayland it goes to the desktop's shortcut service or,
 * without one, becomes a hint for a binding by hand, and the outcome is published as a route. The
 * event handlers only emit and keep no state. The registered key, the route and the flag for the
 * Escape grab live in core.state under hotkey_lock.
 */
#include "desktop/hotkey.h"

#include "desktop/desktop_shortcuts.h"
#include "runtime/core.h"
#include "records/settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

namespace dorima {

namespace {

// The tail shared by the three refusal lines: "add Ctrl, Alt or Super".
constexpr std::string_view add_modifier = "добавьте Ctrl, Alt или Super";

bool types_text(const std::string& key) {
    constexpr std::string_view punctuation = "-=[];'`,./\\";
    static const std::vector<std::string> keypad = {"NumpadAdd", "NumpadSubtract", "NumpadMultiply",
                                                    "NumpadDivide", "NumpadDecimal"};
    // The cast is needed because std::isalnum is undefined for negative char values.
    if (key.size() == 1)
        return std::isalnum(static_cast<unsigned char>(key[0])) ||
               punctuation.find(key[0]) != std::string_view::npos;
    // "Numpad" plus one character, so "Numpad7" passes; longer names such as "NumpadAdd" are
    // looked up in the list.
    if (key.size() == 7 && key.starts_with("Numpad"))
        return std::isdigit(static_cast<unsigned char>(key[6]));
    return std::ranges::find(keypad, key) != keypad.end();
}

// Keys that move the caret or change text without typing a visible character. Function keys and
// Escape are not among them, so hotkey_refusal lets those stand alone.
bool edits_text(const std::string& key) {
    static const std::vector<std::string> named = {
        "Enter", "Tab",  "Backspace", "Delete", "Up",       "Down",       "Left",
        "Right", "Home", "End",       "PageUp", "PageDown", "NumpadEnter"};
    return std::ranges::find(named, key) != named.end();
}

} // namespace

std::optional<std::string> hotkey_refusal(const Hotkey& hotkey) {
    // Shift is left out of the mask because a shifted key still types: Shift+A is refused, while
    // Ctrl+A passes.
    if (hotkey.modifiers & (shell::ModControl | shell::ModAlt | shell::ModSuper))
        return std::nullopt;
    if (types_text(hotkey.key))
        return "Одна буквенная клавиша будет перехвачена во всех программах — " +
               std::string(add_modifier);
    if (hotkey.key == "Space")
        return "Пробел будет перехвачен во всех программах — " + std::string(add_modifier);
    if (edits_text(hotkey.key))
        return "Клавиша " + hotkey.key + " нужна для набора текста во всех программах — " +
               std::string(add_modifier);
    return std::nullopt;
}

std::expected<void, std::string> register_startup_hotkey(shell::App& app, Core& core) {
    auto parsed = shell::parse_shortcut(settings::load(app.data_dir()).hotkey);
    // A key stored by an earlier version that took letters alone gives way to F5 as well.
    if (parsed && hotkey_refusal(*parsed))
        std::cerr << "[hotkey] stored " << shell::to_string(*parsed) << " types text; F5 instead\n";
    // F5 is neither a typing nor an editing key, so the replacement needs no second check.
    if (!parsed || hotkey_refusal(*parsed))
        parsed = shell::parse_shortcut("F5");
    // Success here means only that the request was made; the desktop's answer arrives later as a
    // route.
    if (core.platform.wayland) {
        bind_desktop_hotkey(app, core, *parsed);
        return {};
    }
    if (auto registered = app.register_shortcut(*parsed); !registered) return registered;
    std::lock_guard lock(core.state.hotkey_lock);
    // Recorded only after the registration succeeded; take_cancel_key compares Escape with it.
    core.state.registered_hotkey = *parsed;
    return {};
}

namespace {

void set_route(shell::App& app, Core& core, HotkeyRoute route) {
    std::cerr << "[hotkey] route: " << route.kind << (route.trigger.empty() ? "" : " (" + route.trigger + ")") << "\n";
    // Built before the route is moved into the state. The lock is released before the emit, so the
    // broadcast does not run under it.
    auto json = hotkey_route_json(route);
    {
        std::lock_guard lock(core.state.hotkey_lock);
        core.state.hotkey_route = std::move(route);
    }
    app.emit("hotkey-route", json);
}

std::string desktop_name() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    return desktop ? desktop : "";
}

} // namespace

std::string binding_hint(std::string_view desktop, const Hotkey& hotkey) {
    std::string key = shell::to_string(hotkey);
    // Searched for as a part of the string, since XDG_CURRENT_DESKTOP may list several names
    // separated by colons.
    if (desktop.find("sway") != std::string_view::npos)
        return "Назначьте клавишу в конфигурации sway: bindsym " + key + " exec dorima --toggle";
    return "Рабочий стол не даёт глобальных сочетаний: назначьте " + key +
           " в его настройках клавиатуры на команду «dorima --toggle»";
}

shell::Json hotkey_route_json(const HotkeyRoute& route) {
    return shell::Json{{"route", route.kind}, {"trigger", route.trigger}, {"hint", route.hint}};
}

void bind_desktop_hotkey(shell::App& app, Core& core, const Hotkey& hotkey) {
    {
        std::lock_guard lock(core.state.hotkey_lock);
        // This is the key asked for, stored before any answer; the trigger the desktop really
        // chose is kept in the route.
        core.state.registered_hotkey = hotkey;
    }
    if (!core.platform.desktop_shortcuts) {
        set_route(app, core, {"binding", "", binding_hint(desktop_name(), hotkey)});
        return;
    }
    // Set before the bind, so that a change reported right after it is not missed. The callbacks
    // hold app and core by reference, so both must outlive the service's use of them.
    core.platform.desktop_shortcuts->watch_trigger(
        [&app, &core](const std::string& trigger) { set_route(app, core, {"portal", trigger, ""}); });
    // Dictation and cancel arrive through separate callbacks, so the event handler can be given an
    // empty Hotkey: it differs from cancel_key and takes the press and release branch.
    core.platform.desktop_shortcuts->bind(
        hotkey,
        [&app, &core, hotkey](std::expected<std::string, std::string> bound) {
            if (bound) return set_route(app, core, {"portal", *bound, ""});
            std::cerr << "[hotkey] " << bound.error() << "\n";
            set_route(app, core, {"binding", "", binding_hint(desktop_name(), hotkey)});
        },
        [&app](shell::ShortcutState state) { handle_hotkey_event(app, Hotkey{}, state); },
        [&app] { handle_cancel_event(app); });
}

void handle_hotkey_event(shell::App& app, const Hotkey& hotkey, shell::ShortcutState state) {
    // Escape acts on the press; its release is swallowed here, or it would go out as
    // "hotkey-released".
    if (hotkey == cancel_key) {
        if (state == shell::ShortcutState::Pressed) handle_cancel_event(app);
        return;
    }
    app.emit(state == shell::ShortcutState::Pressed ? "hotkey-pressed" : "hotkey-released", nullptr);
}

void handle_cancel_event(shell::App& app) { app.emit("hotkey-cancel", nullptr); }

void take_cancel_key(shell::App& app, Core& core) {
    if (core.platform.wayland) return;
    std::lock_guard lock(core.state.hotkey_lock);
    // If Escape is the dictation key itself, it is already registered, and taking it here would
    // make give_back_cancel_key unregister the dictation key at the end of the take.
    if (core.state.cancel_key_taken || core.state.registered_hotkey == cancel_key) return;
    if (auto taken = app.register_shortcut(cancel_key); !taken) {
        std::cerr << "[hotkey] Escape cannot cancel this take: " << taken.error() << "\n";
        return;
    }
    core.state.cancel_key_taken = true;
}

void give_back_cancel_key(shell::App& app, Core& core) {
    std::lock_guard lock(core.state.hotkey_lock);
    // Without a grab there is nothing to undo, so a second call, or one after a failed grab, does
    // nothing.
    if (!core.state.cancel_key_taken) return;
    (void)app.unregister_shortcut(cancel_key);
    // Cleared whatever the unregistering answered, so the next take tries the grab again.
    core.state.cancel_key_taken = false;
}

} // namespace dorima
