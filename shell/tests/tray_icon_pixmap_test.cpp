// The icon as StatusNotifierItem hosts read it: ARGB32, network byte order, no row padding.
#include "tray_icon_pixmap.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

using shell::detail::argb32_bytes;
using shell::detail::icon_pixmaps;
using shell::detail::with_recording_dot;

namespace {

// One small image and its expected conversion. The input rows are packed without padding, with
// three or four bytes per pixel depending on alpha; the expected bytes are always four per pixel.
struct PixelCase {
    const char* name;
    bool alpha;
    int width, height;
    std::vector<std::uint8_t> rgb_rows; // per row: width pixels of (r, g, b[, a])
    std::vector<std::uint8_t> argb;
};

// Alpha moves from last to first, so (1, 2, 3, 4) becomes 4, 1, 2, 3. A pixel without alpha gets
// 255 in front.
TEST(TrayIconPixmap, ConvertsPixbufPixelsToArgbInNetworkOrder) {
    const std::vector<PixelCase> cases = {
        {"rgba 2x1", true, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}, {4, 1, 2, 3, 8, 5, 6, 7}},
        // 3 RGB pixels make 9-byte rows that GdkPixbuf pads to its row stride.
        {"rgb 3x2 opaque, padded rows",
         false,
         3,
         2,
         {10, 11, 12, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52, 60, 61, 62},
         {255, 10, 11, 12, 255, 20, 21, 22, 255, 30, 31, 32,
          255, 40, 41, 42, 255, 50, 51, 52, 255, 60, 61, 62}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, c.alpha, 8, c.width, c.height);
        const int channels = c.alpha ? 4 : 3;
        const int stride = gdk_pixbuf_get_rowstride(pixbuf);
        // If the rows were packed, the RGB case would pass even for a conversion that ignores the
        // stride.
        if (!c.alpha) {
            EXPECT_GT(stride, c.width * channels) << "the case needs padded rows";
        }
        guint8* pixels = gdk_pixbuf_get_pixels(pixbuf);
        // 0xee occurs in neither expected result, so a padding byte copied by mistake shows up in
        // the comparison.
        std::memset(pixels, 0xee, std::size_t(stride) * c.height); // padding must not leak
        // Rows are copied one by one because source and pixbuf differ in row length: the second
        // RGB row is read at offset 9 but written at the stride.
        for (int y = 0; y < c.height; ++y)
            std::memcpy(pixels + y * stride, c.rgb_rows.data() + y * c.width * channels,
                        std::size_t(c.width) * channels);
        EXPECT_EQ(argb32_bytes(pixbuf), c.argb);
        g_object_unref(pixbuf);
    }
}

TEST(TrayIconPixmap, ScalesTheIconToEachSize) {
    GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 128, 128);
    // The fill value is packed as RGBA, so the expected ARGB bytes are ff 11 22 33. A flat colour
    // also survives scaling unchanged.
    gdk_pixbuf_fill(icon, 0x112233ff);
    const std::array<int, 3> sizes{16, 22, 48};
    GVariant* pixmaps = icon_pixmaps(icon, sizes);
    // The icon is released before the list is read, so the list must hold pixels of its own.
    g_object_unref(icon);

    ASSERT_TRUE(g_variant_is_of_type(pixmaps, G_VARIANT_TYPE("a(iiay)")));
    ASSERT_EQ(g_variant_n_children(pixmaps), sizes.size());
    for (gsize i = 0; i < sizes.size(); ++i) {
        gint32 w = 0, h = 0;
        GVariant* bytes = nullptr;
        // "@ay" hands out the byte array as a variant with its own reference, released at the end
        // of the loop body.
        g_variant_get_child(pixmaps, i, "(ii@ay)", &w, &h, &bytes);
        EXPECT_EQ(w, sizes[i]);
        EXPECT_EQ(h, sizes[i]);
        gsize n = 0;
        auto* data = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &n, 1));
        // Stops before the last four bytes are indexed. For 16 by 16 the length is 1024.
        ASSERT_EQ(n, gsize(w) * h * 4);
        // The last pixel is checked because a short or shifted conversion would go wrong there.
        const std::array<guint8, 4> last{data[n - 4], data[n - 3], data[n - 2], data[n - 1]};
        EXPECT_EQ(last, (std::array<guint8, 4>{0xff, 0x11, 0x22, 0x33}));
        g_variant_unref(bytes);
    }
    g_variant_unref(pixmaps);
}

TEST(TrayIconPixmap, TheRecordingLookIsARedDotRingedInWhiteOverTheLowerRightQuarter) {
    struct Point {
        const char* where;
        int x, y;
        std::array<guint8, 4> rgba;
    };
    // A 100 × 100 icon without alpha, all 0x6050f0: the dot is centred at (74, 74).
    const Point points[] = {
        {"the dot's centre", 74, 74, {0xe5, 0x48, 0x4d, 0xff}},
        {"inside the dot", 85, 80, {0xe5, 0x48, 0x4d, 0xff}},
        {"the white ring", 74, 49, {0xff, 0xff, 0xff, 0xff}},
        {"the icon's centre", 50, 40, {0x60, 0x50, 0xf0, 0xff}},
        {"the top left corner", 0, 0, {0x60, 0x50, 0xf0, 0xff}},
        {"the lower right corner", 99, 99, {0x60, 0x50, 0xf0, 0xff}},
    };
    GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 100, 100);
    gdk_pixbuf_fill(icon, 0x6050f0ff);
    // The result is a separate pixbuf with its own reference, so both are released at the end.
    GdkPixbuf* dotted = with_recording_dot(icon);
    // The offsets below count four bytes per pixel, which holds only if the copy gained an alpha
    // channel.
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(dotted));
    const guint8* pixels = gdk_pixbuf_read_pixels(dotted);
    const int stride = gdk_pixbuf_get_rowstride(dotted);
    for (const Point& p : points) {
        SCOPED_TRACE(p.where);
        const guint8* at = pixels + p.y * stride + p.x * 4;
        EXPECT_EQ((std::array<guint8, 4>{at[0], at[1], at[2], at[3]}), p.rgba);
    }
    // The icon itself is left as it was.
    EXPECT_EQ(gdk_pixbuf_get_pixels(icon)[74 * gdk_pixbuf_get_rowstride(icon) + 74 * 3], 0x60);
    g_object_unref(dotted);
    g_object_unref(icon);
}

// A null icon must give a valid list with no entries, not a null variant.
TEST(TrayIconPixmap, NoIconGivesAnEmptyList) {
    const std::array<int, 2> sizes{16, 22};
    GVariant* pixmaps = icon_pixmaps(nullptr, sizes);
    EXPECT_EQ(g_variant_n_children(pixmaps), 0u);
    g_variant_unref(pixmaps);
}

} // namespace
