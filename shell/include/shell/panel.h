#pragma once
// A floating panel window: the primary monitor it is placed on, and the settings that keep it
// above every other window without ever taking the keyboard focus, as read back from the
// window system.
#include <string>
#include <vector>

namespace shell {

struct Monitor {
    int width_px = 0;  // physical pixels
    int height_px = 0;
    int scale = 1;     // physical pixels per logical pixel
};

// Whether the page inside shows anything yet. A panel with hidden content takes no pointer
// input, so it never swallows clicks meant for what lies beneath; without a compositor it is
// also shaped to nothing, since its transparent parts would draw black.
enum class PanelContent { Hidden, Shown };

enum class PanelTransparency {
    Compositor, // a compositing manager blends the window's transparent pixels
    Shape,      // no compositor: the window is cut to the panel's rounded rectangle
    None,       // neither (the window has no transparency)
};

// Values as the window system holds them after the settings were applied.
struct PanelReport {
    unsigned long window_id = 0;     // X window id
    std::string window_type;         // "NOTIFICATION", "UTILITY", ... from _NET_WM_WINDOW_TYPE
    std::vector<std::string> states; // "ABOVE", "STICKY", "SKIP_TASKBAR", "SKIP_PAGER", ...
    bool accepts_focus = true;       // WM_HINTS input
    long user_time = -1;             // _NET_WM_USER_TIME; -1 when absent
    bool decorated = true;
    PanelTransparency transparency = PanelTransparency::None;
};

// "compositor", "shape", "none".
const char* transparency_name(PanelTransparency transparency);

} // namespace shell
