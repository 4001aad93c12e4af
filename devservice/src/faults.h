#pragma once

// Scripted answers for tests: the next request(s) to a path get a delay, a canned answer, a
// dropped connection, or a transcription stream that misbehaves in a chosen way.

#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace devservice {

// How the transcription stream deviates; line counts include the "raw" line.
struct StreamFault {
    std::optional<int> stop_after;  // end the body cleanly after N lines, without "done"
    std::optional<int> drop_after;  // close the connection after N lines
    std::optional<int> stall_after; // after N lines go quiet for stall_ms, then go on
    int stall_ms = 0;
    std::optional<int> error_after;                // after N lines send an "error" event and end
    std::string error_message;                     // its message; empty: the default one
    std::optional<std::vector<std::string>> lines; // send exactly these texts instead, as they are
    std::optional<int> line_delay_ms;              // pause between lines instead of the default
};

struct Fault {
    std::string method;                       // empty: any method
    std::string path;                         // exact path, without query
    std::map<std::string, std::string> query; // parameters the request must carry
    int times = 1;
    int delay_ms = 0;          // before anything else
    bool drop = false;         // close the connection without an answer
    std::optional<int> status; // canned answer instead of the real one
    std::string body;
    std::string content_type;
    StreamFault stream;
};

// Reads one fault from its JSON form (see the dev endpoints in the README). Error text in Russian.
std::expected<Fault, std::string> parse_fault(const nlohmann::json& fault_json);
nlohmann::json fault_json(const Fault& fault);

class FaultQueue {
  public:
    void add(Fault fault);
    void clear();
    // The first queued fault matching the request, spending one of its uses.
    std::optional<Fault> take(const std::string& method, const std::string& path,
                              const std::multimap<std::string, std::string>& query);
    nlohmann::json list() const;

  private:
    mutable std::mutex mutex_;
    std::deque<Fault> faults_;
};

} // namespace devservice
