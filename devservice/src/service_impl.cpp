// The service's shared plumbing: request and path helpers, JSON body and bearer-token checks,
// state look-ups and the journal of requests, used by the router and the handlers.

#include "service_impl.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "accounts.h"
#include "billing.h"
#include "state_file.h"
#include "support.h"
#include "time_format.h"

namespace devservice {

namespace {

// Gives 0 to 15 for a hex digit of either case, so 'b' is 'b' - 'a' + 10 = 11, and -1 for any
// other character, which percent_decode reads as "not an escape".
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Turns each valid %XX into its byte and copies the rest unchanged: "a%2Fb" becomes "a/b", while
// "%zz" or a cut-off "%4" at the end stays as typed. A "+" is not turned into a space. The result
// can hold arbitrary bytes, so it need not be valid UTF-8.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                // Skips the two digits; the loop's own ++i passes the "%". Decoding happens once,
                // so "%2541" gives "%41" and not "A".
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Deepest nesting of arrays and objects in a JSON text, counted without parsing it: the
// library's copies and comparisons recurse, so a deep body must be refused before that.
bool nesting_within(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        // Brackets inside a string are plain text and must not count as nesting.
        if (in_string) {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // string.
            if (ch == '\\')
                ++i;
            else if (ch == '"')
                in_string = false;
        } else if (ch == '"') {
            in_string = true;
        } else if (ch == '[' || ch == '{') {
            // With a limit of 32 the 32nd open bracket still passes and the 33rd ends the scan.
            if (++depth > max_depth)
                return false;
        } else if (ch == ']' || ch == '}') {
            // A stray closer can take the depth below zero; read_json_value then refuses the text
            // when parsing fails.
            --depth;
        }
    }
    return true;
}

// A log line is one line: control characters a client put in a path are shown escaped.
std::string escape_controls(const std::string& text) {
    std::string out;
    // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for control characters where char
    // is signed.
    for (unsigned char ch : text) {
        if (ch < 0x20 || ch == 0x7f) {
            // Room for four characters and the terminating NUL: a newline becomes \x0a.
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02x", ch);
            out += code;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out;
}

} // namespace

// Starts at 1 to pass the leading slash and splits before decoding, so "/a/b%2Fc" gives "a" and
// "b/c". Empty segments are kept: "/a/" gives "a" and "", "/" gives one empty segment, and an
// empty path gives none.
std::vector<std::string> path_segments(const std::string& path) {
    std::vector<std::string> segments;
    size_t at = 1;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        size_t end = slash == std::string::npos ? path.size() : slash;
        segments.push_back(percent_decode(std::string_view(path).substr(at, end - at)));
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    return segments;
}

std::string loggable_path(const std::string& path) {
    std::vector<std::string> segments = path_segments(path);
    std::string out;
    for (size_t i = 0; i < segments.size(); ++i) {
        const std::string& s = segments[i];
        // The segments are already decoded here, so an "@" sent as "%40" is caught too.
        // "/checkout/abc" is logged as "/checkout/…".
        bool hidden = (i > 0 && segments[i - 1] == "checkout") || s.find('@') != std::string::npos;
        out += "/";
        out += hidden ? "…" : s;
    }
    return out.empty() ? "/" : out;
}

// The replace handler matters because dump throws on invalid UTF-8 by default; here the bad bytes
// become U+FFFD and the client still gets its answer.
void answer(Response& res, int status, const json& body) {
    res.status = status;
    // Texts taken from requests (query values, file names) need not be UTF-8.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace),
                    "application/json; charset=utf-8");
}

void refuse(Response& res, int status, const std::string& message) {
    answer(res, status, json{{"error", message}});
}

void refuse(Response& res, const Refusal& refusal) {
    refuse(res, refusal.status, refusal.message);
}

// Without a configured public URL the address is built from the port field, so it is only useful
// once that holds the bound port.
std::string DevService::Impl::public_base() const {
    return options.public_url.empty() ? "http://" + options.host + ":" + std::to_string(port)
                                      : options.public_url;
}

// The callback runs with log_mutex held, which keeps lines from different threads apart. It must
// not call log again, since the mutex is not recursive.
void DevService::Impl::log(const std::string& line) {
    if (!options.log)
        return;
    std::lock_guard lock(log_mutex);
    options.log(escape_controls(line));
}

// The predicate covers spurious wake-ups and a stop that came before the wait. It turns true only
// on stopping, so a full wait gives true and a cut-off one false.
bool DevService::Impl::pause(int ms) {
    std::unique_lock lock(pause_mutex);
    return !pause_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping; });
}

// Writes the whole state on every call, and does nothing without a state file. A failed save is
// only logged: the change stays in memory and the request goes on. Logging here takes log_mutex
// while state_mutex is held, so code holding log_mutex must not ask for state_mutex.
void DevService::Impl::persist() {
    if (!options.state_file)
        return;
    if (auto saved = save_state(*options.state_file, state); !saved)
        log("[devservice] " + saved.error());
}

// The checks run from cheap to costly, and the depth check must come before the parse. The prefix
// test on the type lets "application/json; charset=utf-8" through.
std::expected<json, Refusal> DevService::Impl::read_json_value(const Request& req) {
    std::string type = req.get_header_value("Content-Type");
    if (!type.starts_with("application/json"))
        return std::unexpected(Refusal{415, "Ожидается Content-Type: application/json"});
    if (req.body.size() > options.max_json_bytes)
        return std::unexpected(Refusal{413, "Слишком большой запрос"});
    if (!nesting_within(req.body, kMaxJsonDepth))
        return std::unexpected(Refusal{400, "Слишком глубокая вложенность JSON"});
    // With exceptions off, a syntax error gives a discarded value instead of a throw; an empty
    // body ends up here too.
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded())
        return std::unexpected(Refusal{400, "Некорректный JSON"});
    return body;
}

std::expected<json, Refusal> DevService::Impl::read_json(const Request& req) {
    auto body = read_json_value(req);
    if (!body)
        return body;
    if (!body->is_object())
        return std::unexpected(Refusal{400, "Ожидается JSON-объект"});
    return body;
}

std::expected<std::string, Refusal> DevService::Impl::text_field(const json& body, const char* key,
                                                                 const char* missing) {
    // The contains check must come first, because operator[] on a const json needs the key to
    // exist. An empty string passes and is left to the caller.
    if (!body.contains(key) || !body[key].is_string())
        return std::unexpected(Refusal{400, missing});
    return body[key].get<std::string>();
}

std::expected<std::string, Refusal> DevService::Impl::email_field(const json& body) {
    auto typed = text_field(body, "email", "Укажите email");
    if (!typed)
        return typed;
    std::string email = normalize_email(*typed);
    if (!is_plausible_email(email))
        return std::unexpected(Refusal{400, "Некорректный email"});
    return email;
}

std::string DevService::Impl::trimmed_text(const json& body, const char* key) {
    auto field = body.find(key);
    return trimmed(field != body.end() && field->is_string() ? field->get<std::string>() : "");
}

// Takes state_mutex itself, so the caller must not hold it. The e-mail is returned as a copy and
// the lock is gone by then; a handler that goes on to use the account has to lock again.
std::expected<std::string, Refusal> DevService::Impl::authorise(const Request& req) {
    std::string header = req.get_header_value("Authorization");
    if (header.empty())
        return std::unexpected(Refusal{401, "Требуется вход"});
    // "Bearer " is 7 characters long, so a size of 7 means that no token follows.
    if (!header.starts_with("Bearer ") || header.size() == 7)
        return std::unexpected(Refusal{401, "Неверный заголовок Authorization"});
    std::lock_guard lock(state_mutex);
    auto session = state.sessions.find(header.substr(7));
    // A session alone is not enough: its account must exist as well, since the two maps are
    // separate and one can outlive the other.
    if (session == state.sessions.end() || !state.accounts.contains(session->second))
        return std::unexpected(Refusal{401, "Сессия недействительна. Войдите снова."});
    return session->second;
}

// Creates the account on the free plan at first use, so a look-up can change the state.
// roll_periods runs on each call, before the caller sees the billing. The reference survives later
// insertions into the map, but may be used only while state_mutex is held.
Account& DevService::Impl::account_for(const std::string& email) {
    auto it = state.accounts.find(email);
    if (it == state.accounts.end())
        it = state.accounts
                 .emplace(email,
                          Account{email, std::nullopt, free_billing(options.free_monthly_seconds)})
                 .first;
    roll_periods(it->second.billing, now_ms());
    return it->second;
}

// Adds a session beside the existing ones, so earlier tokens of the same account keep working.
// Saving is left to the caller.
json DevService::Impl::signed_in(const std::string& email) {
    std::string token = new_token();
    state.sessions[token] = email;
    const Account& account = account_for(email);
    return json{{"token", token},
                {"user", {{"email", email}, {"hasPassword", account.password_hash.has_value()}}}};
}

// Gives nullptr when no ticket has the id. The pointer leads into the tickets vector, so adding or
// removing tickets can invalidate it.
Ticket* DevService::Impl::find_ticket(const std::string& id) {
    auto it = std::find_if(state.tickets.begin(), state.tickets.end(),
                           [&](const Ticket& t) { return t.id == id; });
    return it == state.tickets.end() ? nullptr : &*it;
}

std::string DevService::Impl::next_ticket_id() {
    char id[32];
    // Ids already taken are skipped: if next_ticket is 7 and "T-0007" exists, the result is
    // "T-0008" and the counter ends at 9. Four digits are a minimum width, so 12345 gives
    // "T-12345".
    do
        std::snprintf(id, sizeof id, "T-%04llu",
                      static_cast<unsigned long long>(state.next_ticket++));
    while (find_ticket(id));
    return id;
}

// Takes state_mutex for the session look-up and releases it before taking journal_mutex, so the
// two are never nested here; the caller must not hold either. A header that is present but matches
// no session is recorded as "invalid" with a null account.
void DevService::Impl::remember(const Request& req, const std::string& path, int status,
                                const json& upload) {
    std::string header = req.get_header_value("Authorization");
    json account = nullptr;
    if (header.starts_with("Bearer ")) {
        std::lock_guard lock(state_mutex);
        auto session = state.sessions.find(header.substr(7));
        if (session != state.sessions.end())
            account = session->second;
    }
    json entry{{"at", iso_utc(now_ms())},
               {"method", req.method},
               {"path", path},
               {"query", req.params},
               {"status", status},
               {"authorization", header.empty()      ? "none"
                                 : account.is_null() ? "invalid"
                                                     : "valid"},
               {"account", account}};
    if (!upload.is_null())
        entry["upload"] = upload;
    std::lock_guard lock(journal_mutex);
    journal.push_back(std::move(entry));
    // One entry is added per call, so dropping one from the front is enough to stay at
    // kJournalSize.
    if (journal.size() > kJournalSize)
        journal.pop_front();
}

} // namespace devservice
