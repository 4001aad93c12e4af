#pragma once
// The platform services the core runs on, handed to run() in one bundle: the real Linux
// ones in the product, fakes with fault switches in tests. Each service header says which
// thread calls it and what it may block on.
#include "audio/audio_host.h"
#include "runtime/tick_clock.h"

#include <array>
#include <expected>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dorima {

class SecretStore;   // records/keystore.h
class Clipboard;     // desktop/inject.h
class SyntheticKeys; // desktop/inject.h
class DesktopShortcuts; // desktop/desktop_shortcuts.h

struct Platform {
    // Null in builds and tests without a store: every session operation then falls back.
    std::shared_ptr<SecretStore> secrets;
    // Null: no input device.
    std::shared_ptr<AudioHost> audio_host;
    // Paces the recording tickers; null: real time.
    std::shared_ptr<TickClock> tick_clock;
    // Null: no clipboard ("clipboard init: …") and no synthetic keys (not trusted).
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<SyntheticKeys> keys;
    // A Wayland session: no key grab of our own reaches native applications there.
    bool wayland = false;
    // Wayland: the desktop's shortcut service; null there means a compositor key binding must
    // run `dorima --toggle`. Unused on X11, where the shell grabs the key.
    std::shared_ptr<DesktopShortcuts> desktop_shortcuts;
    // Asks the desktop once, at start-up, for the permission the paste keys need; empty where
    // there is nothing to ask.
    std::function<void(std::function<void(std::expected<void, std::string>)>)> ask_paste_permission;
    // Where the compositor knows it (sway): the focused output's rectangle as x, y, width,
    // height, so the overlay comes up on the screen the user works on. Empty: the primary monitor.
    std::function<std::optional<std::array<int, 4>>()> focused_output;
    // The names of the application that has the keyboard focus (X11: WM_CLASS instance and
    // class; Wayland: its app id), to pick the paste keys a terminal needs. Empty function or
    // nothing: the route cannot tell.
    std::function<std::optional<std::vector<std::string>>()> focused_app;
    // For the space between two dictations (desktop/paste_join.h), each empty or answering
    // nothing where the route cannot tell: the character before the caret of the focused text
    // field (empty at its start; the accessibility bus, within a short time limit), the window or
    // container with the keyboard focus, and a count of the user's own typing keys and clicks.
    std::function<std::optional<std::string>()> text_before_caret;
    std::function<std::optional<std::string>()> focused_target;
    std::function<std::optional<unsigned long>()> user_inputs;
};

Platform linux_platform();

} // namespace dorima
