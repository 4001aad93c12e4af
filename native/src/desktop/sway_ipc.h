#pragma once
// sway's IPC socket (SWAYSOCK): what the compositor knows and X11 does not — which output and
// which application have the focus, and whether its configuration binds a key to us.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorima {

inline constexpr std::uint32_t sway_get_outputs = 3;
inline constexpr std::uint32_t sway_get_tree = 4;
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

// The names of the focused window in a GET_TREE reply: its app id (a native Wayland window), or
// its WM_CLASS instance and class (an XWayland window); nothing when no window has the focus.
std::optional<std::vector<std::string>> focused_app_names(const nlohmann::json& tree);

// The focused window's container id in a GET_TREE reply (sway never gives an id twice while it
// runs); nothing when no window has the focus (an empty workspace has it then).
std::optional<long> focused_window_id(const nlohmann::json& tree);

// The configuration text in a GET_CONFIG reply; empty when there is none. sway answers its main
// file only, without what that includes.
std::string config_text(const nlohmann::json& reply);

// Whether configuration text binds a key to `dorima --toggle` or `--press`.
bool text_binds_toggle(std::string_view text);

// The paths (patterns: ~, $VARIABLES and globs as sway expands them) of its `include` lines.
std::vector<std::string> included_patterns(std::string_view text);

// Whether the running configuration binds a key to us: the main file and, through `include`
// lines, the files it names (depth-limited). Bindings added at run time with swaymsg are not
// in any file and cannot be seen.
bool sway_binds_toggle();

} // namespace dorima
