/*
 * Queries sway over its Unix socket and picks facts out of the JSON replies: the focused output's
 * rectangle, the focused window's names and id, and whether a key binding starts dorima. The
 * functions that take JSON or text do no input or output, so a caller fetches a reply with
 * sway_request and passes it on. sway_binds_toggle does both, and also follows the configuration's
 * include lines into files. Missing or malformed data comes back as nullopt, empty text or false.
 */
#include "desktop/sway_ipc.h"

#include <cstdlib>
#include <fstream>
#include <glob.h>
#include <iterator>
#include <set>
#include <wordexp.h>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace dorima {

// Opens a connection for one question and blocks until the answer or a timeout. A missing socket
// path, a failed exchange and a reply that is not JSON all give nullopt.
std::optional<nlohmann::json> sway_request(std::uint32_t type) {
    const char* path = std::getenv("SWAYSOCK");
    if (!path || !*path) return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Keeps the strcpy below within bounds, terminator included: where sun_path has 108 bytes, as
    // on Linux, 107 characters are the most that fit.
    if (std::strlen(path) >= sizeof address.sun_path) return std::nullopt;
    std::strcpy(address.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // One second for each blocking send or receive, not for the exchange as a whole, so that a
    // hung compositor cannot block the caller for good.
    timeval limit{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // An i3 IPC header has 14 bytes: six of magic, then payload length and message type, four
        // bytes each in host byte order. The length stays 0 because the request has no payload.
        char request[14] = {'i', '3', '-', 'i', 'p', 'c'};
        std::uint32_t length = 0;
        std::memcpy(request + 6, &length, 4);
        std::memcpy(request + 10, &type, 4);
        char header[14];
        // A stream may deliver the header in pieces; MSG_WAITALL collects the full 14 bytes.
        if (write(fd, request, sizeof request) == sizeof request && recv(fd, header, sizeof header, MSG_WAITALL) == 14) {
            std::memcpy(&length, header + 6, 4);
            // A configuration, an output list or a window tree is small; anything larger is not sway
            // talking.
            if (length <= (4u << 20)) {
                reply.resize(length);
                // A short read, from a timeout or a closed connection, empties the reply so that a
                // truncated document is not parsed.
                if (recv(fd, reply.data(), length, MSG_WAITALL) != static_cast<ssize_t>(length)) reply.clear();
            }
        }
    }
    close(fd);
    // Every failure above leaves `reply` empty, which is not valid JSON. With exceptions turned
    // off the parser marks it as discarded, and the next line turns that into nullopt.
    auto json = nlohmann::json::parse(reply, nullptr, false, true);
    if (json.is_discarded()) return std::nullopt;
    return json;
}

namespace {

// Only a boolean counts: value("focused", false) would throw on any other kind of value.
bool is_focused(const nlohmann::json& node) {
    auto focused = node.find("focused");
    return focused != node.end() && focused->is_boolean() && focused->get<bool>();
}

} // namespace

// The first focused output decides: if its rectangle is incomplete, the search ends with nullopt
// instead of trying the next one.
std::optional<OutputRect> focused_output(const nlohmann::json& outputs) {
    if (!outputs.is_array()) return std::nullopt;
    for (const auto& output : outputs) {
        if (!output.is_object() || !is_focused(output)) continue;
        const auto rect = output.find("rect");
        if (rect == output.end() || !rect->is_object()) return std::nullopt;
        OutputRect found;
        for (auto [name, field] : {std::pair{"x", &found.x}, {"y", &found.y}, {"width", &found.width}, {"height", &found.height}}) {
            // Only JSON integers pass, so 1920 is taken and 1920.0 is refused. Negative x and y
            // are allowed; the size is checked after the loop.
            auto value = rect->find(name);
            if (value == rect->end() || !value->is_number_integer()) return std::nullopt;
            *field = value->get<int>();
        }
        if (found.width <= 0 || found.height <= 0) return std::nullopt;
        return found;
    }
    return std::nullopt;
}

namespace {

// Searches depth first, tiled children before floating ones. The result points into the tree
// passed in, so it is valid only as long as that tree. The depth limit bounds the recursion on a
// malformed reply.
const nlohmann::json* focused_node(const nlohmann::json& node, int depth) {
    if (!node.is_object() || depth > 64) return nullptr;
    if (is_focused(node)) return &node;
    for (const char* children : {"nodes", "floating_nodes"}) {
        auto list = node.find(children);
        if (list == node.end() || !list->is_array()) continue;
        for (const auto& child : *list)
            if (const auto* found = focused_node(child, depth + 1)) return found;
    }
    return nullptr;
}

// A key that is missing, null or not a string gives an empty string, so callers need one test
// only.
std::string string_at(const nlohmann::json& object, const char* key) {
    auto value = object.find(key);
    return value != object.end() && value->is_string() ? value->get<std::string>() : std::string();
}

} // namespace

// Names come in the order app id, X11 instance, X11 class. A window with a null app id, instance
// "editor" and class "Editor" gives {"editor", "Editor"}; a result without names is nullopt, not
// an empty list.
std::optional<std::vector<std::string>> focused_app_names(const nlohmann::json& tree) {
    const auto* node = focused_node(tree, 0);
    if (!node) return std::nullopt;
    std::vector<std::string> names;
    if (auto app_id = string_at(*node, "app_id"); !app_id.empty()) names.push_back(app_id);
    // XWayland windows have a null app id and their X11 properties instead.
    auto properties = node->find("window_properties");
    if (properties != node->end() && properties->is_object())
        for (const char* key : {"instance", "class"})
            if (auto name = string_at(*properties, key); !name.empty()) names.push_back(name);
    if (names.empty()) return std::nullopt;
    return names;
}

std::optional<long> focused_window_id(const nlohmann::json& tree) {
    const auto* node = focused_node(tree, 0);
    if (!node) return std::nullopt;
    const std::string type = string_at(*node, "type");
    auto id = node->find("id");
    // Other nodes have ids too: on an empty workspace the focused node is the workspace itself,
    // which must not pass for a window.
    if ((type != "con" && type != "floating_con") || id == node->end() || !id->is_number_integer()) return std::nullopt;
    return id->get<long>();
}

// The key is checked first because operator[] on a const object requires it to exist.
std::string config_text(const nlohmann::json& reply) {
    if (!reply.is_object() || !reply.contains("config") || !reply["config"].is_string()) return {};
    return reply["config"].get<std::string>();
}

namespace {

// The configuration's lines, each trimmed, comments and blank lines left out.
std::vector<std::string_view> directives(std::string_view text) {
    // The views point into `text`, which must outlive them.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        auto start = line.find_first_not_of(" \t");
        // A '#' starts a comment only as the first visible character; later in a line it stays
        // part of the directive.
        if (start == std::string_view::npos || line[start] == '#') continue;
        line = line.substr(start);
        // "  bindsym x y \r" becomes "bindsym x y". For a line holding just "\r" the search
        // returns npos, and adding 1 wraps to 0, giving an empty directive.
        out.push_back(line.substr(0, line.find_last_not_of(" \t\r") + 1));
    }
    return out;
}

} // namespace

bool text_binds_toggle(std::string_view text) {
    for (auto line : directives(text)) {
        if (!line.starts_with("bindsym") && !line.starts_with("bindcode")) continue;
        // The text may stand anywhere in the line, so a full path before "dorima --toggle" matches
        // as well.
        if (line.find("dorima --toggle") != std::string_view::npos || line.find("dorima --press") != std::string_view::npos)
            return true;
    }
    return false;
}

std::vector<std::string> included_patterns(std::string_view text) {
    std::vector<std::string> out;
    for (auto line : directives(text)) {
        if (!line.starts_with("include ") && !line.starts_with("include\t")) continue;
        // Skips "include" and one separator, eight characters. Directives are trimmed at the end,
        // so something visible must follow and the search on the next line finds it.
        auto path = line.substr(8);
        path = path.substr(path.find_first_not_of(" \t"));
        if (path.size() >= 2 && (path.front() == '"' || path.front() == '\'') && path.back() == path.front())
            path = path.substr(1, path.size() - 2);
        if (!path.empty()) out.emplace_back(path);
    }
    return out;
}

// Works through a growing list of texts, starting with the main configuration and adding each
// included file. False also covers sway not answering.
bool sway_binds_toggle() {
    auto reply = sway_request(sway_get_config);
    if (!reply) return false;
    // Relative includes are read against the usual configuration folder: the reply does not
    // say which file sway started with.
    std::string base = std::getenv("XDG_CONFIG_HOME") && *std::getenv("XDG_CONFIG_HOME")
                           ? std::string(std::getenv("XDG_CONFIG_HOME")) + "/sway"
                           : std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "/.config/sway";
    std::vector<std::string> texts{config_text(*reply)};
    std::set<std::string> read;
    // Goes by index because push_back below may move the texts. At most 64 are examined.
    for (std::size_t i = 0; i < texts.size() && i < 64; ++i) {
        if (text_binds_toggle(texts[i])) return true;
        for (const auto& pattern : included_patterns(texts[i])) {
            wordexp_t words{};
            // No command substitution: the file is text to read, not a script to run.
            if (wordexp(pattern.c_str(), &words, WRDE_NOCMD) != 0) continue;
            for (std::size_t w = 0; w < words.we_wordc; ++w) {
                std::string expanded = words.we_wordv[w];
                if (!expanded.starts_with('/')) expanded = base + "/" + expanded;
                glob_t found{};
                if (glob(expanded.c_str(), 0, nullptr, &found) == 0)
                    for (std::size_t f = 0; f < found.gl_pathc; ++f) {
                        std::string file = found.gl_pathv[f];
                        // A path already seen is skipped, which ends include cycles and repeated
                        // reads.
                        if (!read.insert(file).second) continue;
                        std::ifstream in(file);
                        std::string text((std::istreambuf_iterator<char>(in)), {});
                        // Files over 1 MiB are ignored. One that cannot be opened adds an empty
                        // text, which has no directives.
                        if (text.size() <= (1u << 20)) texts.push_back(std::move(text));
                    }
                globfree(&found);
            }
            wordfree(&words);
        }
    }
    return false;
}

} // namespace dorima
