/*
 * Decides whether an account may transcribe and records its use against monthly and daily limits,
 * with payg covering use beyond them. State lives in the Billing the caller passes. roll_periods
 * should run before admission, charging or reporting, because those read the counters without
 * consulting the clock. Admission looks only at past use, so one recording can cross a limit, and
 * charge then prices the part above the monthly one.
 */
#include "billing.h"

#include <algorithm>
#include <cmath>

namespace devservice {

namespace {

bool unlimited(const Billing& b) {
    // A monthly limit of zero means no limit, not an empty quota; the last branch of apply_plan
    // relies on this.
    return b.legacy_unlimited || b.monthly_audio_seconds <= 0;
}

} // namespace

Billing free_billing(double free_monthly_seconds) {
    Billing b;
    b.monthly_audio_seconds = free_monthly_seconds;
    return b;
}

// Leaves the usage counters alone, so seconds already used this month count against the new plan's
// limit.
void apply_plan(Billing& b, const std::string& plan, Millis now, double free_monthly_seconds) {
    constexpr Millis kMonth = 30LL * 24 * 3600 * 1000;
    b.plan = plan;
    b.daily_audio_seconds.reset();
    if (plan == "free") {
        b.monthly_audio_seconds = free_monthly_seconds;
        b.active_until.reset();
    } else if (plan == "pro") {
        b.monthly_audio_seconds = 100 * 3600;
        b.active_until = now + kMonth;
    } else if (plan == "ultra") {
        b.monthly_audio_seconds = 300 * 3600;
        b.active_until = now + kMonth;
    } else {
        b.monthly_audio_seconds = 0;
        b.active_until = now + kMonth;
    }
}

void roll_periods(Billing& b, Millis now) {
    std::string month = month_key(now);
    // Month and day roll separately: a new day within the same month clears only the daily
    // counter.
    if (b.month != month) {
        b.month = month;
        b.used_audio_seconds = 0;
        b.used_kopeks_this_month = 0;
    }
    std::string day = day_key(now);
    if (b.day != day) {
        b.day = day;
        b.daily_used_audio_seconds = 0;
    }
}

nlohmann::json status_json(const Billing& b) {
    using nlohmann::json;
    return json{
        {"plan", b.plan},
        {"legacy_unlimited", b.legacy_unlimited},
        {"active_until", b.active_until ? json(iso_utc(*b.active_until)) : json(nullptr)},
        {"quota",
         {{"used_audio_seconds", b.used_audio_seconds},
          {"monthly_audio_seconds", b.monthly_audio_seconds},
          {"daily_used_audio_seconds", b.daily_used_audio_seconds},
          {"daily_audio_seconds",
           b.daily_audio_seconds ? json(*b.daily_audio_seconds) : json(nullptr)}}},
        {"payg",
         {{"available", b.payg_available},
          {"enabled", b.payg_enabled},
          {"kopeks_per_minute", b.kopeks_per_minute},
          {"used_kopeks_this_month", b.used_kopeks_this_month},
          {"monthly_cap_kopeks", b.monthly_cap_kopeks}}},
    };
}

std::expected<void, std::string> admit_transcription(const Billing& b) {
    if (unlimited(b))
        return {};
    // Reaching a limit exactly counts as used up; an unset daily limit always passes.
    bool within_day = !b.daily_audio_seconds || b.daily_used_audio_seconds < *b.daily_audio_seconds;
    bool within_month = b.used_audio_seconds < b.monthly_audio_seconds;
    if (within_day && within_month)
        return {};
    bool payg_left =
        b.payg_available && b.payg_enabled && b.used_kopeks_this_month < b.monthly_cap_kopeks;
    if (payg_left)
        return {};
    return std::unexpected(std::string("quota_exceeded"));
}

void charge(Billing& b, double seconds) {
    seconds = std::max(0.0, seconds);
    double before = b.used_audio_seconds;
    b.used_audio_seconds += seconds;
    b.daily_used_audio_seconds += seconds;
    if (unlimited(b) || !b.payg_available || !b.payg_enabled)
        return;
    // Counts only this call's seconds above the monthly limit. With a limit of 3600, going from
    // 3590 to 3690 gives 90; starting at 3700, a further 100 seconds count in full.
    double over = b.used_audio_seconds - std::max(before, b.monthly_audio_seconds);
    if (over <= 0)
        return;
    // Each call rounds up to whole minutes, so 90 seconds cost two, and two separate 10-second
    // overruns also cost two.
    auto kopeks = static_cast<std::int64_t>(std::ceil(over / 60.0)) * b.kopeks_per_minute;
    // Stops at the cap, at which point admit_transcription no longer accepts payg.
    b.used_kopeks_this_month = std::min(b.monthly_cap_kopeks, b.used_kopeks_this_month + kopeks);
}

} // namespace devservice
