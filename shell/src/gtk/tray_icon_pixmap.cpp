/*
 * Packs an icon into the D-Bus value that tray hosts read. icon_pixmaps scales it to each wanted
 * size, passes the result through argb32_bytes for the byte order and collects the images in one
 * array. with_recording_dot works a step earlier: it draws on a full-size copy, which then goes
 * through the same scaling.
 */
#include "tray_icon_pixmap.h"

#include <algorithm>
#include <cmath>

namespace shell::detail {

std::vector<std::uint8_t> argb32_bytes(GdkPixbuf* pixbuf) {
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);

    std::vector<std::uint8_t> out;
    out.reserve(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        // Rows may end in padding, so each starts at a multiple of the stride and not of width
        // times channels.
        const guint8* row = pixels + std::size_t(y) * stride;
        for (int x = 0; x < width; ++x) {
            const guint8* p = row + std::size_t(x) * channels;
            // GdkPixbuf keeps R, G, B, A, so alpha moves to the front: 10 20 30 ff becomes ff 10
            // 20 30.
            out.push_back(alpha ? p[3] : 0xff);
            out.push_back(p[0]);
            out.push_back(p[1]);
            out.push_back(p[2]);
        }
    }
    return out;
}

GdkPixbuf* with_recording_dot(GdkPixbuf* icon) {
    // This makes a new pixbuf, so the caller's icon stays as it is, and gives it four channels,
    // which the steps of 4 below need.
    GdkPixbuf* out = gdk_pixbuf_add_alpha(icon, FALSE, 0, 0, 0);
    const int width = gdk_pixbuf_get_width(out);
    const int height = gdk_pixbuf_get_height(out);
    const int stride = gdk_pixbuf_get_rowstride(out);
    guint8* pixels = gdk_pixbuf_get_pixels(out);
    const double size = std::min(width, height);
    // For a 64 × 64 icon the centre is at 47.36, the dot's radius 14.08 and the ring's 17.28.
    const double cx = width - size * 0.26, cy = height - size * 0.26;
    const double dot = size * 0.22, ring = size * 0.27;
    // Each pixel's share of the ring and of the dot, from 4 × 4 samples: smooth at 16 px too.
    constexpr int samples = 4;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int in_ring = 0, in_dot = 0;
            for (int sy = 0; sy < samples; ++sy)
                for (int sx = 0; sx < samples; ++sx) {
                    const double dx = x + (sx + 0.5) / samples - cx,
                                 dy = y + (sy + 0.5) / samples - cy;
                    const double d = std::sqrt(dx * dx + dy * dy);
                    in_ring += d <= ring;
                    in_dot += d <= dot;
                }
            // Past this check cover is at least 1/16, so out_a is never zero when blend divides by
            // it.
            if (in_ring == 0)
                continue;
            guint8* p = pixels + std::size_t(y) * stride + std::size_t(x) * 4;
            const double cover = double(in_ring) / (samples * samples);
            const double red = in_ring ? double(in_dot) / in_ring : 0; // of the covered part
            const double r = 0xe5 * red + 0xff * (1 - red), g = 0x48 * red + 0xff * (1 - red),
                         b = 0x4d * red + 0xff * (1 - red);
            const double a = p[3] / 255.0;
            // Source-over with colours not premultiplied: on a transparent pixel half covered,
            // out_a is 0.5 and the colour is purely the one drawn.
            const double out_a = cover + a * (1 - cover);
            auto blend = [&](guint8 below, double above) {
                return guint8(std::lround((above * cover + below * a * (1 - cover)) / out_a));
            };
            p[0] = blend(p[0], r);
            p[1] = blend(p[1], g);
            p[2] = blend(p[2], b);
            p[3] = guint8(std::lround(out_a * 255));
        }
    return out;
}

GVariant* icon_pixmaps(GdkPixbuf* icon, std::span<const int> sizes) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (int size : sizes) {
        // Without an icon the answer is a valid empty array, not null.
        if (!icon)
            break;
        GdkPixbuf* scaled = gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_HYPER);
        if (!scaled)
            continue;
        auto bytes = argb32_bytes(scaled);
        g_object_unref(scaled);
        g_variant_builder_add(
            &builder, "(ii@ay)", size, size,
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1));
    }
    // Sinking the floating value gives the caller a reference it must release itself.
    return g_variant_ref_sink(g_variant_builder_end(&builder));
}

} // namespace shell::detail
