#pragma once
// What the web views may load and who may talk to the bridge. The bridge gives a page the
// session, the microphone and synthetic keys, so only our own pages, in the top frame of our
// own origin, may reach it; everything here is pure so the rules are tested without a display.
#include <optional>
#include <string>
#include <string_view>

namespace shell::detail {

inline constexpr std::string_view own_origin = "app://localhost";

// A navigation target (main frame or subframe) that stays on our pages.
bool is_own_page(std::string_view uri);

// A request to the byte-array endpoint: same-origin requests of our pages carry no Origin header
// (GET) or our own.
bool blob_caller_allowed(std::string_view origin_header);

// The scheme and authority of an http(s) URL ("https://host:port"), or nothing.
std::optional<std::string> http_origin(std::string_view url);

// The pages load scripts, styles, fonts and pictures of their own (plus the data: picture of
// a stylesheet) and talk only to us and to the configured service.
std::string content_security_policy(std::string_view service_url);

// A fresh random key that the top frame of our pages prefixes to each bridge message.
std::string new_page_key();
// Injected at document start into the top frame of our pages only: wraps the bridge handler's
// postMessage so each message carries the key. Frames of other origins never see it.
std::string page_key_script(std::string_view key);
// The message without its key, or nothing when the key is not there.
std::optional<std::string_view> strip_page_key(std::string_view text, std::string_view key);

} // namespace shell::detail
