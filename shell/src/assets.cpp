/*
 * Finds a path among the embedded assets, inflates its zlib data and returns it with a MIME type
 * picked from the file extension.
 */
#include <shell/assets.h>

#include <zlib.h>

namespace shell {

std::string mime_for(std::string_view path) {
    auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".json")) return "application/json";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".woff")) return "font/woff";
    if (ends(".ico")) return "image/x-icon";
    return "application/octet-stream";
}

std::optional<AssetBody> load_asset(std::string_view path) {
    for (const Asset& a : embedded_assets()) {
        if (a.path != path) continue;
        std::string out(a.raw_size, '\0');
        // Goes in as the room in `out` and comes back as the length written; data that inflates to
        // more or less than raw_size answers nullopt, just like a path that is not embedded.
        uLongf len = a.raw_size;
        if (uncompress(reinterpret_cast<Bytef*>(out.data()), &len, a.data, a.size) != Z_OK ||
            len != a.raw_size)
            return std::nullopt;
        return AssetBody{std::move(out), mime_for(path)};
    }
    return std::nullopt;
}

} // namespace shell
