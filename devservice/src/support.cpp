/*
 * Checks the text of support tickets and replies and shapes them as JSON for clients. The two
 * problem functions return the first reason for refusal or nullopt, and measure length in
 * characters rather than bytes. They do not trim, so text made only of spaces is caught only if
 * the caller has passed it through trimmed first.
 */
#include "support.h"

#include <algorithm>
#include <cctype>

namespace devservice {

namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), that is, one per code point:
// "Тема" is 8 bytes and counts as 4.
size_t utf8_length(std::string_view text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

} // namespace

bool is_ticket_status(std::string_view status) {
    return status == "open" || status == "in_progress" || status == "closed";
}

std::string trimmed(std::string_view text) {
    size_t begin = 0, end = text.size();
    // The cast is needed because isspace is undefined for negative values, which UTF-8 bytes give
    // where char is signed. All-blank text moves begin up to end and yields "".
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> ticket_problem(std::string_view subject, std::string_view body) {
    if (subject.empty() || body.empty())
        return "Заполните тему и текст обращения";
    // Exactly 200 characters still pass.
    if (utf8_length(subject) > kSubjectMaxChars)
        return "Тема должна быть не длиннее 200 символов";
    if (utf8_length(body) > kBodyMaxChars)
        return "Текст должен быть не длиннее 10000 символов";
    return std::nullopt;
}

std::optional<std::string> reply_problem(std::string_view body) {
    if (body.empty())
        return "Напишите текст ответа";
    if (utf8_length(body) > kBodyMaxChars)
        return "Текст должен быть не длиннее 10000 символов";
    return std::nullopt;
}

nlohmann::json ticket_summary(const Ticket& t) {
    return {{"id", t.id},
            {"subject", t.subject},
            {"status", t.status},
            {"updated_at", iso_utc(t.updated_at)}};
}

nlohmann::json ticket_detail(const Ticket& t) {
    return {{"id", t.id},
            {"subject", t.subject},
            {"body", t.body},
            {"status", t.status},
            {"created_at", iso_utc(t.created_at)},
            {"updated_at", iso_utc(t.updated_at)}};
}

nlohmann::json reply_json(const Reply& r) {
    return {{"id", r.id},
            {"body", r.body},
            {"created_at", iso_utc(r.created_at)},
            {"is_admin", r.is_admin ? 1 : 0}};
}

} // namespace devservice
