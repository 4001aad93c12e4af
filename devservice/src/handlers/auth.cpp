// Sign-in handlers (/auth/…): e-mail check, mailed codes, passwords, the session's account and
// signing out.

#include "service_impl.h"

#include <algorithm>
#include <optional>
#include <string>

#include "accounts.h"
#include "time_format.h"

namespace devservice {

void DevService::Impl::check_email(Call& c) {
    auto body = read_json(c.req);
    if (!body)
        return refuse(c.res, body.error());
    auto email_read = email_field(*body);
    if (!email_read)
        return refuse(c.res, email_read.error());
    const std::string& email = *email_read;
    std::lock_guard lock(state_mutex);
    auto it = state.accounts.find(email);
    bool exists = it != state.accounts.end();
    // password_hash is read only when the account exists, since `it` may be end().
    answer(c.res, 200,
           {{"hasPassword", exists && it->second.password_hash.has_value()}, {"exists", exists}});
}

// Mails a fresh code unless a still usable one was sent less than kCodeResendMs ago. There is one
// entry per address, so a new code replaces the earlier one, which then no longer works.
void DevService::Impl::request_code(Call& c) {
    auto body = read_json(c.req);
    if (!body)
        return refuse(c.res, body.error());
    auto email_read = email_field(*body);
    if (!email_read)
        return refuse(c.res, email_read.error());
    const std::string& email = *email_read;
    const Millis now = now_ms();
    MailedCode mailed = new_code(now);
    {
        // The check and the replacement share one lock, so two simultaneous requests for an
        // address can't both get past the wait.
        std::lock_guard lock(state_mutex);
        auto last = state.codes.find(email);
        if (last != state.codes.end()) {
            const MailedCode& sent = last->second;
            // A used, exhausted or expired code doesn't hold up a new one: the user could not sign
            // in with it anyway.
            const bool usable = !sent.used && sent.tries_left > 0 && now < sent.expires_at;
            const Millis wait_ms = sent.sent_at + kCodeResendMs - now;
            if (usable && wait_ms > 0) {
                // Rounded up, so that a client waiting this long is not refused again: 1 ms gives
                // 1 s, and 1500 ms gives (1500 + 999) / 1000 = 2 s.
                const long long seconds = (wait_ms + 999) / 1000;
                c.res.set_header("Retry-After", std::to_string(seconds));
                return answer(c.res, 429,
                              {{"error", "Код уже отправлен. Новый можно запросить через " +
                                             std::to_string(seconds) + " с"},
                               {"retry_after", seconds}});
            }
        }
        state.codes[email] = mailed;
    }
    if (options.mail) {
        // The state lock is already released, so a slow mail callback doesn't hold up other
        // requests that need the state; log_mutex keeps callback calls from here from overlapping.
        std::lock_guard lock(log_mutex);
        options.mail("[mail] to=" + email + " code=" + mailed.code);
    }
    answer(c.res, 200, {{"ok", true}, {"expires_in", kCodeLifetimeMs / 1000}});
}

void DevService::Impl::verify_code(Call& c) {
    auto body = read_json(c.req);
    if (!body)
        return refuse(c.res, body.error());
    auto typed = text_field(*body, "email", "Укажите email");
    if (!typed)
        return refuse(c.res, typed.error());
    auto code = text_field(*body, "code", "Укажите код из письма");
    if (!code)
        return refuse(c.res, code.error());
    std::string email = normalize_email(*typed);
    // A malformed code is refused before check_code sees it, so a typing slip such as five digits
    // can't cost one of the tries.
    if (code->size() != 6 ||
        !std::all_of(code->begin(), code->end(), [](char d) { return d >= '0' && d <= '9'; }))
        return refuse(c.res, 400, "Код состоит из 6 цифр");
    std::lock_guard lock(state_mutex);
    auto mailed = state.codes.find(email);
    if (mailed == state.codes.end())
        return refuse(c.res, 400, "Код не запрашивался. Запросите новый.");
    // Runs under state_mutex because it works on the stored code. The "wrong" answer reads
    // tries_left from that same entry after the check, so the number reported is the one in force
    // now.
    switch (check_code(mailed->second, *code, now_ms())) {
    case CodeCheck::accepted: {
        // Builds the answer for the new session, and persist() follows while the lock is still
        // held, so that what is saved matches what the client is told.
        json signed_answer = signed_in(email);
        persist();
        return answer(c.res, 200, signed_answer);
    }
    case CodeCheck::wrong:
        return refuse(c.res, 400,
                      "Неверный код. Осталось попыток: " +
                          std::to_string(mailed->second.tries_left));
    case CodeCheck::expired:
        return refuse(c.res, 400, "Код истёк. Запросите новый.");
    case CodeCheck::exhausted:
        return refuse(c.res, 429, "Слишком много попыток. Запросите новый код.");
    }
}

void DevService::Impl::login(Call& c) {
    auto body = read_json(c.req);
    if (!body)
        return refuse(c.res, body.error());
    auto typed = text_field(*body, "email", "Укажите email");
    if (!typed)
        return refuse(c.res, typed.error());
    auto password = text_field(*body, "password", "Укажите пароль");
    if (!password)
        return refuse(c.res, password.error());
    std::string email = normalize_email(*typed);
    // A copy of the hash, so the comparison can go on after the lock is released and the iterator
    // may no longer be used.
    std::optional<std::string> hash;
    {
        std::lock_guard lock(state_mutex);
        auto it = state.accounts.find(email);
        // An unknown address gets the same status and text as a wrong password. An account without
        // a password is answered differently, as its owner has to sign in by mailed code.
        if (it == state.accounts.end())
            return refuse(c.res, 401, "Неверный email или пароль");
        if (!it->second.password_hash)
            return refuse(c.res, 400,
                          "Для этого аккаунта пароль не задан. Войдите по коду из почты.");
        hash = it->second.password_hash;
    }
    // Hash checks are slow on purpose; keep them outside the lock.
    if (!password_matches(*hash, *password))
        return refuse(c.res, 401, "Неверный email или пароль");
    // Taken anew for the sign-in. Everything found under the first lock may have changed since, so
    // signed_in gets the address, not a kept iterator or reference.
    std::lock_guard lock(state_mutex);
    json signed_answer = signed_in(email);
    persist();
    answer(c.res, 200, signed_answer);
}

// Who the bearer token signs in as: a sign-in link is checked with it before it is used.
void DevService::Impl::me(Call& c) {
    auto email = authorise(c.req);
    if (!email)
        return refuse(c.res, email.error());
    std::lock_guard lock(state_mutex);
    const Account& account = account_for(*email);
    answer(c.res, 200,
           {{"user", {{"email", *email}, {"hasPassword", account.password_hash.has_value()}}}});
}

void DevService::Impl::logout(Call& c) {
    auto email = authorise(c.req);
    if (!email)
        return refuse(c.res, email.error());
    std::lock_guard lock(state_mutex);
    // The session key is the bare token: 7 is the length of "Bearer ". authorise() has to accept
    // the header first, since substr(7) throws on a shorter one.
    state.sessions.erase(c.req.get_header_value("Authorization").substr(7));
    persist();
    answer(c.res, 200, {{"ok", true}});
}

// Sets a first password or changes an existing one. The current password is asked for only when
// the account has one, so someone who signed in by mailed code can set the first without it.
void DevService::Impl::set_password(Call& c) {
    auto email = authorise(c.req);
    if (!email)
        return refuse(c.res, email.error());
    auto body = read_json(c.req);
    if (!body)
        return refuse(c.res, body.error());
    auto fresh = text_field(*body, "newPassword", "Укажите новый пароль");
    if (!fresh)
        return refuse(c.res, fresh.error());
    // Checked before the account is looked at, so an unacceptable new password is reported even
    // when the current one is missing or wrong.
    if (auto problem = password_problem(*fresh))
        return refuse(c.res, 400, *problem);
    std::optional<std::string> current_hash;
    {
        std::lock_guard lock(state_mutex);
        current_hash = account_for(*email).password_hash;
    }
    if (current_hash) {
        if (!body->contains("currentPassword") || !(*body)["currentPassword"].is_string() ||
            (*body)["currentPassword"].get<std::string>().empty())
            return refuse(c.res, 400, "Укажите текущий пароль");
        if (!password_matches(*current_hash, (*body)["currentPassword"].get<std::string>()))
            return refuse(c.res, 403, "Неверный текущий пароль");
    }
    // Both the comparison above and this hashing run between the two locks, because they are slow
    // and would otherwise stall every handler that needs the state.
    auto hash = hash_password(*fresh);
    if (!hash)
        return refuse(c.res, 500, "Не удалось сохранить пароль");
    std::lock_guard lock(state_mutex);
    // Looked up again by address, because no reference was kept from the first lock.
    account_for(*email).password_hash = *hash;
    persist();
    answer(c.res, 200, {{"ok", true}});
}

} // namespace devservice
