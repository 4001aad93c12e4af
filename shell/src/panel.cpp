/*
 * Names the transparency modes and cuts a rounded rectangle into horizontal strips for a window
 * shape.
 */
#include "panel_shape.h"

#include <shell/panel.h>

#include <algorithm>
#include <cmath>

namespace shell {

const char* transparency_name(PanelTransparency transparency) {
    switch (transparency) {
    case PanelTransparency::Compositor: return "compositor";
    case PanelTransparency::Shape: return "shape";
    case PanelTransparency::None: return "none";
    }
    return "none";
}

namespace detail {

std::vector<ShapeRect> rounded_rect(int width, int height, int radius) {
    std::vector<ShapeRect> rows;
    if (width <= 0 || height <= 0) return rows;
    // At most half the shorter side, so that opposite corners never overlap.
    radius = std::clamp(radius, 0, std::min(width, height) / 2);
    for (int y = 0; y < height; ++y) {
        // Distance of the row's centre from the corner circles' centre line.
        int from_edge = std::min(y, height - 1 - y);
        int inset = 0;
        if (from_edge < radius) {
            // With radius 4 the top row has dy 3.5 and inset 4 - 1.94, rounded to 2; the next two
            // rows get 1 and 0.
            double dy = radius - from_edge - 0.5;
            inset = static_cast<int>(std::lround(radius - std::sqrt(double(radius) * radius - dy * dy)));
        }
        ShapeRect row{inset, y, width - 2 * inset, 1};
        // Equal neighbouring rows merge: a 10 by 10 rectangle with radius 4 needs five strips, not
        // ten.
        if (!rows.empty() && rows.back().x == row.x && rows.back().width == row.width &&
            rows.back().y + rows.back().height == y)
            ++rows.back().height;
        else
            rows.push_back(row);
    }
    return rows;
}

} // namespace detail
} // namespace shell
