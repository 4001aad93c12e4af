#pragma once

// Support tickets and their conversations, in the shapes the support pages read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "time_format.h"

namespace devservice {

struct Reply {
    std::string id;
    std::string body;
    Millis created_at = 0;
    bool is_admin = false;
};

struct Ticket {
    std::string id;    // any text; clients percent-encode it as one path segment
    std::string owner; // account e-mail
    std::string subject;
    std::string body;
    std::string status = "open"; // "open", "in_progress", "closed"
    Millis created_at = 0;
    Millis updated_at = 0;
    std::vector<Reply> replies;
};

inline constexpr size_t kSubjectMaxChars = 200;
inline constexpr size_t kBodyMaxChars = 10000;

bool is_ticket_status(std::string_view status);

// Russian reason why a new ticket is refused (fields already trimmed), or nothing.
std::optional<std::string> ticket_problem(std::string_view subject, std::string_view body);
std::optional<std::string> reply_problem(std::string_view body);

std::string trimmed(std::string_view text);

nlohmann::json ticket_summary(const Ticket& ticket); // id, subject, status, updated_at
nlohmann::json ticket_detail(const Ticket& ticket);  // plus body, created_at
nlohmann::json reply_json(const Reply& reply);       // body, created_at, is_admin (1 or 0)

} // namespace devservice
