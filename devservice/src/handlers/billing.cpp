// Plan and billing handlers: usage and plan status, pay-as-you-go, and the checkout link with the
// page that upgrades the account when opened.

#include "service_impl.h"

#include <mutex>
#include <string>

#include "accounts.h"
#include "billing.h"
#include "time_format.h"

namespace devservice {

namespace {

// Both strings go into the page as HTML without escaping; the calls below pass fixed texts.
std::string html_page(const std::string& title, const std::string& text) {
    return "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>" + title +
           "</title><style>body{font-family:sans-serif;max-width:32rem;margin:4rem auto;padding:0 "
           "1rem;color:#222}"
           "h1{font-size:1.4rem}</style></head><body><h1>" +
           title + "</h1><p>" + text + "</p></body></html>";
}

} // namespace

void DevService::Impl::billing_status(Call& c) {
    auto email = authorise(c.req);
    if (!email)
        return refuse(c.res, email.error());
    std::lock_guard lock(state_mutex);
    // The lock lasts until the JSON is built, because billing is a reference into the shared
    // state.
    answer(c.res, 200, status_json(account_for(*email).billing));
}

void DevService::Impl::payg_toggle(Call& c) {
    auto email = authorise(c.req);
    if (!email)
        return refuse(c.res, email.error());
    auto body = read_json(c.req);
    if (!body)
        return refuse(c.res, body.error());
    if (!body->contains("enabled") || !(*body)["enabled"].is_boolean())
        return refuse(c.res, 400, "Поле enabled должно быть true или false");
    std::lock_guard lock(state_mutex);
    Billing& billing = account_for(*email).billing;
    // Applies to switching off as well as on: without availability the flag can't be changed here
    // at all.
    if (!billing.payg_available)
        return refuse(c.res, 400, "Pay-as-you-go недоступен на этом тарифе");
    billing.payg_enabled = (*body)["enabled"].get<bool>();
    persist();
    answer(c.res, 200, {{"ok", true}, {"enabled", billing.payg_enabled}});
}

void DevService::Impl::checkout(Call& c) {
    auto email = authorise(c.req);
    if (!email)
        return refuse(c.res, email.error());
    auto body = read_json(c.req);
    if (!body)
        return refuse(c.res, body.error());
    // Compared as json, so an absent plan (null) or a number simply differs from "pro_monthly" and
    // gets the 400 instead of a type error.
    if (body->value("plan", json()) != "pro_monthly")
        return refuse(c.res, 400, "Неизвестный тариф");
    std::string id = new_id(16);
    {
        std::lock_guard lock(state_mutex);
        // Ties the random id to the account. checkout_page asks for no sign-in, so this entry is
        // how it learns whom to upgrade.
        state.checkouts[id] = *email;
    }
    answer(c.res, 200, {{"redirectUrl", public_base() + "/checkout/" + id}});
}

// The "payment page": opening it in any browser upgrades the account.
void DevService::Impl::checkout_page(Call& c) {
    std::lock_guard lock(state_mutex);
    auto it = state.checkouts.find(c.args[0]);
    if (it == state.checkouts.end()) {
        c.res.status = 404;
        c.res.set_content(
            html_page("Оплата не найдена", "Ссылка устарела. Начните оплату заново в приложении."),
            "text/html; charset=utf-8");
        return;
    }
    Billing& billing = account_for(it->second).billing;
    // The checkout entry is kept after use, so the page can be opened again. The test keeps a
    // reload from starting the paid month anew: an account already on "pro" keeps its active_until
    // and limits, and only the page is shown.
    if (billing.plan != "pro")
        apply_plan(billing, "pro", now_ms(), options.free_monthly_seconds);
    persist();
    c.res.status = 200;
    c.res.set_content(html_page("Тариф Pro активирован",
                                "Оплата прошла (это тестовый сервис, деньги не списаны). "
                                "Вернитесь в приложение ДОРИМА — статус обновится автоматически."),
                      "text/html; charset=utf-8");
}

} // namespace devservice
