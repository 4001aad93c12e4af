/*
 * Turns millisecond counts since the epoch into UTC text. Each formatter breaks the count down
 * through utc_parts, so the machine's local time zone never enters the result.
 */
#include "time_format.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace devservice {

namespace {

std::tm utc_parts(Millis at) {
    // The division drops the milliseconds, and iso_utc takes them back from at % 1000: 1500 gives
    // second 1 and .500.
    std::time_t seconds = static_cast<std::time_t>(at / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    return parts;
}

} // namespace

Millis now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string iso_utc(Millis at) {
    std::tm p = utc_parts(at);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", p.tm_year + 1900,
                  p.tm_mon + 1, p.tm_mday, p.tm_hour, p.tm_min, p.tm_sec,
                  static_cast<int>(at % 1000));
    return text;
}

std::string month_key(Millis at) {
    std::tm p = utc_parts(at);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d", p.tm_year + 1900, p.tm_mon + 1);
    return text;
}

std::string day_key(Millis at) {
    std::tm p = utc_parts(at);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", p.tm_year + 1900, p.tm_mon + 1, p.tm_mday);
    return text;
}

} // namespace devservice
