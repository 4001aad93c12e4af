#include "tray_icon_pixmap.h"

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
        const guint8* row = pixels + std::size_t(y) * stride;
        for (int x = 0; x < width; ++x) {
            const guint8* p = row + std::size_t(x) * channels;
            out.push_back(alpha ? p[3] : 0xff);
            out.push_back(p[0]);
            out.push_back(p[1]);
            out.push_back(p[2]);
        }
    }
    return out;
}

GVariant* icon_pixmaps(GdkPixbuf* icon, std::span<const int> sizes) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (int size : sizes) {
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
    return g_variant_ref_sink(g_variant_builder_end(&builder));
}

} // namespace shell::detail
