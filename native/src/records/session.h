#pragma once
// The signed-in session: a token and its e-mail address, kept in the secret store and
// mirrored in the settings file. Reading prefers the store and falls back to the mirror;
// writing writes both and succeeds as long as the mirror is written. Main thread only.
// No log line carries the token or the address.
#include "records/keystore.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace dorima::session {

std::optional<std::string> get_auth_token(SecretStore* store,
                                          const std::filesystem::path& data_dir);
std::optional<std::string> get_auth_email(SecretStore* store,
                                          const std::filesystem::path& data_dir);

// Fails only with the settings file's save error.
std::expected<void, std::string> set_auth_session(SecretStore* store,
                                                  const std::filesystem::path& data_dir,
                                                  const std::string& token,
                                                  const std::string& email);
std::expected<void, std::string> clear_auth_session(SecretStore* store,
                                                    const std::filesystem::path& data_dir);

// At every start: copies a complete session mirror into the store. Never fails.
void migrate_auth_to_keychain(SecretStore* store, const std::filesystem::path& data_dir);

} // namespace dorima::session
