/*
 * Checks email addresses, makes random codes and identifiers, and hashes and verifies passwords.
 * Nothing is stored here: the caller keeps each MailedCode and passes in the time, and new_code
 * and check_code share state only through that struct. An address should go through
 * normalize_email before is_plausible_email, which refuses surrounding whitespace instead of
 * trimming it.
 */
#include "accounts.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <sodium.h>

namespace devservice {

namespace {

// Counts code points by skipping continuation bytes (10xxxxxx), so "Пароль" is 12 bytes but counts
// as 6. Malformed UTF-8 is not rejected.
size_t utf8_length(std::string_view text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Deliberately light Argon2id settings: this is a local stand-in, and tests sign in many
// accounts at once; the stored form is still a real salted hash.
constexpr unsigned long long kHashOps = crypto_pwhash_OPSLIMIT_INTERACTIVE;
constexpr size_t kHashMemory = 8u * 1024 * 1024;

} // namespace

bool init_crypto() {
    return sodium_init() >= 0;
}

std::string normalize_email(std::string_view typed) {
    size_t begin = 0, end = typed.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(typed[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(typed[end - 1])))
        --end;
    std::string email(typed.substr(begin, end - begin));
    // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
    // above 0x7F can become as plain char.
    std::transform(email.begin(), email.end(), email.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return email;
}

bool is_plausible_email(std::string_view email) {
    if (email.empty() || email.size() > 254)
        return false;
    size_t at = email.find('@');
    if (at == std::string_view::npos || at == 0 ||
        email.find('@', at + 1) != std::string_view::npos)
        return false;
    std::string_view domain = email.substr(at + 1);
    if (domain.empty() || domain.front() == '.' || domain.back() == '.')
        return false;
    return std::none_of(email.begin(), email.end(), [](char c) {
        return std::isspace(static_cast<unsigned char>(c)) || c == '/' || c == '\\';
    });
}

MailedCode new_code(Millis now) {
    // Room for six digits and the terminator; the zero padding turns 42 into "000042", so the
    // length is constant.
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06u",
                  static_cast<unsigned>(randombytes_uniform(1000000)));
    return MailedCode{digits, now, now + kCodeLifetimeMs, kCodeTries, false};
}

std::string new_id(size_t bytes) {
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    // sodium_bin2hex also writes a terminating null, hence the extra byte that pop_back drops: 32
    // raw bytes need 65 and leave 64 digits.
    std::string hex(bytes * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                   raw.size());
    hex.pop_back();
    return hex;
}

std::string new_token() {
    return new_id(32);
}

CodeCheck check_code(MailedCode& mailed, std::string_view typed, Millis now) {
    // Tested before the tries, so a used code reports expired whatever tries remain. The expiry
    // instant itself is already too late.
    if (mailed.used || now >= mailed.expires_at)
        return CodeCheck::expired;
    if (mailed.tries_left <= 0)
        return CodeCheck::exhausted;
    // The length test must come first: sodium_memcmp reads mailed.code.size() bytes from both
    // sides and would run past a shorter input.
    bool same = typed.size() == mailed.code.size() &&
                sodium_memcmp(typed.data(), mailed.code.data(), mailed.code.size()) == 0;
    if (same) {
        mailed.used = true;
        return CodeCheck::accepted;
    }
    // Starting from five tries, four wrong codes return wrong and the fifth returns exhausted.
    --mailed.tries_left;
    return mailed.tries_left <= 0 ? CodeCheck::exhausted : CodeCheck::wrong;
}

std::optional<std::string> password_problem(std::string_view password) {
    size_t length = utf8_length(password);
    if (length < 8)
        return "Пароль должен быть минимум 8 символов";
    if (length > 256)
        return "Пароль должен быть не длиннее 256 символов";
    return std::nullopt;
}

std::expected<std::string, std::string> hash_password(std::string_view password) {
    // The encoded string carries its salt and cost settings, so password_matches needs neither,
    // and existing hashes still verify if the constants above change.
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), kHashOps, kHashMemory) != 0)
        return std::unexpected(std::string("crypto_pwhash_str: out of memory"));
    return std::string(out);
}

bool password_matches(const std::string& hash, std::string_view password) {
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

} // namespace devservice
