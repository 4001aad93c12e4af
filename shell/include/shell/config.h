#pragma once
// The configuration fixed at build time and embedded in the executable.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct WindowConfig {
    std::string label;
    std::string url; // embedded page path, e.g. "index.html"
    std::string title;
    int width = 800;
    int height = 600;
    bool center = false;
    bool visible = true;
    bool focus = true;
    bool resizable = true;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
};

struct Capability {
    std::vector<std::string> windows;          // labels the rights apply to
    std::vector<std::string> facilities;       // facility commands the pages may call
    std::vector<std::string> opener_patterns;  // "mailto:*", "https://*", ...
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<std::string> icons;
    std::vector<WindowConfig> windows; // created by the shell itself at start-up
    Capability capability;
    std::vector<std::string> deep_link_schemes;
    std::string updater_endpoint;
    std::string updater_pubkey;
    std::string service_url;
};

std::expected<AppConfig, std::string> parse_config(std::string_view json_text);

// A pattern ends in '*' for a prefix match, otherwise it must match exactly.
bool url_matches(std::string_view url, std::string_view pattern);

} // namespace shell
