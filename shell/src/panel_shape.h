#pragma once
// The rounded rectangle a panel window is cut to when no compositor can make its corners
// transparent: one rectangle per run of equal rows, in device pixels.
#include <vector>

namespace shell::detail {

struct ShapeRect {
    int x, y, width, height;
    bool operator==(const ShapeRect&) const = default;
};

std::vector<ShapeRect> rounded_rect(int width, int height, int radius);

} // namespace shell::detail
