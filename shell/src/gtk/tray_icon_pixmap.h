#pragma once
// The tray icon's image in the form StatusNotifierItem hosts read: ARGB32 in network byte order.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <cstdint>
#include <span>
#include <vector>

namespace shell::detail {

// Pixels of `pixbuf` as A, R, G, B bytes, row after row, no padding; opaque when it has no alpha.
std::vector<std::uint8_t> argb32_bytes(GdkPixbuf* pixbuf);

// A copy of `icon` (RGBA) with a red dot ringed in white over its lower right quarter: the
// look of a take being recorded. A full reference.
GdkPixbuf* with_recording_dot(GdkPixbuf* icon);

// An `a(iiay)` value with `icon` scaled to each of `sizes` (square); a full reference.
GVariant* icon_pixmaps(GdkPixbuf* icon, std::span<const int> sizes);

} // namespace shell::detail
