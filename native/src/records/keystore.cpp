/*
 * Gives the session's secrets a uniform front over whatever secret store the caller passes in.
 * Reading, writing and removing each go through entry() first, so a missing store or unusable
 * account name fails before the backend is called. Backend errors are wrapped with the operation
 * and the account, and no state is kept between calls.
 */
#include "records/keystore.h"

#include "records/utf8.h"

#include <iostream>

namespace dorima::keystore {

namespace {

std::string failure(std::string_view operation, std::string_view account, std::string_view cause) {
    return "keyring " + std::string(operation) + " (" + std::string(account) +
           "): " + std::string(cause);
}

} // namespace

std::expected<Entry, std::string> entry(SecretStore* store, std::string_view account) {
    if (!store)
        return std::unexpected(failure("entry", account, "no secret store on this system"));
    // A NUL inside the name would end it early in a backend that takes C strings, and so address a
    // different item.
    if (account.empty() || account.find('\0') != std::string_view::npos)
        return std::unexpected(failure("entry", account, "unusable account name"));
    return Entry{store, std::string(account)};
}

std::expected<std::optional<std::string>, std::string> read(SecretStore* store,
                                                            std::string_view account) {
    auto item = entry(store, account);
    if (!item)
        return std::unexpected(item.error());
    auto found = item->store->lookup(service, item->account);
    if (!found)
        return std::unexpected(failure("get", account, found.error()));
    // The backend hands over raw bytes, so they are checked here; an absent item skips the check
    // and is returned as nullopt.
    if (*found && !utf8::is_valid(**found))
        return std::unexpected(failure("get", account, "the stored data is not valid UTF-8"));
    return *found;
}

std::expected<void, std::string> write(SecretStore* store, std::string_view account,
                                       std::string_view text) {
    auto item = entry(store, account);
    if (!item)
        return std::unexpected(item.error());
    if (auto stored = item->store->store(service, item->account, text); !stored)
        return std::unexpected(failure("set", account, stored.error()));
    return {};
}

std::expected<void, std::string> remove(SecretStore* store, std::string_view account) {
    auto item = entry(store, account);
    if (!item)
        return std::unexpected(item.error());
    if (auto removed = item->store->remove(service, item->account); !removed)
        return std::unexpected(failure("delete", account, removed.error()));
    return {};
}

void clear(SecretStore* store) {
    // A failure on one account does not keep the other from being removed. With no store at all,
    // both attempts fail and two lines are logged.
    for (std::string_view account : {token_account, email_account}) {
        if (auto removed = remove(store, account); !removed)
            std::cerr << "[keystore] " + removed.error() + "\n" << std::flush;
    }
}

} // namespace dorima::keystore
