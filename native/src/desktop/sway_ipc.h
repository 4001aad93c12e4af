#pragma once
// sway's IPC socket (SWAYSOCK): what the compositor knows and X11 does not — which output has
// the focus, and whether its configuration binds a key to us.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace dorima {

inline constexpr std::uint32_t sway_get_outputs = 3;
inline constexpr std::uint32_t sway_get_config = 9;

// One request and its JSON reply; nullopt without sway or when it does not answer within a
// second.
std::optional<nlohmann::json> sway_request(std::uint32_t type);

struct OutputRect {
    int x = 0, y = 0, width = 0, height = 0; // layout coordinates, as XWayland places windows

    bool operator==(const OutputRect&) const = default;
};

// The focused output in a GET_OUTPUTS reply.
std::optional<OutputRect> focused_output(const nlohmann::json& outputs);

// Whether a GET_CONFIG reply binds a key to `dorima --toggle` or `--press`.
bool config_binds_toggle(const nlohmann::json& config);

} // namespace dorima
