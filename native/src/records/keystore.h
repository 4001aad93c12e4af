#pragma once
// The session's items in the desktop secret store: one item per account ("auth_token",
// "auth_email") of service "app.dorima". Error texts read "keyring <operation> (<account>):
// <cause>" and reach only log lines; none of them carries a secret.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dorima {

// The platform's secret store. Called on the main thread, one call at a time. A call may
// block on the store's service, but every backend answers within its own time limit: a
// missing service fails at once, a locked store or an unanswered prompt fails after a short
// wait, so the main thread never hangs on it.
class SecretStore {
  public:
    virtual ~SecretStore() = default;
    // The item's data as stored (not checked for UTF-8), or nullopt when no such item exists.
    virtual std::expected<std::optional<std::string>, std::string>
    lookup(std::string_view service, std::string_view account) = 0;
    // Creates the item or replaces its data.
    virtual std::expected<void, std::string>
    store(std::string_view service, std::string_view account, std::string_view secret) = 0;
    // Succeeds also when no such item exists.
    virtual std::expected<void, std::string> remove(std::string_view service,
                                                    std::string_view account) = 0;
};

namespace keystore {

inline constexpr std::string_view service = "app.dorima";
inline constexpr std::string_view token_account = "auth_token";
inline constexpr std::string_view email_account = "auth_email";

// A handle on one item; `store` is never null.
struct Entry {
    SecretStore* store;
    std::string account;
};

// Fails when there is no store at all (a build or test without one) or the name is unusable.
std::expected<Entry, std::string> entry(SecretStore* store, std::string_view account);

// The stored text, nullopt when there is no item; data that is not UTF-8 is an error.
std::expected<std::optional<std::string>, std::string> read(SecretStore* store,
                                                            std::string_view account);
std::expected<void, std::string> write(SecretStore* store, std::string_view account,
                                       std::string_view text);
// A missing item is not an error.
std::expected<void, std::string> remove(SecretStore* store, std::string_view account);
// Deletes both items; each failure is logged as "[keystore] <error>".
void clear(SecretStore* store);

} // namespace keystore

// How long one call of the real backend may wait for the store before it gives up. Long
// enough for a healthy service (a few milliseconds), short enough that a locked store
// whose unlock prompt nobody answers only delays the main thread briefly.
inline constexpr std::chrono::milliseconds secret_store_time_limit{3000};

// After a call ran out of time, how long every further call fails at once: one operation's
// chain of calls, and the commands right after it, must not each wait out the limit.
inline constexpr std::chrono::milliseconds secret_store_cool_down{15000};

// The real backend of this platform (the Secret Service through libsecret on Linux).
std::shared_ptr<SecretStore>
make_platform_secret_store(std::chrono::milliseconds time_limit = secret_store_time_limit,
                           std::chrono::milliseconds cool_down = secret_store_cool_down);

} // namespace dorima
