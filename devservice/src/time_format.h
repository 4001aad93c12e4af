#pragma once

#include <cstdint>
#include <string>

namespace devservice {

// Milliseconds since 1970-01-01 UTC.
using Millis = std::int64_t;

Millis now_ms();

// "2025-06-01T12:34:56.789Z": what the pages parse as ISO 8601.
std::string iso_utc(Millis at);

// Usage is bucketed by UTC calendar month ("2025-06") and day ("2025-06-01").
std::string month_key(Millis at);
std::string day_key(Millis at);

} // namespace devservice
