/*
 * Keeps the application alive behind its tray icon: closing the main window hides it, and a tray
 * click, the tray menu or a Dock click brings it back. create_tray hands the shell the handlers
 * defined here, which act on the window labelled main_label. The tray's exit item goes through
 * quit_app, which stops a running recording before it ends the application.
 */
#include "desktop/lifecycle.h"

#include <iostream>

namespace dorima {

namespace {
constexpr const char* main_label = "main";
}

void on_run_event(shell::App& app, shell::RunEvent& event) {
    using Kind = shell::RunEventKind;
    // Setting `prevent` keeps the shell from going on with the close; close requests for other
    // windows pass through unchanged.
    if (event.kind == Kind::CloseRequested && event.window == main_label) {
        event.prevent = true;
        app.hide_window(main_label);
        std::cerr << "[lifecycle] main window hidden (still in tray)\n";
    } else if (event.kind == Kind::Reopen && !event.has_visible_windows) {
        if (!app.has_window(main_label)) return;
        app.show_window(main_label);
        app.focus_window(main_label);
        app.unminimize_window(main_label);
        std::cerr << "[lifecycle] main window restored from Dock click\n";
    }
}

void bring_main_to_front(shell::App& app) {
    if (!app.has_window(main_label)) return;
    app.show_window(main_label);
    app.unminimize_window(main_label);
    app.focus_window(main_label);
}

void toggle_main_window(shell::App& app) {
    if (!app.has_window(main_label)) return;
    if (app.is_window_visible(main_label)) app.hide_window(main_label);
    else bring_main_to_front(app);
}

void quit_app(shell::App& app, AppState& state) {
    std::cerr << "[lifecycle] quit requested via tray\n";
    {
        // One lock covers both the check and the stop, so the recorder cannot change state between
        // them; the block releases it before the exit.
        std::lock_guard lock(state.recorder_lock);
        if (state.recorder.is_recording()) (void)state.recorder.stop();
    }
    app.exit(0);
}

void handle_tray_event(shell::App& app, const shell::TrayEvent& event) {
    // Acts on the button's release alone: toggling on the press as well would undo itself within
    // one click.
    if (event.kind == shell::TrayEvent::Kind::Click && event.button == shell::MouseButton::Left &&
        event.state == shell::ButtonState::Up)
        toggle_main_window(app);
}

void handle_tray_menu(shell::App& app, AppState& state, const std::string& item_id) {
    if (item_id == "tray_show") bring_main_to_front(app);
    else if (item_id == "tray_quit") quit_app(app, state);
}

void show_recording_in_tray(shell::App& app, bool recording) {
    app.set_tray_look(recording ? shell::TrayLook{true, "ДОРИМА — идёт запись"}
                                : shell::TrayLook{});
}

std::expected<void, std::string> create_tray(shell::App& app, Core& core) {
    shell::TraySpec tray;
    tray.id = "main";
    tray.icon_as_template = true;
    tray.menu_on_left_click = false;
    tray.menu = {{"tray_show", "Открыть ДОРИМА"}, {"tray_quit", "Выход"}};
    // The menu callback keeps this pointer after create_tray has returned, so `core` must outlive
    // the tray.
    AppState* state = &core.state;
    return app.create_tray(tray, {handle_tray_event, [state](shell::App& a, const std::string& id) {
                                      handle_tray_menu(a, *state, id);
                                  }});
}

} // namespace dorima
