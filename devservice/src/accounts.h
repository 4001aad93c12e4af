#pragma once

// Accounts, one-time sign-in codes, passwords and session tokens. Secrets are made and checked
// with libsodium; `init_crypto` must have succeeded before any of this is used.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "billing.h"
#include "time_format.h"

namespace devservice {

struct Account {
    std::string email;
    std::optional<std::string> password_hash; // libsodium's encoded Argon2id string
    Billing billing;
};

struct MailedCode {
    std::string code; // six digits
    Millis sent_at = 0;
    Millis expires_at = 0;
    int tries_left = 5;
    bool used = false;
};

inline constexpr Millis kCodeLifetimeMs = 10 * 60 * 1000;
inline constexpr int kCodeTries = 5;
// A code still good is not mailed again for this long: a second letter is no faster than the
// first, and the limit keeps a mailbox from being flooded. A spent or expired code is replaced
// at once.
inline constexpr Millis kCodeResendMs = 60 * 1000;

bool init_crypto();

// Trimmed and lower-cased; the spelling accounts are keyed by.
std::string normalize_email(std::string_view typed);
bool is_plausible_email(std::string_view email);

MailedCode new_code(Millis now);
std::string new_token(); // 64 hex digits
std::string new_id(size_t bytes);

enum class CodeCheck { accepted, wrong, expired, exhausted };

// Compares in constant time and spends one try on a wrong code; a used, expired or exhausted
// code never matches again.
CodeCheck check_code(MailedCode& mailed, std::string_view typed, Millis now);

// Russian reason why a new password is refused, or nothing when it is acceptable.
std::optional<std::string> password_problem(std::string_view password);

std::expected<std::string, std::string> hash_password(std::string_view password);
bool password_matches(const std::string& hash, std::string_view password);

} // namespace devservice
