#pragma once
// Page files embedded in the executable, each compressed; served by path.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace shell {

struct Asset {
    std::string_view path; // "/index.html"
    const unsigned char* data;
    std::size_t size;     // compressed
    std::size_t raw_size; // after inflating
};

// Provided by the generated asset table linked into the executable.
std::span<const Asset> embedded_assets();

struct AssetBody {
    std::string bytes;
    std::string mime;
};
std::optional<AssetBody> load_asset(std::string_view path);
std::string mime_for(std::string_view path);

} // namespace shell
