#pragma once
// HTTP(S) GET through libcurl, for the updater. Blocks: call it off the main thread.
#include <cstddef>
#include <expected>
#include <string>

namespace shell::update {

struct Fetched {
    long status = 0;
    std::string body;
};

// Follows redirects between http and https only; any other status than 2xx is an error.
// `what` names the resource in error texts.
std::expected<Fetched, std::string> http_get(const std::string& url, const std::string& what,
                                             std::size_t max_bytes, long total_timeout_seconds);

} // namespace shell::update
