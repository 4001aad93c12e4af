/*
 * Runs blocking libcurl GETs whose bytes go either to a string or to a file descriptor. http_get
 * and http_download differ mainly in the `put` function they place in a Sink. perform does the
 * transfer, and libcurl hands the data to collect, which checks the size limit before calling
 * `put`. A refusal is noted in the Sink, because libcurl's own code says only that the write
 * callback failed; perform looks at those notes before that code.
 */
#include "fetch.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <strings.h>

namespace shell::update {

namespace {

struct Sink {
    std::size_t limit;
    std::size_t received = 0;
    bool too_large = false;
    std::string write_error;
    std::function<bool(const char*, std::size_t)> put;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t n = size * count;
    if (sink->received + n > sink->limit) {
        sink->too_large = true;
        return 0;
    }
    sink->received += n;
    // A count other than `n` makes libcurl abort the transfer, so returning 0 is how to stop it.
    return sink->put(data, n) ? n : 0;
}

bool curl_ready() {
    // Done once, on first use; a failure is remembered and not tried again.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

std::expected<long, std::string> perform(const std::string& url, const std::string& what,
                                         const TransferLimits& limits, Sink& sink) {
    if (!curl_ready())
        return std::unexpected(what + ": libcurl failed to start");
    CURL* curl = curl_easy_init();
    if (!curl)
        return std::unexpected(what + ": libcurl failed to start");
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols(url));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, limits.total_seconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.low_speed_seconds);
    // This can refuse by the announced length before the body arrives, while collect counts what
    // really comes. For libcurl 0 means no limit, so with `max_bytes` 0 it is collect that refuses
    // the first byte.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    // Keeps libcurl from using signals for timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "DORIMA-updater");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(what + " " + url + ": larger than allowed");
    if (!sink.write_error.empty())
        return std::unexpected(what + " " + url + ": " + sink.write_error);
    if (code != CURLE_OK)
        return std::unexpected(what + " " + url + ": " + curl_easy_strerror(code) +
                               (detail[0] ? std::string(" (") + detail + ")" : std::string()));
    // Redirects have been followed by now, so this is the final status. An error reply's body has
    // already passed through the sink: http_download has written it to `fd`.
    if (status < 200 || status > 299)
        return std::unexpected(what + " " + url + ": HTTP status " + std::to_string(status));
    return status;
}

} // namespace

const char* redirect_protocols(std::string_view url) {
    return url.size() >= 8 && strncasecmp(url.data(), "https://", 8) == 0 ? "https"
                                                                           : "http,https";
}

std::expected<Fetched, std::string> http_get(const std::string& url, const std::string& what,
                                             const TransferLimits& limits) {
    Fetched fetched;
    Sink sink{limits.max_bytes};
    sink.put = [&](const char* data, std::size_t n) {
        fetched.body.append(data, n);
        return true;
    };
    auto status = perform(url, what, limits, sink);
    if (!status)
        return std::unexpected(status.error());
    fetched.status = *status;
    return fetched;
}

std::expected<long, std::string> http_download(const std::string& url, const std::string& what,
                                               int fd, const TransferLimits& limits) {
    Sink sink{limits.max_bytes};
    // The lambda refers to the Sink that stores it, so `sink` must stay where it is until perform
    // returns.
    sink.put = [&](const char* data, std::size_t n) {
        while (n > 0) {
            // A write may take only part of the data; the rest goes in the next round.
            ssize_t written = ::write(fd, data, n);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                sink.write_error = std::string("write: ") + std::strerror(errno);
                return false;
            }
            data += written;
            n -= static_cast<std::size_t>(written);
        }
        return true;
    };
    return perform(url, what, limits, sink);
}

} // namespace shell::update
