// The /dev/ tools for tests: mailed codes, sessions and accounts made directly, tickets and support
// replies, scripted faults, the request journal and a reset. Loopback only, checked by the router.

#include "service_impl.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "accounts.h"
#include "billing.h"
#include "support.h"
#include "time_format.h"

namespace devservice {

// Lets a test finish a mailed sign-in without a mailbox. It only reads the entry, so asking for
// the code spends no try and doesn't mark it used.
void DevService::Impl::dev_last_code(Call& c) {
    std::string email = normalize_email(c.req.get_param_value("email"));
    std::lock_guard lock(state_mutex);
    auto it = state.codes.find(email);
    if (it == state.codes.end())
        return refuse(c.res, 404, "Код на этот адрес не отправлялся");
    const MailedCode& m = it->second;
    answer(c.res, 200,
           {{"email", email},
            {"code", m.code},
            {"sent_at", iso_utc(m.sent_at)},
            {"expires_at", iso_utc(m.expires_at)},
            {"tries_left", m.tries_left},
            {"used", m.used}});
}

// Signs an address in without a code or password, through the same signed_in() as the real
// handlers, so the answer has the same form.
void DevService::Impl::dev_session(Call& c) {
    auto body = read_json(c.req);
    if (!body)
        return refuse(c.res, body.error());
    auto email_read = email_field(*body);
    if (!email_read)
        return refuse(c.res, email_read.error());
    const std::string& email = *email_read;
    std::lock_guard lock(state_mutex);
    json signed_answer = signed_in(email);
    persist();
    answer(c.res, 200, signed_answer);
}

void DevService::Impl::dev_faults_add(Call& c) {
    // read_json_value, not read_json, because the body may be an array as well as an object.
    auto read = read_json_value(c.req);
    if (!read)
        return refuse(c.res, read.error());
    json& body = *read;
    // Three forms are accepted: an array of faults, an object with "faults", or a single fault,
    // which is wrapped into an array of one.
    json list = body.is_array()                               ? std::move(body)
                : body.is_object() && body.contains("faults") ? std::move(body["faults"])
                                                              : json::array({std::move(body)});
    // Everything is parsed before anything is queued, so one bad fault in a list leaves the queue
    // as it was.
    std::vector<Fault> parsed;
    for (const json& fault_json : list) {
        auto fault = parse_fault(fault_json);
        if (!fault)
            return refuse(c.res, 400, fault.error());
        parsed.push_back(std::move(*fault));
    }
    for (Fault& f : parsed)
        faults.add(std::move(f));
    // Moving the elements out doesn't change the vector's length, so size() is still the number
    // queued.
    answer(c.res, 200, {{"ok", true}, {"queued", parsed.size()}});
}

void DevService::Impl::dev_faults_list(Call& c) {
    answer(c.res, 200, {{"faults", faults.list()}});
}

void DevService::Impl::dev_faults_clear(Call& c) {
    faults.clear();
    answer(c.res, 200, {{"ok", true}});
}

// Sets chosen account fields directly; absent keys leave their fields alone. All checks and the
// slow hashing come before the lock and the first change, so a refused request changes nothing.
void DevService::Impl::dev_account(Call& c) {
    auto body = read_json(c.req);
    if (!body)
        return refuse(c.res, body.error());
    auto email_read = email_field(*body);
    if (!email_read)
        return refuse(c.res, email_read.error());
    const std::string& email = *email_read;
    const json& b = *body;
    // An absent key is never bad. The `ok` argument is evaluated before the call, so each caller
    // repeats contains() to keep b[key] from touching a missing key.
    auto bad = [&](const char* key, bool ok) { return b.contains(key) && !ok; };
    // Fractions pass too; the kopek fields are read as integers below and drop them, so 250.9
    // becomes 250.
    auto is_count = [&](const char* key) {
        return b[key].is_number() && b[key].get<double>() >= 0;
    };
    for (const char* key : {"legacy_unlimited", "payg_available", "payg_enabled"})
        if (bad(key, b.contains(key) && b[key].is_boolean()))
            return refuse(c.res, 400, std::string(key) + ": ожидается true или false");
    for (const char* key :
         {"monthly_audio_seconds", "used_audio_seconds", "daily_used_audio_seconds",
          "kopeks_per_minute", "used_kopeks_this_month", "monthly_cap_kopeks"})
        if (bad(key, b.contains(key) && is_count(key)))
            return refuse(c.res, 400, std::string(key) + ": ожидается число ≥ 0");
    // null is allowed here and means no daily limit, unlike 0, which is a limit of nothing.
    if (bad("daily_audio_seconds",
            b.contains("daily_audio_seconds") &&
                (b["daily_audio_seconds"].is_null() || is_count("daily_audio_seconds"))))
        return refuse(c.res, 400, "daily_audio_seconds: ожидается число ≥ 0 или null");
    if (bad("active_until", b.contains("active_until") && (b["active_until"].is_null() ||
                                                           b["active_until"].is_number_integer())))
        return refuse(c.res, 400, "active_until: ожидаются миллисекунды с 1970 года или null");
    if (bad("plan",
            b.contains("plan") && b["plan"].is_string() && !b["plan"].get<std::string>().empty()))
        return refuse(c.res, 400, "plan: ожидается непустая строка");
    if (bad("password",
            b.contains("password") && (b["password"].is_null() || b["password"].is_string())))
        return refuse(c.res, 400, "password: ожидается строка или null");

    // Stays empty when password is null, which removes the account's password below. Any string is
    // accepted here, without the password_problem check that set_password makes.
    std::optional<std::string> hash;
    if (b.contains("password") && b["password"].is_string()) {
        auto made = hash_password(b["password"].get<std::string>());
        if (!made)
            return refuse(c.res, 500, made.error());
        hash = *made;
    }
    std::lock_guard lock(state_mutex);
    Account& account = account_for(email);
    Billing& billing = account.billing;
    // The plan goes first because apply_plan sets the limits too. Fields given beside it then
    // override them: "pro" with monthly_audio_seconds 60 ends as pro with 60 seconds.
    if (b.contains("plan"))
        apply_plan(billing, b["plan"].get<std::string>(), now_ms(), options.free_monthly_seconds);
    if (b.contains("legacy_unlimited"))
        billing.legacy_unlimited = b["legacy_unlimited"].get<bool>();
    if (b.contains("payg_available"))
        billing.payg_available = b["payg_available"].get<bool>();
    if (b.contains("payg_enabled"))
        billing.payg_enabled = b["payg_enabled"].get<bool>();
    if (b.contains("monthly_audio_seconds"))
        billing.monthly_audio_seconds = b["monthly_audio_seconds"].get<double>();
    if (b.contains("used_audio_seconds"))
        billing.used_audio_seconds = b["used_audio_seconds"].get<double>();
    if (b.contains("daily_used_audio_seconds"))
        billing.daily_used_audio_seconds = b["daily_used_audio_seconds"].get<double>();
    if (b.contains("kopeks_per_minute"))
        billing.kopeks_per_minute = b["kopeks_per_minute"].get<std::int64_t>();
    if (b.contains("used_kopeks_this_month"))
        billing.used_kopeks_this_month = b["used_kopeks_this_month"].get<std::int64_t>();
    if (b.contains("monthly_cap_kopeks"))
        billing.monthly_cap_kopeks = b["monthly_cap_kopeks"].get<std::int64_t>();
    if (b.contains("daily_audio_seconds"))
        billing.daily_audio_seconds = b["daily_audio_seconds"].is_null()
                                          ? std::nullopt
                                          : std::optional(b["daily_audio_seconds"].get<double>());
    if (b.contains("active_until"))
        billing.active_until = b["active_until"].is_null()
                                   ? std::nullopt
                                   : std::optional(b["active_until"].get<Millis>());
    // Tests for the key rather than the hash, to tell "remove the password" (null) from "leave it"
    // (absent).
    if (b.contains("password"))
        account.password_hash = hash;
    persist();
    answer(c.res, 200,
           {{"email", email},
            {"hasPassword", account.password_hash.has_value()},
            {"billing", status_json(billing)}});
}

void DevService::Impl::dev_ticket(Call& c) {
    auto body = read_json(c.req);
    if (!body)
        return refuse(c.res, body.error());
    auto typed = text_field(*body, "email", "Укажите email");
    if (!typed)
        return refuse(c.res, typed.error());
    std::string email = normalize_email(*typed);
    std::string subject = trimmed_text(*body, "subject");
    std::string text = trimmed_text(*body, "body");
    // The type is looked at first because value() with a text default throws when the stored value
    // is not a string. An absent status means "open"; a number or null becomes "" and goes to the
    // check below.
    std::string status =
        body->value("status", json("open")).is_string() ? body->value("status", "open") : "";
    if (auto problem = ticket_problem(subject, text))
        return refuse(c.res, 400, *problem);
    if (!is_ticket_status(status))
        return refuse(c.res, 400, "status: open, in_progress или closed");
    // Held from choosing the id until the ticket is stored, so two requests can't both find the
    // same id free.
    std::lock_guard lock(state_mutex);
    // A test may fix the id to know it in advance; an id that is not a string counts as not given,
    // and the next number is used.
    std::string id = body->contains("id") && (*body)["id"].is_string()
                         ? (*body)["id"].get<std::string>()
                         : next_ticket_id();
    if (id.empty() || find_ticket(id))
        return refuse(c.res, 409, "Обращение с таким id уже есть");
    // "/api/support/me" is the list of the caller's tickets: a ticket of that id could
    // never be opened.
    if (id == "me")
        return refuse(c.res, 400, "id «me» занят списком обращений");
    account_for(email);
    Millis now = now_ms();
    // Creation and update times start out equal, and the list of replies is empty.
    Ticket ticket{id, email, subject, text, status, now, now, {}};
    state.tickets.push_back(ticket);
    persist();
    answer(c.res, 201, {{"ticket", ticket_detail(ticket)}});
}

// Adds a support reply to any existing ticket, whoever owns it, since the lookup is by id alone.
void DevService::Impl::dev_reply(Call& c) {
    auto body = read_json(c.req);
    if (!body)
        return refuse(c.res, body.error());
    auto id = text_field(*body, "id", "Укажите id обращения");
    if (!id)
        return refuse(c.res, id.error());
    std::string text = trimmed_text(*body, "body");
    if (auto problem = reply_problem(text))
        return refuse(c.res, 400, *problem);
    std::lock_guard lock(state_mutex);
    Ticket* ticket = find_ticket(*id);
    if (!ticket)
        return refuse(c.res, 404, "Обращение не найдено");
    // The number comes from the shared state under the lock, so replies made here get different
    // ids: with next_reply at 4 this one is "R-4" and the next "R-5".
    Reply reply{"R-" + std::to_string(state.next_reply++), text, now_ms(), true};
    ticket->replies.push_back(reply);
    // Takes the reply's own time, not a second now_ms(), so the ticket and its newest reply agree
    // exactly.
    ticket->updated_at = reply.created_at;
    // Only an open ticket moves on. A closed one stays closed after a reply, and one in progress
    // needs no change.
    if (ticket->status == "open")
        ticket->status = "in_progress";
    persist();
    answer(c.res, 201, {{"reply", reply_json(reply)}, {"ticket", ticket_detail(*ticket)}});
}

// Shared by dev_close, which forces "closed", and dev_status, which passes nothing and so takes
// the status from the body. A forced status wins over one in the body.
void DevService::Impl::dev_ticket_status(Call& c, const std::optional<std::string>& forced) {
    auto body = read_json(c.req);
    if (!body)
        return refuse(c.res, body.error());
    auto id = text_field(*body, "id", "Укажите id обращения");
    if (!id)
        return refuse(c.res, id.error());
    // As in dev_ticket, the type is tested before the text is read; but here a missing status
    // becomes "", not "open", so the caller has to name one.
    std::string status =
        forced ? *forced
               : (body->value("status", json()).is_string() ? body->value("status", "") : "");
    if (!is_ticket_status(status))
        return refuse(c.res, 400, "status: open, in_progress или closed");
    std::lock_guard lock(state_mutex);
    Ticket* ticket = find_ticket(*id);
    if (!ticket)
        return refuse(c.res, 404, "Обращение не найдено");
    // No order of statuses is enforced: a closed ticket can be opened again, and setting the same
    // status still renews updated_at.
    ticket->status = status;
    ticket->updated_at = now_ms();
    persist();
    answer(c.res, 200, {{"ticket", ticket_detail(*ticket)}});
}

void DevService::Impl::dev_close(Call& c) {
    dev_ticket_status(c, "closed");
}

void DevService::Impl::dev_status(Call& c) {
    dev_ticket_status(c, std::nullopt);
}

void DevService::Impl::dev_requests(Call& c) {
    std::lock_guard lock(journal_mutex);
    // The journal has its own mutex, and it is copied into JSON while that is held, so a request
    // being recorded can't change it halfway.
    answer(c.res, 200, {{"requests", json(journal)}});
}

void DevService::Impl::dev_requests_clear(Call& c) {
    std::lock_guard lock(journal_mutex);
    journal.clear();
    answer(c.res, 200, {{"ok", true}});
}

void DevService::Impl::dev_reset(Call& c) {
    // Faults go first, so that none left from an earlier test meets a request that arrives during
    // the reset.
    faults.clear();
    {
        // The inner scope releases the journal lock before state_mutex is taken, so the two are
        // never held together and no lock order between them arises here.
        std::lock_guard lock(journal_mutex);
        journal.clear();
    }
    std::lock_guard lock(state_mutex);
    // A fresh State drops accounts, sessions, codes, checkouts and tickets together and puts
    // next_reply back to its start, so reply ids repeat from one test to the next. persist() then
    // saves the emptied state.
    state = State{};
    persist();
    answer(c.res, 200, {{"ok", true}});
}

} // namespace devservice
