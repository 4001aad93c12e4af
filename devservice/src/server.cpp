// The router: the one route table, dispatch with fault scripting and the /dev/ guard, httplib's
// setup and logging, and the service's start and stop. Handlers live in handlers/.

#include "server.h"

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "accounts.h"
#include "faults.h"
#include "service_impl.h"
#include "state_file.h"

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
    // SO_REUSEADDR: a restart binds at once over the last run's closed connections (TIME_WAIT).
    // No SO_REUSEPORT (the library's default): a second service must not share a live port.
    s.http.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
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
