#pragma once
// The main window, the tray and the application's end. Everything here runs on the main
// thread, from the shell's callbacks, one at a time and between commands.
#include "runtime/core.h"

#include <shell/tray.h>

namespace dorima {

// A close request for `main` only hides it; the application lives on in the tray.
void on_run_event(shell::App& app, shell::RunEvent& event);

void toggle_main_window(shell::App& app);
void bring_main_to_front(shell::App& app);
// Stops a running take (its audio is thrown away) and ends the application with status 0.
void quit_app(shell::App& app, AppState& state);

void handle_tray_event(shell::App& app, const shell::TrayEvent& event);
void handle_tray_menu(shell::App& app, AppState& state, const std::string& item_id);

// The tray icon "main" with its two items.
std::expected<void, std::string> create_tray(shell::App& app, Core& core);

// The tray icon shows a take being recorded (a red dot and "ДОРИМА — идёт запись") from its
// start to its stop.
void show_recording_in_tray(shell::App& app, bool recording);

} // namespace dorima
