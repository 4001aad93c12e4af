/*
 * Handles the permission side of pasting at start-up and sets up the overlay window. The
 * permission step records each state in core.state and broadcasts it, first at once and later from
 * the answer's callback, while the probe only logs. The overlay is created unmapped, positioned,
 * given its panel settings, shown, and then given the same settings again so that the values read
 * back can be logged. Panel trouble is logged and start-up goes on.
 */
#include "desktop/perms.h"

#include "runtime/core.h"
#include "desktop/inject.h"

#include <cmath>
#include <cstdio>
#include <iostream>

namespace dorima {

// The prompt flag is ignored. A platform without a key sender (null keys) counts as not trusted.
bool ax_trusted(Platform& platform, bool) { return platform.keys && platform.keys->available(); }

// Returns before the desktop has answered, so a refusal never fails start-up. The callback holds
// app and core by reference, and both must outlive the pending answer.
std::expected<void, std::string> paste_permission_step(shell::App& app, Core& core) {
    if (!core.platform.ask_paste_permission) return {};
    auto announce = [&app, &core](const char* state) {
        // The state is written before the event goes out, so whoever reads it on hearing the event
        // finds the same value.
        core.state.paste_permission = state;
        app.emit("paste-permission", shell::Json(state));
    };
    announce("asking");
    core.platform.ask_paste_permission([announce](std::expected<void, std::string> answer) {
        if (answer) std::cerr << "[perms] paste permission granted\n";
        else std::cerr << "[perms] paste permission: " << answer.error() << "\n";
        announce(answer ? "granted" : "refused");
    });
    return {};
}

std::expected<void, std::string> accessibility_probe_step(shell::App&, Core& core) {
    std::cerr << "[perms] accessibility trusted: " << (ax_trusted(core.platform, false) ? "true" : "false") << "\n";
    return {};
}

shell::WindowConfig overlay_window_config() {
    shell::WindowConfig config;
    config.label = overlay_label;
    config.url = "overlay.html";
    config.title = "ДОРИМА";
    config.width = overlay_width;
    config.height = overlay_height;
    config.decorations = false;
    config.resizable = false;
    config.transparent = true;
    config.always_on_top = true;
    config.focus = false;
    config.visible = true;
    return config;
}

std::pair<int, int> overlay_position(const shell::Monitor& monitor) {
    // A width of 3840 px at scale 2 is 1920 logical, giving x = (1920 - 460) * 0.5 = 730. A scale
    // of zero or less counts as 1, which avoids the division by zero.
    double logical_width = double(monitor.width_px) / (monitor.scale > 0 ? monitor.scale : 1);
    return {static_cast<int>(std::lround((logical_width - overlay_width) * 0.5)), 16};
}

// Does nothing where the platform offers no such query or the query yields no output. Here the
// output's origin is added: an output at x = 1920 that is 1920 wide gives 1920 + 730 = 2650.
void place_overlay_on_focused_output(shell::App& app, Platform& platform) {
    if (!platform.focused_output) return;
    auto output = platform.focused_output();
    if (!output) return;
    auto [x, y, width, height] = *output;
    (void)height;
    app.set_window_position(overlay_label, x + static_cast<int>(std::lround((width - overlay_width) * 0.5)), y + 16);
}

std::expected<shell::PanelReport, std::string> make_overlay_floating(shell::App& app, shell::PanelContent content) {
    auto report = app.apply_panel(overlay_label, content);
    if (!report) return report;
    std::string states;
    for (const auto& state : report->states) states += (states.empty() ? "" : ",") + state;
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", report->window_id);
    std::cerr << "[overlay] applied: window=" << id << " type=" << (report->window_type.empty() ? "-" : report->window_type)
              << " state=" << (states.empty() ? "-" : states) << " input=" << (report->accepts_focus ? "true" : "false")
              << " user_time=" << report->user_time << " decorated=" << (report->decorated ? "true" : "false")
              << " transparency=" << shell::transparency_name(report->transparency) << "\n";
    return report;
}

std::expected<void, std::string> create_overlay_step(shell::App& app, Core&) {
    shell::WindowConfig config = overlay_window_config();
    // Mapped only once the panel settings are in place, so it never takes the focus.
    config.visible = false;
    // The only error passed back to the caller; what follows is logged at most.
    if (auto created = app.create_window(config); !created) return created;
    if (auto monitor = app.primary_monitor(); monitor) {
        auto [x, y] = overlay_position(*monitor);
        (void)app.set_window_position(overlay_label, x, y);
    } else {
        std::cerr << "[overlay] primary_monitor unavailable; using default position\n";
    }
    // Its page draws nothing until the main window first shows the panel. The settings go on
    // before the window is first mapped, so it never takes the focus; the window system holds
    // them only once it is mapped, so they are read back after showing.
    bool configured = app.apply_panel(overlay_label, shell::PanelContent::Hidden).has_value();
    app.show_window(overlay_label);
    // The second application runs only if the first one succeeded, and success is logged only if
    // both did.
    if (configured && make_overlay_floating(app, shell::PanelContent::Hidden))
        std::cerr << "[overlay] configured for fullscreen overlay\n";
    else
        std::cerr << "[overlay] X11 window unavailable — overlay may not show over fullscreen apps\n";
    std::cerr << "[overlay] window created: " << overlay_label << "\n";
    return {};
}

} // namespace dorima
