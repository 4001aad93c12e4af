/*
 * Turns the JSON text of the application's configuration into an AppConfig, and tells whether a
 * URL fits a pattern such as those the configuration lists for opening links. parse_config parses
 * the syntax without exceptions, then lets the typed reads throw; its one catch block makes an
 * error text of a missing required key or a value of the wrong type. Optional settings go through
 * get_or, which supplies a fallback.
 */
#include <shell/config.h>

#include <nlohmann/json.hpp>

namespace shell {

namespace {
using Json = nlohmann::json;

// An explicit null counts as an absent key. A present value of an incompatible type throws from
// get, which parse_config catches.
template <typename T> T get_or(const Json& obj, const char* key, T fallback) {
    if (obj.contains(key) && !obj.at(key).is_null()) return obj.at(key).get<T>();
    return fallback;
}

// Only label and url are required. For the sizes and flags, the default already in c is passed as
// the fallback, so defaults stay defined in WindowConfig alone.
WindowConfig window_from(const Json& w) {
    WindowConfig c;
    c.label = w.at("label").get<std::string>();
    c.url = w.at("url").get<std::string>();
    c.title = get_or<std::string>(w, "title", "");
    c.width = get_or(w, "width", c.width);
    c.height = get_or(w, "height", c.height);
    c.center = get_or(w, "center", c.center);
    c.visible = get_or(w, "visible", c.visible);
    c.focus = get_or(w, "focus", c.focus);
    c.resizable = get_or(w, "resizable", c.resizable);
    c.decorations = get_or(w, "decorations", c.decorations);
    c.transparent = get_or(w, "transparent", c.transparent);
    c.always_on_top = get_or(w, "alwaysOnTop", c.always_on_top);
    c.skip_taskbar = get_or(w, "skipTaskbar", c.skip_taskbar);
    return c;
}
} // namespace

std::expected<AppConfig, std::string> parse_config(std::string_view json_text) {
    Json j = Json::parse(json_text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::unexpected("configuration: not a JSON object");
    try {
        AppConfig c;
        c.product_name = j.at("productName").get<std::string>();
        c.version = j.at("version").get<std::string>();
        c.identifier = j.at("identifier").get<std::string>();
        c.icons = get_or<std::vector<std::string>>(j, "icons", {});
        for (const auto& w : get_or<Json>(j, "windows", Json::array())) c.windows.push_back(window_from(w));
        // An empty object stands in for a missing section, so the reads below yield empty lists.
        const Json cap = get_or<Json>(j, "capability", Json::object());
        c.capability.windows = get_or<std::vector<std::string>>(cap, "windows", {});
        c.capability.facilities = get_or<std::vector<std::string>>(cap, "facilities", {});
        c.capability.opener_patterns = get_or<std::vector<std::string>>(cap, "openerUrls", {});
        c.deep_link_schemes =
            get_or<std::vector<std::string>>(get_or<Json>(j, "deepLink", Json::object()), "schemes", {});
        const Json up = get_or<Json>(j, "updater", Json::object());
        c.updater_endpoint = get_or<std::string>(up, "endpoint", "");
        c.updater_pubkey = get_or<std::string>(up, "pubkey", "");
        c.service_url = get_or<std::string>(j, "serviceUrl", "");
        return c;
    } catch (const std::exception& e) {
        return std::unexpected(std::string("configuration: ") + e.what());
    }
}

// "abc*" accepts "abcd" but not "abc"; a star anywhere but last is an ordinary character.
bool url_matches(std::string_view url, std::string_view pattern) {
    if (!pattern.empty() && pattern.back() == '*') {
        auto prefix = pattern.substr(0, pattern.size() - 1);
        // "http://*" must not admit "http://" alone.
        return url.size() > prefix.size() && url.starts_with(prefix);
    }
    return url == pattern;
}

} // namespace shell
