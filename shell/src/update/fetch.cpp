#include "fetch.h"

#include <curl/curl.h>

namespace shell::update {

namespace {

struct Sink {
    std::string body;
    std::size_t limit;
    bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t n = size * count;
    if (sink->body.size() + n > sink->limit) {
        sink->too_large = true;
        return 0;
    }
    sink->body.append(data, n);
    return n;
}

bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

} // namespace

std::expected<Fetched, std::string> http_get(const std::string& url, const std::string& what,
                                             std::size_t max_bytes, long total_timeout_seconds) {
    if (!curl_ready())
        return std::unexpected(what + ": libcurl failed to start");
    CURL* curl = curl_easy_init();
    if (!curl)
        return std::unexpected(what + ": libcurl failed to start");
    Sink sink{{}, max_bytes};
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, total_timeout_seconds);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "DORIMA-updater");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (sink.too_large)
        return std::unexpected(what + " " + url + ": larger than allowed");
    if (code != CURLE_OK)
        return std::unexpected(what + " " + url + ": " + curl_easy_strerror(code) +
                               (detail[0] ? std::string(" (") + detail + ")" : std::string()));
    if (status < 200 || status > 299)
        return std::unexpected(what + " " + url + ": HTTP status " + std::to_string(status));
    return Fetched{status, std::move(sink.body)};
}

} // namespace shell::update
