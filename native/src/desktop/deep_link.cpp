#include "desktop/deep_link.h"

#include "desktop/lifecycle.h"

#include <glib.h>

#include <iostream>

namespace dorima {

std::optional<SignInLink> parse_sign_in_link(std::string_view url) {
    std::string text(url);
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED_QUERY, nullptr);
    if (!uri) return std::nullopt;
    std::optional<SignInLink> link;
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

void handle_deep_link(shell::App& app, const std::vector<std::string>& urls) {
    for (const auto& url : urls) {
        auto link = parse_sign_in_link(url);
        if (!link) continue;
        // Any process of the session can open such a link. Nothing is stored here: the main
        // window asks the service whose token it is and, while signed in, the user whether to
        // switch; only the main window, which holds the session, is told.
        app.emit_to("main", "auth-deep-link",
                    shell::Json{{"email", link->email.value_or("")}, {"token", link->token}});
        std::cerr << "[deep-link] sign-in link passed to the main window\n";
        bring_main_to_front(app);
    }
}

} // namespace dorima
