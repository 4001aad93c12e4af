#pragma once
// HTTP(S) GET through libcurl, for the updater. Blocks: call it off the main thread.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace shell::update {

struct TransferLimits {
    std::size_t max_bytes = 0;
    long total_seconds = 600;
    // A transfer slower than this many bytes a second for that many seconds is given up.
    long low_speed_bytes = 1024;
    long low_speed_seconds = 30;
};

struct Fetched {
    long status = 0;
    std::string body;
};

// Follows redirects, never from https to anything else; any other status than 2xx is an
// error. `what` names the resource in error texts.
std::expected<Fetched, std::string> http_get(const std::string& url, const std::string& what,
                                             const TransferLimits& limits);

// The same, written to `fd` as it arrives (nothing of it is held in memory). Gives the status.
std::expected<long, std::string> http_download(const std::string& url, const std::string& what,
                                               int fd, const TransferLimits& limits);

// The schemes a redirect may lead to from `url`: once on https, only https.
const char* redirect_protocols(std::string_view url);

} // namespace shell::update
