/*
 * Converts the service's state to JSON and back, and keeps it in a file. Saving builds the whole
 * document in memory, writes it to a temporary file and renames that into place; loading parses
 * the file and rebuilds the state field by field. The reading helpers replace missing, null or
 * mistyped fields with defaults, so a damaged record costs a field or an entry rather than the
 * whole load. Nothing here locks, and saves to one path share a temporary name, so callers must
 * run them one at a time.
 */
#include "state_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace devservice {

namespace {

using nlohmann::json;

// Reads one field and never fails on its type: a "payg_enabled" holding "yes" throws inside get
// and gives the fallback. T comes from the fallback unless it is named, which is why string
// literals need an explicit std::string.
template <class T> T get_or(const json& j, const char* key, T fallback) {
    if (!j.is_object() || !j.contains(key) || j[key].is_null())
        return fallback;
    try {
        return j[key].get<T>();
    } catch (const json::exception&) {
        return fallback;
    }
}

// Like get_or, but absence stays visible as nullopt; a null written for an empty optional comes
// back the same way.
template <class T> std::optional<T> get_optional(const json& j, const char* key) {
    if (!j.is_object() || !j.contains(key) || j[key].is_null())
        return std::nullopt;
    try {
        return j[key].get<T>();
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

// Empty optionals are written as null. Both branches of each conditional are wrapped in json
// because the two need a common type. A key changed here must change in billing_from_json too, or
// the value silently falls back to its default.
json billing_to_json(const Billing& b) {
    return {{"plan", b.plan},
            {"legacy_unlimited", b.legacy_unlimited},
            {"active_until", b.active_until ? json(*b.active_until) : json(nullptr)},
            {"monthly_audio_seconds", b.monthly_audio_seconds},
            {"daily_audio_seconds",
             b.daily_audio_seconds ? json(*b.daily_audio_seconds) : json(nullptr)},
            {"payg_available", b.payg_available},
            {"payg_enabled", b.payg_enabled},
            {"kopeks_per_minute", b.kopeks_per_minute},
            {"monthly_cap_kopeks", b.monthly_cap_kopeks},
            {"month", b.month},
            {"used_audio_seconds", b.used_audio_seconds},
            {"used_kopeks_this_month", b.used_kopeks_this_month},
            {"day", b.day},
            {"daily_used_audio_seconds", b.daily_used_audio_seconds}};
}

// Starts from a default Billing, so plan, limits and prices absent from the file keep the struct's
// own defaults, while usage counters and period labels fall back to zero and empty.
Billing billing_from_json(const json& j) {
    Billing b;
    b.plan = get_or<std::string>(j, "plan", b.plan);
    b.legacy_unlimited = get_or(j, "legacy_unlimited", b.legacy_unlimited);
    b.active_until = get_optional<Millis>(j, "active_until");
    b.monthly_audio_seconds = get_or(j, "monthly_audio_seconds", b.monthly_audio_seconds);
    b.daily_audio_seconds = get_optional<double>(j, "daily_audio_seconds");
    b.payg_available = get_or(j, "payg_available", b.payg_available);
    b.payg_enabled = get_or(j, "payg_enabled", b.payg_enabled);
    b.kopeks_per_minute = get_or(j, "kopeks_per_minute", b.kopeks_per_minute);
    b.monthly_cap_kopeks = get_or(j, "monthly_cap_kopeks", b.monthly_cap_kopeks);
    b.month = get_or<std::string>(j, "month", "");
    // The 0.0 makes T a double; with a plain 0 a stored 12.5 would be read as the integer 12.
    b.used_audio_seconds = get_or(j, "used_audio_seconds", 0.0);
    b.used_kopeks_this_month = get_or<std::int64_t>(j, "used_kopeks_this_month", 0);
    b.day = get_or<std::string>(j, "day", "");
    b.daily_used_audio_seconds = get_or(j, "daily_used_audio_seconds", 0.0);
    return b;
}

} // namespace

json state_to_json(const State& s) {
    // Created as an array, so that a state without accounts is written as [] and not null.
    json accounts = json::array();
    for (const auto& [email, a] : s.accounts)
        accounts.push_back(
            {{"email", a.email},
             {"password_hash", a.password_hash ? json(*a.password_hash) : json(nullptr)},
             {"billing", billing_to_json(a.billing)}});
    json tickets = json::array();
    for (const Ticket& t : s.tickets) {
        json replies = json::array();
        for (const Reply& r : t.replies)
            replies.push_back({{"id", r.id},
                               {"body", r.body},
                               {"created_at", r.created_at},
                               {"is_admin", r.is_admin}});
        tickets.push_back({{"id", t.id},
                           {"owner", t.owner},
                           {"subject", t.subject},
                           {"body", t.body},
                           {"status", t.status},
                           {"created_at", t.created_at},
                           {"updated_at", t.updated_at},
                           {"replies", replies}});
    }
    return {{"accounts", accounts},
            {"sessions", s.sessions},
            {"tickets", tickets},
            {"next_ticket", s.next_ticket},
            {"next_reply", s.next_reply}};
}

// Anything but an object gives an empty state. Entries without their key fields are dropped, and
// the rest are loaded with defaults.
State state_from_json(const json& j) {
    State s;
    if (!j.is_object())
        return s;
    for (const json& a : j.value("accounts", json::array())) {
        std::string email = get_or<std::string>(a, "email", "");
        // This check also guards the a.value call below, which throws on a non-object: such an
        // entry yields an empty email and is skipped first. The ticket loop relies on the same
        // order. If two entries share an email, the later one wins.
        if (email.empty())
            continue;
        Account account{email, get_optional<std::string>(a, "password_hash"),
                        billing_from_json(a.value("billing", json::object()))};
        s.accounts[email] = std::move(account);
    }
    // Read as a single value, so one token with a non-string e-mail leaves the session map empty.
    s.sessions = get_or<std::map<std::string, std::string>>(j, "sessions", {});
    for (const json& t : j.value("tickets", json::array())) {
        Ticket ticket;
        ticket.id = get_or<std::string>(t, "id", "");
        ticket.owner = get_or<std::string>(t, "owner", "");
        if (ticket.id.empty() || ticket.owner.empty())
            continue;
        ticket.subject = get_or<std::string>(t, "subject", "");
        ticket.body = get_or<std::string>(t, "body", "");
        ticket.status = get_or<std::string>(t, "status", "open");
        ticket.created_at = get_or<Millis>(t, "created_at", 0);
        // Must follow created_at, which is its fallback: a ticket with created_at 5000 and no
        // updated_at gets 5000 for both.
        ticket.updated_at = get_or<Millis>(t, "updated_at", ticket.created_at);
        for (const json& r : t.value("replies", json::array()))
            ticket.replies.push_back(
                Reply{get_or<std::string>(r, "id", ""), get_or<std::string>(r, "body", ""),
                      get_or<Millis>(r, "created_at", 0), get_or(r, "is_admin", false)});
        s.tickets.push_back(std::move(ticket));
    }
    // With three loaded tickets and no stored counter this gives 4. The guess may hit an existing
    // id, which next_ticket_id skips.
    s.next_ticket = get_or<std::uint64_t>(j, "next_ticket", s.tickets.size() + 1);
    s.next_reply = get_or<std::uint64_t>(j, "next_reply", 1);
    return s;
}

std::expected<State, std::string> load_state(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        // Only a file that does not exist counts as a fresh start; one that exists but cannot be
        // opened is reported, so its contents are not mistaken for an empty state.
        if (!std::filesystem::exists(file))
            return State{};
        return std::unexpected("read state: " + file.string() + ": " + std::strerror(errno));
    }
    std::stringstream text;
    text << in.rdbuf();
    json j = json::parse(text.str(), nullptr, false);
    // An empty file lands here as well, since empty text is not valid JSON.
    if (j.is_discarded())
        return std::unexpected("read state: " + file.string() + ": not JSON");
    return state_from_json(j);
}

std::expected<void, std::string> save_state(const std::filesystem::path& file, const State& state) {
    std::string text = state_to_json(state).dump(2);
    std::filesystem::path temporary = file;
    // Appended to the full name, so "state.json" becomes "state.json.tmp" in the same directory,
    // where rename can replace the target in one step.
    temporary += ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected("write state: " + temporary.string() + ": " + std::strerror(errno));
    size_t written = 0;
    // write may take fewer bytes than asked: if 4096 of 10000 go out, the next round starts at
    // offset 4096. A call interrupted by a signal is repeated.
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Saved before close, which may overwrite errno.
            std::string cause = std::strerror(errno);
            ::close(fd);
            return std::unexpected("write state: " + cause);
        }
        written += static_cast<size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    // Until this succeeds the previous state file is untouched, so a failure in any earlier step
    // leaves the last good copy in place.
    if (::rename(temporary.c_str(), file.c_str()) != 0)
        return std::unexpected("write state: rename: " + std::string(std::strerror(errno)));
    return {};
}

} // namespace devservice
