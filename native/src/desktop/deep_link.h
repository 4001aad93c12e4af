#pragma once
// Sign-in links: dorima://auth?token=…&email=… opened anywhere on the desktop.
#include <shell/setup.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorima {

struct SignInLink {
    std::string token;
    std::optional<std::string> email; // present even when empty in the link
};

// Scheme "dorima", host exactly "auth", form-encoded query; the last occurrence of a
// parameter counts. nullopt for any other link or one without a token.
std::optional<SignInLink> parse_sign_in_link(std::string_view url);

// Hands each sign-in link to the main window's page ("auth-deep-link", sent to that window
// alone) and brings the window to the front. Stores nothing: the page checks the token with the
// service and, while a session exists, asks the user before it replaces it.
void handle_deep_link(shell::App& app, const std::vector<std::string>& urls);

} // namespace dorima
