/*
 * Decides by plain string checks which pages and callers count as our own, and builds the content
 * security policy. It also handles the bridge key: new_page_key makes it, page_key_script has the
 * page put it before each message, and strip_page_key checks and removes it.
 */
#include "page_policy.h"

#include "random_id.h"

namespace shell::detail {

bool is_own_page(std::string_view uri) {
    return uri.starts_with(own_origin) && uri.size() > own_origin.size() &&
           uri[own_origin.size()] == '/';
}

bool blob_caller_allowed(std::string_view origin_header) {
    return origin_header.empty() || origin_header == own_origin;
}

std::optional<std::string> http_origin(std::string_view url) {
    std::string_view scheme;
    for (std::string_view s : {"http://", "https://"})
        if (url.starts_with(s))
            scheme = s;
    if (scheme.empty())
        return std::nullopt;
    std::string_view rest = url.substr(scheme.size());
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (authority.empty())
        return std::nullopt;
    // Nothing that could end the directive or start another source.
    for (char c : authority)
        if (c == ';' || c == ',' || c == ' ' || c == '\'' || static_cast<unsigned char>(c) < 0x21)
            return std::nullopt;
    return std::string(scheme) + std::string(authority);
}

std::string content_security_policy(std::string_view service_url) {
    std::string connect = "connect-src 'self'";
    // A service URL without a usable origin leaves the pages with 'self' only.
    if (auto origin = http_origin(service_url))
        connect += " " + *origin;
    return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
           "font-src 'self'; " +
           connect + "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

std::string new_page_key() {
    return random_hex_id();
}

// The key is put into a single-quoted literal unescaped, so it must contain no quote, backslash or
// line break.
std::string page_key_script(std::string_view key) {
    return "(() => {\n"
           "  const handler = window.webkit?.messageHandlers?.dorima;\n"
           "  if (!handler) return;\n"
           "  const post = handler.postMessage;\n"
           "  const key = '" +
           std::string(key) +
           "';\n"
           "  Object.defineProperty(handler, 'postMessage', {\n"
           "    value: (text) => post.call(handler, key + String(text)),\n"
           "  });\n"
           "})();\n";
}

std::optional<std::string_view> strip_page_key(std::string_view text, std::string_view key) {
    // Every text starts with an empty key, so an empty one is refused outright.
    if (key.empty() || !text.starts_with(key))
        return std::nullopt;
    return text.substr(key.size());
}

} // namespace shell::detail
