#pragma once
// Sign-in links: dorima://auth?token=…&email=… opened anywhere on the desktop.
#include "commands.h"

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

// Stores each link's session (secret store, then the settings mirror), announces it to the
// pages with "auth-deep-link" and brings the main window to the front.
void handle_deep_link(shell::App& app, Core& core, const std::vector<std::string>& urls);

} // namespace dorima
