#pragma once
// Accessibility trust (whether synthetic key presses reach other applications) and the
// overlay window: a floating panel above every window that never takes the focus.
// Main thread only.
#include <shell/config.h>
#include <shell/panel.h>
#include <shell/setup.h>

#include <expected>
#include <string>
#include <utility>

namespace dorima {

struct Core;
struct Platform;

// On X11 there is nothing to grant and no dialog to show: trusted means synthetic input
// (XTest) is available, so asking with a prompt answers the same.
bool ax_trusted(Platform& platform, bool prompt);

// Start-up: logs "[perms] accessibility trusted: true|false".
std::expected<void, std::string> accessibility_probe_step(shell::App& app, Core& core);

// Start-up: where the paste keys need the desktop's permission, asks for it now — never in the
// middle of the first dictation — and broadcasts "paste-permission" with "asking", then
// "granted" or "refused", so the window can say why the desktop asks.
std::expected<void, std::string> paste_permission_step(shell::App& app, Core& core);

inline constexpr const char* overlay_label = "overlay";
inline constexpr int overlay_width = 460;
inline constexpr int overlay_height = 122;

shell::WindowConfig overlay_window_config();

// Top centre of the primary monitor in logical pixels; the monitor's origin is not added.
std::pair<int, int> overlay_position(const shell::Monitor& monitor);

// Where the compositor says which output has the focus: the overlay moves to its top centre.
void place_overlay_on_focused_output(shell::App& app, Platform& platform);

// Applies the panel settings and logs the values read back as "[overlay] applied: …".
std::expected<shell::PanelReport, std::string> make_overlay_floating(shell::App& app, shell::PanelContent content);

// Start-up: creates the overlay, places it, makes it a panel, shows it; logs
// "[overlay] window created: overlay". Only a failure to create it fails start-up.
std::expected<void, std::string> create_overlay_step(shell::App& app, Core& core);

} // namespace dorima
