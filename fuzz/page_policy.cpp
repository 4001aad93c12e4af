// What the web views may load and who reaches the bridge: navigation targets come from
// web content, the service URL from the build, and each bridge message starts with
// the page key. Input: a selector byte, then the text. A navigation kept on our pages is our
// origin for GLib's URI parser too; an origin put into the Content-Security-Policy can never
// end its directive or add a source; a keyed message is the message itself.
// libFuzzer: -max_len=1024
#include "fuzz_support.h"

#include "page_policy.h"

#include <glib.h>

#include <algorithm>
#include <string>

using namespace shell::detail;

namespace {

void check_navigation(std::string_view uri) {
    if (!is_own_page(uri))
        return;
    const std::string text(uri);
    if (text.find('\0') != std::string::npos)
        return;
    GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NON_DNS, nullptr);
    if (!parsed)
        return; // WebKit never asks about a URI it cannot parse
    FUZZ_CHECK(std::string_view(g_uri_get_scheme(parsed)) == "app");
    FUZZ_CHECK(g_uri_get_host(parsed) && std::string_view(g_uri_get_host(parsed)) == "localhost");
    FUZZ_CHECK(g_uri_get_port(parsed) == -1 && g_uri_get_userinfo(parsed) == nullptr);
    g_uri_unref(parsed);
}

void check_service_url(std::string_view url) {
    const std::string policy = content_security_policy(url);
    // The fixed directives, and the service's origin as one more source of connect-src.
    FUZZ_CHECK(std::ranges::count(policy, ';') == 8);
    const auto connect = policy.find("connect-src 'self'");
    FUZZ_CHECK(connect != std::string::npos);
    const auto end = policy.find(';', connect);
    const std::string_view sources(policy.data() + connect, end - connect);
    FUZZ_CHECK(std::ranges::count(sources, ' ') <= 2);
    FUZZ_CHECK(std::ranges::none_of(policy, [](char c) {
        return c == ',' || static_cast<unsigned char>(c) < 0x20;
    }));
    if (auto origin = http_origin(url)) {
        // Scheme and authority only: no path, query or fragment rides along.
        FUZZ_CHECK(origin->starts_with("http://") || origin->starts_with("https://"));
        FUZZ_CHECK(origin->find_first_of("/?#", origin->find("//") + 2) == std::string::npos);
    }
}

void check_keyed(std::string_view text) {
    static const std::string key = new_page_key();
    FUZZ_CHECK(key.size() >= 16);
    // Any text: only a message with the key passes, and passes without it.
    auto stripped = strip_page_key(text, key);
    FUZZ_CHECK(stripped.has_value() == text.starts_with(key));
    const std::string keyed = key + std::string(text);
    FUZZ_CHECK(strip_page_key(keyed, key) == text);
    FUZZ_CHECK(!strip_page_key(text, ""));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::uint8_t which = input.byte();
    const std::string_view text = input.rest();
    switch (which % 3) {
    case 0:
        check_navigation(text);
        break;
    case 1:
        check_service_url(text);
        break;
    default:
        check_keyed(text);
        break;
    }
    return 0;
}
