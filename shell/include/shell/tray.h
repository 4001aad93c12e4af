#pragma once
// The tray icon with its menu. Handlers run on the main thread.
#include <functional>
#include <string>
#include <vector>

namespace shell {

class App;

struct TrayMenuItem {
    std::string id;
    std::string label;
};

struct TraySpec {
    std::string id;
    bool icon_as_template = true;     // drawn monochrome where the tray supports it
    bool menu_on_left_click = false;  // the menu opens on a right click only
    std::vector<TrayMenuItem> menu;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Up;
};

// What the icon says beyond the application's name: while a take records, a red dot on the
// icon and a tooltip of its own.
struct TrayLook {
    bool recording = false;
    std::string tooltip; // empty: the application's name

    bool operator==(const TrayLook&) const = default;
};

struct TrayHandlers {
    std::function<void(App&, const TrayEvent&)> on_event;
    std::function<void(App&, const std::string& item_id)> on_menu;
};

} // namespace shell
