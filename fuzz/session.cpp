// The signed-in session as the core reads it: the secret store's items (any bytes another
// program may have stored) and the mirror in the settings file (any bytes on disk). Input: a
// fault byte, the stored token, the stored e-mail and the settings file, cut at NUL bytes.
// Reads never fail and give only UTF-8; storing a session and reading it back gives it.
// libFuzzer: -max_len=4096 -dict=json.dict
#include "fuzz_support.h"

#include "records/session.h"
#include "records/settings.h"
#include "records/utf8.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

using namespace dorima;

namespace {

// The store as another program may have left it, with switches for its failures.
class FuzzStore : public SecretStore {
  public:
    std::map<std::string, std::string, std::less<>> items;
    bool lookup_fails = false;
    bool store_fails = false;

    std::expected<std::optional<std::string>, std::string> lookup(std::string_view,
                                                                  std::string_view account) override {
        if (lookup_fails)
            return std::unexpected(std::string("locked"));
        auto it = items.find(account);
        return it == items.end() ? std::nullopt : std::optional(it->second);
    }
    std::expected<void, std::string> store(std::string_view, std::string_view account,
                                           std::string_view secret) override {
        if (store_fails)
            return std::unexpected(std::string("refused"));
        items.insert_or_assign(std::string(account), std::string(secret));
        return {};
    }
    std::expected<void, std::string> remove(std::string_view, std::string_view account) override {
        if (store_fails)
            return std::unexpected(std::string("refused"));
        items.erase(std::string(account));
        return {};
    }
};

const std::filesystem::path& data_dir() {
    static const std::filesystem::path dir = [] {
        std::filesystem::path base =
            std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
        auto dir = base / ("dorima-fuzz-session-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::atexit([] { std::filesystem::remove_all(data_dir()); });
        return dir;
    }();
    return dir;
}

bool readable(const std::optional<std::string>& text) {
    return !text || utf8::is_valid(*text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::uint8_t faults = input.byte();
    FuzzStore store;
    store.lookup_fails = faults & 1;
    if (!(faults & 2))
        store.items["auth_token"] = std::string(input.part());
    if (!(faults & 4))
        store.items["auth_email"] = std::string(input.part());
    const std::string_view file = input.rest();
    {
        std::ofstream out(data_dir() / "settings.json", std::ios::binary | std::ios::trunc);
        out.write(file.data(), static_cast<std::streamsize>(file.size()));
    }
    SecretStore* target = (faults & 8) ? nullptr : &store;

    const auto token = session::get_auth_token(target, data_dir());
    const auto email = session::get_auth_email(target, data_dir());
    // Whatever the store or the file held, what reaches the page is text.
    FUZZ_CHECK(readable(token) && readable(email));
    // The mirror, once complete, is what the store holds after the start-up migration.
    const auto mirror = settings::load(data_dir());
    store.store_fails = faults & 16;
    session::migrate_auth_to_keychain(target, data_dir());
    if (target && !store.store_fails && mirror.auth_token && mirror.auth_email) {
        FUZZ_CHECK(store.items.at("auth_token") == *mirror.auth_token);
        FUZZ_CHECK(store.items.at("auth_email") == *mirror.auth_email);
    }
    // A session stored over whatever was there reads back as stored, from the store or from
    // the mirror, and leaves the other settings as they were.
    if (token && email) {
        const std::string new_token = *email + "|t", new_email = *token + "|e";
        auto saved = session::set_auth_session(target, data_dir(), new_token, new_email);
        FUZZ_CHECK(saved.has_value());
        if (!store.store_fails || !target || store.lookup_fails) {
            FUZZ_CHECK(session::get_auth_token(target, data_dir()) == new_token);
            FUZZ_CHECK(session::get_auth_email(target, data_dir()) == new_email);
        }
        auto after = settings::load(data_dir());
        FUZZ_CHECK(after.hotkey == mirror.hotkey && after.style == mirror.style);
        FUZZ_CHECK(session::clear_auth_session(target, data_dir()).has_value());
        if (!store.store_fails || !target || store.lookup_fails)
            FUZZ_CHECK(!session::get_auth_token(target, data_dir()));
    }
    return 0;
}
