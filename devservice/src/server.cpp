#include "server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "accounts.h"
#include "billing.h"
#include "faults.h"
#include "service_impl.h"
#include "state.h"
#include "state_file.h"
#include "support.h"
#include "transcript.h"

namespace devservice {

namespace {

// Marks set on a response for the request log only; never sent (or sent to a closed socket).
constexpr const char* kDroppedMark = "X-Devservice-Dropped";
constexpr const char* kScriptedMark = "X-Devservice-Scripted";

// Start of the request being handled on this pool thread, for the log line's duration.
thread_local std::chrono::steady_clock::time_point t_request_started{};

std::string raw_path(const std::string& target) {
    return target.substr(0, target.find('?'));
}

bool is_dev_path(const std::string& path) {
    return path == "/dev" || path.starts_with("/dev/");
}

// The CORS headers every answer carries, except those of /dev/.
const char* const kCorsHeaders[] = {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                                    "Access-Control-Allow-Headers", "Access-Control-Max-Age"};

// What a web page can send without a preflight: an Origin header, or one of the body types
// of a plain form. The /dev/ endpoints are for tools and tests, never for a browser.
bool from_a_browser(const Request& req) {
    if (req.has_header("Origin"))
        return true;
    std::string type = req.get_header_value("Content-Type");
    return !type.empty() && !type.starts_with("application/json");
}

bool is_loopback(const std::string& address) {
    return address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.");
}

// A page of another site whose name was rebound to 127.0.0.1 reaches us from the loopback too,
// but its requests name that site in Host: only our own loopback names with our port pass.
bool own_loopback_host(const Request& req, int port) {
    if (req.get_header_value_count("Host") != 1)
        return false;
    std::string host = req.get_header_value("Host");
    for (char& ch : host)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::string own_port = std::to_string(port);
    for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
        if (host == std::string(name) + ":" + own_port || (port == 80 && host == name))
            return true;
    return false;
}

} // namespace

// httplib hands handlers no socket, so the connection is found among this process's
// descriptors by its two ends and shut down: the client sees it close with no answer.
bool DevService::Impl::drop_connection(const Request& req) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return false;
    bool dropped = false;
    while (dirent* entry = ::readdir(dir)) {
        int fd = std::atoi(entry->d_name);
        if (fd <= 2)
            continue;
        sockaddr_storage local{}, peer{};
        socklen_t local_size = sizeof local, peer_size = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0)
            continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
            continue;
        auto port_of = [](const sockaddr_storage& a) -> int {
            if (a.ss_family == AF_INET)
                return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
            if (a.ss_family == AF_INET6)
                return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
            return -1;
        };
        if (port_of(local) == req.local_port && port_of(peer) == req.remote_port) {
            ::shutdown(fd, SHUT_RDWR);
            dropped = true;
            break;
        }
    }
    ::closedir(dir);
    return dropped;
}

// ---- dispatch -------------------------------------------------------------------------

void DevService::Impl::dispatch(const Request& req, Response& res) {
    const std::string path = raw_path(req.target);
    const bool dev = is_dev_path(path);
    StreamFault stream;
    if (!dev) {
        auto fault = faults.take(req.method, path, req.params);
        if (!fault && req.path != path)
            fault = faults.take(req.method, req.path, req.params);
        if (fault) {
            if (fault->delay_ms > 0 && !pause(fault->delay_ms))
                return;
            if (fault->drop) {
                remember(req, path, 0, json());
                drop_connection(req);
                res.set_header(kDroppedMark, "1");
                res.status = 200;
                return;
            }
            if (fault->status) {
                remember(req, path, *fault->status, json());
                res.status = *fault->status;
                res.set_header(kScriptedMark, "1");
                res.set_content(fault->body, fault->content_type.empty()
                                                 ? "text/plain; charset=utf-8"
                                                 : fault->content_type);
                return;
            }
            stream = fault->stream;
        }
    }
    if (dev) {
        for (const char* header : kCorsHeaders)
            res.headers.erase(header);
        if (!is_loopback(req.remote_addr) || !own_loopback_host(req, port))
            return refuse(res, 403, "Только с этого компьютера");
        if (from_a_browser(req))
            return refuse(res, 403, "Не для браузера");
    }

    const std::vector<std::string> segments = path_segments(path);
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    bool path_known = false;
    for (const Route& route : routes()) {
        std::vector<std::string> pattern = path_segments(route.pattern);
        if (pattern.size() != segments.size())
            continue;
        std::vector<std::string> args;
        bool matches = true;
        for (size_t i = 0; i < pattern.size() && matches; ++i) {
            if (pattern[i].starts_with(":")) {
                matches = !segments[i].empty();
                args.push_back(segments[i]);
            } else {
                matches = pattern[i] == segments[i];
            }
        }
        if (!matches)
            continue;
        path_known = true;
        if (method != route.method)
            continue;
        Call call{req, res, std::move(args), stream, json()};
        try {
            (this->*route.handler)(call);
        } catch (const std::exception& e) {
            log(std::string("[devservice] handler failed: ") + e.what());
            refuse(res, 500, "Внутренняя ошибка сервиса");
        }
        if (!dev)
            remember(req, path, res.status, call.upload);
        return;
    }
    if (path_known)
        return refuse(res, 405, "Метод не поддерживается");
    refuse(res, 404, "Не найдено");
}

// ---- service ----------------------------------------------------------------------------

void DevService::Impl::health(Call& c) {
    answer(c.res, 200, {{"ok", true}, {"service", "dorima-devservice"}});
}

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

void DevService::Impl::dev_session(Call& c) {
    auto body = read_json(c.req);
    if (!body)
        return refuse(c.res, body.error());
    auto typed = text_field(*body, "email", "Укажите email");
    if (!typed)
        return refuse(c.res, typed.error());
    std::string email = normalize_email(*typed);
    if (!is_plausible_email(email))
        return refuse(c.res, 400, "Некорректный email");
    std::lock_guard lock(state_mutex);
    json signed_answer = signed_in(email);
    persist();
    answer(c.res, 200, signed_answer);
}

void DevService::Impl::dev_faults_add(Call& c) {
    auto read = read_json_value(c.req);
    if (!read)
        return refuse(c.res, read.error());
    json& body = *read;
    json list = body.is_array()                               ? std::move(body)
                : body.is_object() && body.contains("faults") ? std::move(body["faults"])
                                                              : json::array({std::move(body)});
    std::vector<Fault> parsed;
    for (const json& fault_json : list) {
        auto fault = parse_fault(fault_json);
        if (!fault)
            return refuse(c.res, 400, fault.error());
        parsed.push_back(std::move(*fault));
    }
    for (Fault& f : parsed)
        faults.add(std::move(f));
    answer(c.res, 200, {{"ok", true}, {"queued", parsed.size()}});
}

void DevService::Impl::dev_faults_list(Call& c) {
    answer(c.res, 200, {{"faults", faults.list()}});
}

void DevService::Impl::dev_faults_clear(Call& c) {
    faults.clear();
    answer(c.res, 200, {{"ok", true}});
}

void DevService::Impl::dev_account(Call& c) {
    auto body = read_json(c.req);
    if (!body)
        return refuse(c.res, body.error());
    auto typed = text_field(*body, "email", "Укажите email");
    if (!typed)
        return refuse(c.res, typed.error());
    std::string email = normalize_email(*typed);
    if (!is_plausible_email(email))
        return refuse(c.res, 400, "Некорректный email");
    const json& b = *body;
    auto bad = [&](const char* key, bool ok) { return b.contains(key) && !ok; };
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
    std::string subject =
        trimmed(body->value("subject", json("")).is_string() ? body->value("subject", "") : "");
    std::string text =
        trimmed(body->value("body", json("")).is_string() ? body->value("body", "") : "");
    std::string status =
        body->value("status", json("open")).is_string() ? body->value("status", "open") : "";
    if (auto problem = ticket_problem(subject, text))
        return refuse(c.res, 400, *problem);
    if (!is_ticket_status(status))
        return refuse(c.res, 400, "status: open, in_progress или closed");
    std::lock_guard lock(state_mutex);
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
    Ticket ticket{id, email, subject, text, status, now, now, {}};
    state.tickets.push_back(ticket);
    persist();
    answer(c.res, 201, {{"ticket", ticket_detail(ticket)}});
}

void DevService::Impl::dev_reply(Call& c) {
    auto body = read_json(c.req);
    if (!body)
        return refuse(c.res, body.error());
    auto id = text_field(*body, "id", "Укажите id обращения");
    if (!id)
        return refuse(c.res, id.error());
    std::string text =
        trimmed(body->value("body", json("")).is_string() ? body->value("body", "") : "");
    if (auto problem = reply_problem(text))
        return refuse(c.res, 400, *problem);
    std::lock_guard lock(state_mutex);
    Ticket* ticket = find_ticket(*id);
    if (!ticket)
        return refuse(c.res, 404, "Обращение не найдено");
    Reply reply{"R-" + std::to_string(state.next_reply++), text, now_ms(), true};
    ticket->replies.push_back(reply);
    ticket->updated_at = reply.created_at;
    if (ticket->status == "open")
        ticket->status = "in_progress";
    persist();
    answer(c.res, 201, {{"reply", reply_json(reply)}, {"ticket", ticket_detail(*ticket)}});
}

void DevService::Impl::dev_ticket_status(Call& c, const std::optional<std::string>& forced) {
    auto body = read_json(c.req);
    if (!body)
        return refuse(c.res, body.error());
    auto id = text_field(*body, "id", "Укажите id обращения");
    if (!id)
        return refuse(c.res, id.error());
    std::string status =
        forced ? *forced
               : (body->value("status", json()).is_string() ? body->value("status", "") : "");
    if (!is_ticket_status(status))
        return refuse(c.res, 400, "status: open, in_progress или closed");
    std::lock_guard lock(state_mutex);
    Ticket* ticket = find_ticket(*id);
    if (!ticket)
        return refuse(c.res, 404, "Обращение не найдено");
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
    answer(c.res, 200, {{"requests", json(journal)}});
}

void DevService::Impl::dev_requests_clear(Call& c) {
    std::lock_guard lock(journal_mutex);
    journal.clear();
    answer(c.res, 200, {{"ok", true}});
}

void DevService::Impl::dev_reset(Call& c) {
    faults.clear();
    {
        std::lock_guard lock(journal_mutex);
        journal.clear();
    }
    std::lock_guard lock(state_mutex);
    state = State{};
    persist();
    answer(c.res, 200, {{"ok", true}});
}

// ---- life -------------------------------------------------------------------------------

void DevService::Impl::configure() {
    http.new_task_queue = [n = options.threads] { return new httplib::ThreadPool(n); };
    http.set_payload_max_length(options.max_body_bytes);
    http.set_keep_alive_timeout(3);
    // One fixed set of CORS headers on every answer, httplib's own errors included. The pages
    // send a bearer header and no cookies, so "*" is enough for their app:// origin.
    http.set_default_headers({
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS"},
        {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
        {"Access-Control-Max-Age", "600"},
    });
    http.set_pre_routing_handler([](const Request& req, Response&) {
        t_request_started = std::chrono::steady_clock::now();
        // A request that announces no body has none (RFC 9112, 6.3); httplib would wait
        // for the connection to close instead. The request is ours to adjust here.
        if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
            const_cast<Request&>(req).set_header("Content-Length", "0");
        return httplib::Server::HandlerResponse::Unhandled;
    });
    auto handle = [this](const Request& req, Response& res) { dispatch(req, res); };
    http.Get(".*", handle);
    http.Post(".*", handle);
    http.Put(".*", handle);
    http.Patch(".*", handle);
    http.Delete(".*", handle);
    http.Options(".*", [](const Request& req, Response& res) {
        res.status = 204;
        if (is_dev_path(raw_path(req.target)))
            for (const char* header : kCorsHeaders)
                res.headers.erase(header);
    });
    http.set_error_handler([](const Request& req, Response& res) {
        if (is_dev_path(raw_path(req.target)))
            for (const char* header : kCorsHeaders)
                res.headers.erase(header);
        if (!res.body.empty() || res.has_header(kScriptedMark))
            return;
        const char* message = res.status == 413   ? "Слишком большой запрос"
                              : res.status == 404 ? "Не найдено"
                                                  : "Некорректный запрос";
        res.set_content(json{{"error", message}}.dump(), "application/json; charset=utf-8");
    });
    http.set_logger([this](const Request& req, const Response& res) {
        std::string took = "-";
        if (t_request_started != std::chrono::steady_clock::time_point{}) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t_request_started);
            took = std::to_string(ms.count()) + "ms";
            t_request_started = {};
        }
        std::string status = res.has_header(kDroppedMark) ? "dropped" : std::to_string(res.status);
        log("[http] " + req.method + " " + loggable_path(raw_path(req.target)) + " " + status +
            " " + took);
    });
}

const std::vector<DevService::Impl::Route>& DevService::Impl::routes() {
    using I = Impl;
    // First match wins: literal paths come before the ":id" ones they could be mistaken for.
    static const std::vector<Route> table{
        {"GET", "/", &I::health},
        {"GET", "/health", &I::health},
        {"POST", "/auth/check-email", &I::check_email},
        {"POST", "/auth/request", &I::request_code},
        {"POST", "/auth/verify", &I::verify_code},
        {"POST", "/auth/login", &I::login},
        {"GET", "/auth/me", &I::me},
        {"POST", "/auth/logout", &I::logout},
        {"POST", "/auth/set-password", &I::set_password},
        {"POST", "/transcribe", &I::transcribe},
        {"GET", "/billing/status", &I::billing_status},
        {"POST", "/billing/payg/toggle", &I::payg_toggle},
        {"POST", "/billing/checkout", &I::checkout},
        {"GET", "/checkout/:id", &I::checkout_page},
        {"POST", "/api/support", &I::support_create},
        {"GET", "/api/support/me", &I::support_mine},
        {"GET", "/api/support/:id", &I::support_ticket},
        {"POST", "/api/support/:id/reply", &I::support_reply},
        {"GET", "/releases/:file", &I::release_file},
        {"GET", "/dev/last-code", &I::dev_last_code},
        {"POST", "/dev/session", &I::dev_session},
        {"GET", "/dev/faults", &I::dev_faults_list},
        {"POST", "/dev/faults", &I::dev_faults_add},
        {"DELETE", "/dev/faults", &I::dev_faults_clear},
        {"POST", "/dev/account", &I::dev_account},
        {"POST", "/dev/support/ticket", &I::dev_ticket},
        {"POST", "/dev/support/reply", &I::dev_reply},
        {"POST", "/dev/support/close", &I::dev_close},
        {"POST", "/dev/support/status", &I::dev_status},
        {"GET", "/dev/requests", &I::dev_requests},
        {"DELETE", "/dev/requests", &I::dev_requests_clear},
        {"POST", "/dev/reset", &I::dev_reset},
    };
    return table;
}

DevService::DevService(ServiceOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

DevService::~DevService() {
    stop();
}

std::expected<int, std::string> DevService::start() {
    Impl& s = *impl_;
    if (!init_crypto())
        return std::unexpected(std::string("sodium_init failed"));
    // A client that goes away mid-answer must not kill the service.
    std::signal(SIGPIPE, SIG_IGN);
    if (s.options.state_file) {
        auto loaded = load_state(*s.options.state_file);
        if (!loaded)
            return std::unexpected(loaded.error());
        s.state = std::move(*loaded);
    }
    s.configure();
    if (s.options.port == 0) {
        s.port = s.http.bind_to_any_port(s.options.host);
        if (s.port <= 0)
            return std::unexpected("bind " + s.options.host + ": no free port");
    } else {
        if (!s.http.bind_to_port(s.options.host, s.options.port))
            return std::unexpected("bind " + s.options.host + ":" + std::to_string(s.options.port) +
                                   ": address in use or not allowed");
        s.port = s.options.port;
    }
    s.http.widen_backlog();
    s.thread = std::thread([&s] { s.http.listen_after_bind(); });
    // stop() is a no-op until the loop runs; wait for it so an early stop cannot hang the join.
    for (int i = 0; i < 500 && !s.http.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return s.port;
}

void DevService::stop() {
    Impl& s = *impl_;
    {
        std::lock_guard lock(s.pause_mutex);
        s.stopping = true;
    }
    s.pause_cv.notify_all();
    s.http.stop();
    if (s.thread.joinable())
        s.thread.join();
}

int DevService::port() const {
    return impl_->port;
}

std::string DevService::base_url() const {
    return "http://" + impl_->options.host + ":" + std::to_string(impl_->port);
}

} // namespace devservice
