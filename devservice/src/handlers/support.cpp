// Support handlers (/api/support…): a signed-in user's tickets, each seen only by its owner, and
// their replies.

#include "service_impl.h"

#include <algorithm>
#include <string>
#include <vector>

#include "support.h"
#include "time_format.h"

namespace devservice {

// Both the sign-in and the text are checked before state_mutex is taken, so a refused request
// never holds it. The id, the append and the save then share one lock.
void DevService::Impl::support_create(Call& c) {
    auto email = authorise(c.req);
    if (!email)
        return refuse(c.res, email.error());
    auto body = read_json(c.req);
    if (!body)
        return refuse(c.res, body.error());
    std::string subject = trimmed_text(*body, "subject");
    std::string text = trimmed_text(*body, "body");
    if (auto problem = ticket_problem(subject, text))
        return refuse(c.res, 400, *problem);
    std::lock_guard lock(state_mutex);
    // One clock reading fills both time fields, so a new ticket starts with them equal.
    Millis now = now_ms();
    Ticket ticket{next_ticket_id(), *email, subject, text, "open", now, now, {}};
    state.tickets.push_back(ticket);
    persist();
    answer(c.res, 201, {{"ok", true}, {"ticket", ticket_detail(ticket)}});
}

void DevService::Impl::support_mine(Call& c) {
    auto email = authorise(c.req);
    if (!email)
        return refuse(c.res, email.error());
    std::lock_guard lock(state_mutex);
    // Pointers into state.tickets, not copies: they hold only under the lock, which lasts until
    // the answer is built.
    std::vector<const Ticket*> mine;
    // Newest first; creation order breaks ties within one millisecond.
    for (auto t = state.tickets.rbegin(); t != state.tickets.rend(); ++t)
        if (t->owner == *email)
            mine.push_back(&*t);
    // Tickets A, B, C updated at 5, 9, 5 are collected as C, B, A and come out as B, C, A; an
    // unstable sort could swap C and A.
    std::stable_sort(mine.begin(), mine.end(), [](const Ticket* a, const Ticket* b) {
        return a->updated_at > b->updated_at;
    });
    json tickets = json::array();
    for (const Ticket* t : mine)
        tickets.push_back(ticket_summary(*t));
    answer(c.res, 200, {{"tickets", tickets}});
}

void DevService::Impl::support_ticket(Call& c) {
    auto email = authorise(c.req);
    if (!email)
        return refuse(c.res, email.error());
    std::lock_guard lock(state_mutex);
    const Ticket* ticket = find_ticket(c.args[0]);
    // Another user's ticket gets the same 404 as an unknown id, so the answer doesn't reveal that
    // it exists.
    if (!ticket || ticket->owner != *email)
        return refuse(c.res, 404, "Обращение не найдено");
    json replies = json::array();
    for (const Reply& r : ticket->replies)
        replies.push_back(reply_json(r));
    answer(c.res, 200, {{"ticket", ticket_detail(*ticket)}, {"replies", replies}});
}

// The order of checks decides the answer: a closed ticket gives 409 even when the text is also
// unacceptable.
void DevService::Impl::support_reply(Call& c) {
    auto email = authorise(c.req);
    if (!email)
        return refuse(c.res, email.error());
    auto body = read_json(c.req);
    if (!body)
        return refuse(c.res, body.error());
    std::string text = trimmed_text(*body, "body");
    std::lock_guard lock(state_mutex);
    Ticket* ticket = find_ticket(c.args[0]);
    if (!ticket || ticket->owner != *email)
        return refuse(c.res, 404, "Обращение не найдено");
    if (ticket->status == "closed")
        return refuse(c.res, 409, "Обращение закрыто. Создайте новое.");
    if (auto problem = reply_problem(text))
        return refuse(c.res, 400, *problem);
    // The number is taken after every check, so a refused reply uses none. With next_reply at 7
    // this makes "R-7" and leaves 8.
    Reply reply{"R-" + std::to_string(state.next_reply++), text, now_ms(), false};
    ticket->replies.push_back(reply);
    // Reusing the reply's own time moves the ticket up in support_mine's order.
    ticket->updated_at = reply.created_at;
    persist();
    answer(c.res, 201, {{"reply", reply_json(reply)}});
}

} // namespace devservice
