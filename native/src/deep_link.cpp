/*
 * Turns sign-in links into a stored session. Each URL is parsed on its own and skipped if it is no
 * sign-in link; for the rest, the token and an address go to the secret store first and to the
 * settings file second. The pages hear of the session only once the settings file holds it, while
 * a failed secret store is just logged.
 */
#include "deep_link.h"

#include "keystore.h"
#include "lifecycle.h"
#include "settings.h"

#include <glib.h>

#include <iostream>

namespace dorima {

std::optional<SignInLink> parse_sign_in_link(std::string_view url) {
    std::string text(url);
    // The query stays encoded here so that an escaped separator survives until the split:
    // "token=a%26b" yields the token "a&b", not "a".
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED_QUERY, nullptr);
    if (!uri) return std::nullopt;
    std::optional<SignInLink> link;
    // These strings belong to the GUri and each may be null; the link copies what it needs before
    // the unref below.
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    const char* query = g_uri_get_query(uri);
    if (scheme && g_ascii_strcasecmp(scheme, "dorima") == 0 && host && std::string_view(host) == "auth" && query) {
        // Form decoding: "+" is a space, percent escapes are undone; a later value replaces
        // an earlier one of the same name.
        GHashTable* params = g_uri_parse_params(query, -1, "&", G_URI_PARAMS_WWW_FORM, nullptr);
        if (params) {
            auto* token = static_cast<const char*>(g_hash_table_lookup(params, "token"));
            auto* email = static_cast<const char*>(g_hash_table_lookup(params, "email"));
            // An empty token is no session: it would only wipe the stored one.
            if (token && *token)
                link = SignInLink{token, email ? std::optional<std::string>(email) : std::nullopt};
            g_hash_table_unref(params);
        }
    }
    g_uri_unref(uri);
    return link;
}

namespace {

// The link's own address wins, even an empty one; then the secret store, where a failed read
// counts as nothing stored, then the settings mirror, then an empty string.
std::string email_for(const SignInLink& link, Core& core, const std::filesystem::path& data_dir) {
    if (link.email) return *link.email;
    if (auto stored = keystore::read(core.platform.secrets.get(), keystore::email_account); stored && *stored)
        return **stored;
    if (auto mirrored = settings::load(data_dir).auth_email) return *mirrored;
    return {};
}

} // namespace

void handle_deep_link(shell::App& app, Core& core, const std::vector<std::string>& urls) {
    for (const auto& url : urls) {
        auto link = parse_sign_in_link(url);
        if (!link) continue;
        const auto data_dir = app.data_dir();
        const std::string email = email_for(*link, core, data_dir);

        SecretStore* store = core.platform.secrets.get();
        auto saved = keystore::write(store, keystore::token_account, link->token);
        if (saved) saved = keystore::write(store, keystore::email_account, email);
        if (!saved) std::cerr << "[deep-link] keychain save failed: " << saved.error() << "\n";

        // Loaded afresh and saved whole, so that the other settings in the file are kept.
        settings::Settings s = settings::load(data_dir);
        s.auth_token = link->token;
        s.auth_email = email;
        if (auto mirrored = settings::save(data_dir, s); !mirrored) {
            std::cerr << "[deep-link] settings save failed: " << mirrored.error() << "\n";
            continue;
        }
        app.emit("auth-deep-link", shell::Json{{"email", email}, {"token", link->token}});
        bring_main_to_front(app);
    }
}

} // namespace dorima
