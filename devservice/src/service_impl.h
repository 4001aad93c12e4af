#pragma once

// Private to the service: its state, journal and request helpers, and the handlers that
// server.cpp routes to, declared here and defined in handlers/, one file per endpoint group.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "accounts.h"
#include "faults.h"
#include "server.h"
#include "state.h"

namespace devservice {

using httplib::Request;
using httplib::Response;
using nlohmann::json;

// Answers that a helper refuses with; turned into { "error": … } by the caller.
struct Refusal {
    int status;
    std::string message;
};

// Segments of the raw path, each decoded on its own, so an id holding "/" stays one segment.
std::vector<std::string> path_segments(const std::string& path);
// Paths as logged: no query, and no segment that could be a capability or an address.
std::string loggable_path(const std::string& path);

void answer(Response& res, int status, const json& body);
void refuse(Response& res, int status, const std::string& message);
void refuse(Response& res, const Refusal& refusal);

struct Call {
    const Request& req;
    Response& res;
    std::vector<std::string> args; // decoded path segments captured by ":name" in the route
    StreamFault stream;            // scripted misbehaviour of a transcription stream
    json upload;                   // what a transcription request carried, for the journal
};

// httplib listens with a backlog of 5, which a burst of clients overflows; its socket is only
// reachable from a subclass, to raise the backlog once bound.
class HttpServer : public httplib::Server {
  public:
    void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }
};

struct DevService::Impl {
    using Handler = void (Impl::*)(Call&);
    struct Route {
        const char* method;
        const char* pattern;
        Handler handler;
    };

    ServiceOptions options;
    HttpServer http;
    std::thread thread;
    int port = 0;

    std::mutex state_mutex;
    State state;
    FaultQueue faults;

    // The last requests as received, so product tests can check what the client sent.
    std::mutex journal_mutex;
    std::deque<json> journal;
    static constexpr size_t kJournalSize = 500;

    std::mutex log_mutex;

    std::mutex pause_mutex;
    std::condition_variable pause_cv;
    bool stopping = false;

    static const std::vector<Route>& routes();

    explicit Impl(ServiceOptions o) : options(std::move(o)) {}

    // ---- plumbing (service_impl.cpp) ------------------------------------------------------------

    std::string public_base() const;
    void log(const std::string& line);
    // Waits that end early when the service stops; false then.
    bool pause(int ms);
    // Caller holds state_mutex.
    void persist();

    static constexpr int kMaxJsonDepth = 32;

    // Any JSON value; read_json below wants an object.
    std::expected<json, Refusal> read_json_value(const Request& req);
    std::expected<json, Refusal> read_json(const Request& req);
    static std::expected<std::string, Refusal> text_field(const json& body, const char* key,
                                                          const char* missing);
    // The normalised "email" field; refused when missing or not plausibly an address.
    static std::expected<std::string, Refusal> email_field(const json& body);
    // An optional text field, trimmed; empty when missing or not a text.
    static std::string trimmed_text(const json& body, const char* key);
    // The account e-mail of the request's bearer token.
    std::expected<std::string, Refusal> authorise(const Request& req);

    // Caller holds state_mutex.
    Account& account_for(const std::string& email);
    // Caller holds state_mutex.
    json signed_in(const std::string& email);
    // Caller holds state_mutex.
    Ticket* find_ticket(const std::string& id);
    // Caller holds state_mutex.
    std::string next_ticket_id();

    void remember(const Request& req, const std::string& path, int status, const json& upload);

    // ---- routing, faults and life (server.cpp) --------------------------------------------------

    bool drop_connection(const Request& req);
    void dispatch(const Request& req, Response& res);
    void configure();
    void health(Call& c);

    // ---- sign-in: /auth/… (handlers/auth.cpp) ---------------------------------------------------

    void check_email(Call& c);
    void request_code(Call& c);
    void verify_code(Call& c);
    void login(Call& c);
    void me(Call& c);
    void logout(Call& c);
    void set_password(Call& c);

    // ---- transcription: /transcribe (handlers/transcribe.cpp) -----------------------------------

    void transcribe(Call& c);
    void send_stream(Call& c, std::vector<std::string> lines);

    // ---- plan and billing (handlers/billing.cpp) ------------------------------------------------

    void billing_status(Call& c);
    void payg_toggle(Call& c);
    void checkout(Call& c);
    void checkout_page(Call& c);

    // ---- support: /api/support… (handlers/support.cpp) ------------------------------------------

    void support_create(Call& c);
    void support_mine(Call& c);
    void support_ticket(Call& c);
    void support_reply(Call& c);

    // ---- releases: /releases/… (handlers/releases.cpp) ------------------------------------------

    void release_file(Call& c);

    // ---- /dev/ tools (handlers/dev.cpp) ---------------------------------------------------------

    void dev_last_code(Call& c);
    void dev_session(Call& c);
    void dev_faults_add(Call& c);
    void dev_faults_list(Call& c);
    void dev_faults_clear(Call& c);
    void dev_account(Call& c);
    void dev_ticket(Call& c);
    void dev_reply(Call& c);
    void dev_ticket_status(Call& c, const std::optional<std::string>& forced);
    void dev_close(Call& c);
    void dev_status(Call& c);
    void dev_requests(Call& c);
    void dev_requests_clear(Call& c);
    void dev_reset(Call& c);
};

} // namespace devservice
