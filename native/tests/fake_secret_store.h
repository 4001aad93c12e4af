/*
 * Keeps secrets in a map and can make an operation fail for chosen accounts. Each of the three
 * overridden operations logs its call, then checks its own set of failing accounts, and only then
 * touches the map, so a failed call changes nothing. Tests arrange and inspect the content through
 * put() and item(), which skip both the log and the faults.
 */
#pragma once
// A secret store in memory with switches for the faults a real one shows only sometimes:
// refused writes, failing reads and deletions, data that is not UTF-8.
#include "records/keystore.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace dorima::testing {

class FakeSecretStore : public SecretStore {
  public:
    std::expected<std::optional<std::string>, std::string>
    lookup(std::string_view service, std::string_view account) override {
        calls.push_back("lookup " + std::string(account));
        if (failing_lookups.contains(std::string(account)))
            return std::unexpected(cause);
        auto it = items.find(key(service, account));
        // A missing item is a success with an empty value, which callers can tell apart from a
        // lookup that failed.
        if (it == items.end())
            return std::optional<std::string>{};
        return std::optional<std::string>{it->second};
    }
    std::expected<void, std::string> store(std::string_view service, std::string_view account,
                                           std::string_view secret) override {
        calls.push_back("store " + std::string(account));
        if (refused_stores.contains(std::string(account)))
            return std::unexpected(cause);
        items[key(service, account)] = std::string(secret);
        return {};
    }
    std::expected<void, std::string> remove(std::string_view service,
                                            std::string_view account) override {
        calls.push_back("remove " + std::string(account));
        if (failing_removals.contains(std::string(account)))
            return std::unexpected(cause);
        // Removing an item that is not there succeeds too.
        items.erase(key(service, account));
        return {};
    }

    // The item of service "app.dorima", if any.
    std::optional<std::string> item(const std::string& account) const {
        auto it = items.find(key("app.dorima", account));
        if (it == items.end())
            return std::nullopt;
        return it->second;
    }
    // Takes the bytes as they are, so a test can plant data that is not valid UTF-8.
    void put(const std::string& account, const std::string& data) {
        items[key("app.dorima", account)] = data;
    }

    std::map<std::string, std::string> items; // "service/account" → data
    // Matched by account name alone: a fault applies to that account under any service.
    std::set<std::string> refused_stores, failing_lookups, failing_removals;
    std::string cause = "the collection is locked";
    // The order across all three operations, failed ones included; secrets and services are left
    // out.
    std::vector<std::string> calls;

  private:
    static std::string key(std::string_view service, std::string_view account) {
        return std::string(service) + "/" + std::string(account);
    }
};

} // namespace dorima::testing
