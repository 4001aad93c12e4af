/*
 * Keeps the two halves of a signed-in session, a token and an e-mail address, in the secret store
 * and in the settings file. Reads ask the store first and turn to the settings file when the store
 * fails or has no entry. Writes try both places, but only the outcome of saving the settings file
 * is returned. Nothing is cached here, so each call goes back to the store and the file.
 */
#include "records/session.h"

#include "records/settings.h"

#include <iostream>

namespace dorima::session {

namespace {

void log_line(const std::string& line) {
    std::cerr << line + "\n" << std::flush;
}

void log_read_failure(const std::string& error) {
    log_line("[auth] keychain read failed (" + error + "); using settings.json");
}

// Writes the token, then (only if that worked) the e-mail; the first error, if any.
std::expected<void, std::string> write_both(SecretStore* store, const std::string& token,
                                            const std::string& email) {
    if (auto written = keystore::write(store, keystore::token_account, token); !written)
        return written;
    return keystore::write(store, keystore::email_account, email);
}

} // namespace

std::optional<std::string> get_auth_token(SecretStore* store,
                                          const std::filesystem::path& data_dir) {
    // Two layers: the outer result says whether the store could be read, the inner optional
    // whether it held a token. Both must be tested before the value is used.
    auto stored = keystore::read(store, keystore::token_account);
    if (!stored) {
        log_read_failure(stored.error());
        return settings::load(data_dir).auth_token;
    }
    if (*stored) {
        log_line("[auth] token from keychain");
        return *stored;
    }
    auto mirror = settings::load(data_dir).auth_token;
    if (mirror)
        log_line("[auth] token from settings.json fallback");
    else
        log_line("[auth] no token (neither keychain nor settings)");
    return mirror;
}

std::optional<std::string> get_auth_email(SecretStore* store,
                                          const std::filesystem::path& data_dir) {
    // Looked up separately from the token, so the address may come from the settings file while
    // the token came from the store.
    auto stored = keystore::read(store, keystore::email_account);
    if (!stored) {
        log_read_failure(stored.error());
        return settings::load(data_dir).auth_email;
    }
    if (*stored)
        return *stored;
    return settings::load(data_dir).auth_email;
}

std::expected<void, std::string> set_auth_session(SecretStore* store,
                                                  const std::filesystem::path& data_dir,
                                                  const std::string& token,
                                                  const std::string& email) {
    // Kept rather than returned at once: a store failure must not stop the settings file from
    // being written, and only selects the log line below.
    auto stored = write_both(store, token, email);
    // Saving writes the whole record, so it is loaded first to carry the hotkey, style and other
    // options along.
    settings::Settings mirror = settings::load(data_dir);
    mirror.auth_token = token;
    mirror.auth_email = email;
    if (auto saved = settings::save(data_dir, mirror); !saved)
        return saved;
    if (stored)
        log_line("[auth] session stored (keychain + settings.json mirror)");
    else
        log_line("[auth] WARN: keychain write failed (" + stored.error() +
                 "); session stored in settings.json only. Typical on unsigned dev binaries; "
                 "signed prod builds normally use both.");
    return {};
}

std::expected<void, std::string> clear_auth_session(SecretStore* store,
                                                    const std::filesystem::path& data_dir) {
    keystore::clear(store);
    settings::Settings mirror = settings::load(data_dir);
    mirror.auth_token.reset();
    mirror.auth_email.reset();
    if (auto saved = settings::save(data_dir, mirror); !saved)
        return saved;
    log_line("[auth] session cleared");
    return {};
}

void migrate_auth_to_keychain(SecretStore* store, const std::filesystem::path& data_dir) {
    settings::Settings mirror = settings::load(data_dir);
    // Half a session is not copied. Only presence is tested, so an empty string counts as present.
    if (!mirror.auth_token || !mirror.auth_email)
        return;
    if (auto stored = write_both(store, *mirror.auth_token, *mirror.auth_email); !stored)
        log_line("[settings] keychain write skipped: " + stored.error());
    else
        log_line("[settings] auth session mirrored to keychain");
}

} // namespace dorima::session
