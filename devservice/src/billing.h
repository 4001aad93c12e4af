#pragma once

// Plans, metered audio and pay-as-you-go, as the billing status answer reports them.
// Usage is kept per UTC month and day; counters start again when the period changes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "time_format.h"

namespace devservice {

struct Billing {
    std::string plan = "free";
    bool legacy_unlimited = false;
    std::optional<Millis> active_until;
    double monthly_audio_seconds = 1200; // 0: no monthly limit
    std::optional<double> daily_audio_seconds;
    bool payg_available = true;
    bool payg_enabled = false;
    std::int64_t kopeks_per_minute = 250;
    std::int64_t monthly_cap_kopeks = 100000;

    std::string month; // month_key of the counters below
    double used_audio_seconds = 0;
    std::int64_t used_kopeks_this_month = 0;
    std::string day; // day_key of the daily counter
    double daily_used_audio_seconds = 0;
};

// A new account on the free plan with the given monthly allowance.
Billing free_billing(double free_monthly_seconds);

// Switches the plan and its limits; usage stays. "pro" gets a paid month from `now`.
void apply_plan(Billing& billing, const std::string& plan, Millis now, double free_monthly_seconds);

// Starts the counters again when `now` is in another month or day than they were counted in.
void roll_periods(Billing& billing, Millis now);

// Every field the product reads from GET /billing/status.
nlohmann::json status_json(const Billing& billing);

// Whether a transcription may start. The refusal text is the 402 answer's error code.
std::expected<void, std::string> admit_transcription(const Billing& billing);

// Adds a transcribed recording to the month and the day; audio beyond the monthly limit is
// billed per started minute when pay-as-you-go is on, never beyond the monthly cap.
void charge(Billing& billing, double seconds);

} // namespace devservice
