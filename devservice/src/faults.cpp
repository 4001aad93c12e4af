/*
 * Turns JSON descriptions into scripted faults and hands them out from a queue to the requests
 * they match. parse_fault checks a description completely and gives either a Fault or an error
 * text; a queued Fault then waits in arrival order until take() gets a request that fits its
 * method, path and query. Each take() spends one use and the last use removes the fault, so a
 * script runs out by itself. The queue methods share one mutex, so two threads can't spend the
 * same use.
 */
#include "faults.h"

#include <algorithm>

namespace devservice {

namespace {

using nlohmann::json;

// Reads an optional whole number in [min, max]. An absent key and a JSON null both give an empty
// optional, which is a success; 5.0 is refused because it is stored as a float, not an integer.
std::expected<std::optional<int>, std::string> count_field(const json& fault_json, const char* key,
                                                           int min, int max) {
    // contains() must come first: operator[] on a const json with a missing key is undefined
    // behaviour.
    if (!fault_json.contains(key) || fault_json[key].is_null())
        return std::optional<int>{};
    const json& v = fault_json[key];
    if (!v.is_number_integer() || v.get<long long>() < min || v.get<long long>() > max)
        return std::unexpected(std::string("Поле ") + key + " должно быть целым числом от " +
                               std::to_string(min) + " до " + std::to_string(max));
    return std::optional<int>(v.get<int>());
}

// "/transcribe?stream=1" → path "/transcribe" and query {stream: 1}.
void split_target(const std::string& target, std::string& path,
                  std::map<std::string, std::string>& query) {
    // Names and values are kept as written, without percent-decoding. "/a?x=1&y" gives path "/a",
    // x = "1" and y = "". A value may hold further "=" signs, and of a repeated name the last
    // value stays.
    size_t q = target.find('?');
    path = target.substr(0, q);
    if (q == std::string::npos)
        return;
    std::string rest = target.substr(q + 1);
    size_t at = 0;
    // The bound includes rest.size() so that a trailing "&" gives one last empty pair, which is
    // skipped, and the loop then ends at the break.
    while (at <= rest.size()) {
        size_t amp = rest.find('&', at);
        std::string pair = rest.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        if (!pair.empty()) {
            size_t eq = pair.find('=');
            query[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
        }
        if (amp == std::string::npos)
            break;
        at = amp + 1;
    }
}

} // namespace

std::expected<Fault, std::string> parse_fault(const json& fault_json) {
    if (!fault_json.is_object())
        return std::unexpected(std::string("Ожидается JSON-объект сбоя"));
    Fault f;
    if (!fault_json.contains("path") || !fault_json["path"].is_string() ||
        fault_json["path"].get<std::string>().empty() || fault_json["path"].get<std::string>()[0] != '/')
        return std::unexpected(std::string("Поле path обязательно и начинается с /"));
    split_target(fault_json["path"].get<std::string>(), f.path, f.query);
    if (fault_json.contains("method")) {
        if (!fault_json["method"].is_string())
            return std::unexpected(std::string("Поле method должно быть строкой"));
        f.method = fault_json["method"].get<std::string>();
        // take() compares methods exactly, so "post" has to become "POST" here to match.
        std::transform(f.method.begin(), f.method.end(), f.method.begin(), ::toupper);
    }

    constexpr int kHour = 3600 * 1000;
    auto times = count_field(fault_json, "times", 1, 1000000);
    auto delay = count_field(fault_json, "delay_ms", 0, kHour);
    auto status = count_field(fault_json, "status", 100, 599);
    auto stop_after = count_field(fault_json, "stop_after_lines", 0, 10000);
    auto drop_after = count_field(fault_json, "drop_after_lines", 0, 10000);
    auto stall_after = count_field(fault_json, "stall_after_lines", 0, 10000);
    auto stall_ms = count_field(fault_json, "stall_ms", 0, kHour);
    auto error_after = count_field(fault_json, "error_after_lines", 0, 10000);
    auto line_delay = count_field(fault_json, "line_delay_ms", 0, kHour);
    // All nine results are checked before the first is dereferenced below; the first bad one in
    // this order supplies the error text.
    for (auto* r : {&times, &delay, &status, &stop_after, &drop_after, &stall_after, &stall_ms,
                    &error_after, &line_delay})
        if (!*r)
            return std::unexpected(r->error());

    f.times = times->value_or(1);
    f.delay_ms = delay->value_or(0);
    // These stay optional because 0 is a real value: stop_after_lines 0 means before the first
    // line, while an absent key means no such fault.
    f.status = *status;
    f.stream.stop_after = *stop_after;
    f.stream.drop_after = *drop_after;
    f.stream.stall_after = *stall_after;
    f.stream.stall_ms = stall_ms->value_or(0);
    f.stream.error_after = *error_after;
    f.stream.line_delay_ms = *line_delay;
    // A stall needs a length: without this check an absent stall_ms would read as 0 and the stall
    // would do nothing.
    if (f.stream.stall_after && f.stream.stall_ms == 0)
        return std::unexpected(std::string("Для stall_after_lines нужно поле stall_ms"));

    if (fault_json.contains("drop")) {
        if (!fault_json["drop"].is_boolean())
            return std::unexpected(std::string("Поле drop должно быть true или false"));
        f.drop = fault_json["drop"].get<bool>();
    }
    if (fault_json.contains("error_message")) {
        if (!fault_json["error_message"].is_string())
            return std::unexpected(std::string("Поле error_message должно быть строкой"));
        f.stream.error_message = fault_json["error_message"].get<std::string>();
    }
    if (fault_json.contains("body")) {
        const json& body = fault_json["body"];
        // A JSON body is sent as JSON; a text body as it is (plain text unless told otherwise).
        if (body.is_string()) {
            f.body = body.get<std::string>();
            f.content_type = "text/plain; charset=utf-8";
        } else {
            f.body = body.dump();
            f.content_type = "application/json";
        }
    }
    // Read after body, so that an explicit type replaces the one chosen from the body's kind.
    if (fault_json.contains("content_type")) {
        if (!fault_json["content_type"].is_string())
            return std::unexpected(std::string("Поле content_type должно быть строкой"));
        f.content_type = fault_json["content_type"].get<std::string>();
    }
    if (fault_json.contains("lines")) {
        const json& lines = fault_json["lines"];
        // Types are checked here because get() would throw on a non-string element. An empty array
        // passes and leaves lines set but empty, which differs from not set.
        if (!lines.is_array() ||
            !std::all_of(lines.begin(), lines.end(), [](const json& l) { return l.is_string(); }))
            return std::unexpected(std::string("Поле lines должно быть массивом строк"));
        f.stream.lines = lines.get<std::vector<std::string>>();
    }
    // Even an empty text body needs a status, as it has already set content_type.
    if ((f.body.size() || f.content_type.size()) && !f.status)
        return std::unexpected(std::string("Для body нужно поле status"));
    return f;
}

// The listing form of a fault. Path and query come out apart, times holds the uses still left, and
// a body given as JSON shows as its dumped text.
json fault_json(const Fault& f) {
    json j{{"method", f.method}, {"path", f.path},         {"query", f.query},
           {"times", f.times},   {"delay_ms", f.delay_ms}, {"drop", f.drop}};
    if (f.status)
        j["status"] = *f.status, j["body"] = f.body, j["content_type"] = f.content_type;
    auto put = [&](const char* key, const std::optional<int>& v) {
        if (v)
            j[key] = *v;
    };
    put("stop_after_lines", f.stream.stop_after);
    put("drop_after_lines", f.stream.drop_after);
    put("stall_after_lines", f.stream.stall_after);
    put("error_after_lines", f.stream.error_after);
    put("line_delay_ms", f.stream.line_delay_ms);
    if (f.stream.stall_after)
        j["stall_ms"] = f.stream.stall_ms;
    if (!f.stream.error_message.empty())
        j["error_message"] = f.stream.error_message;
    if (f.stream.lines)
        j["lines"] = *f.stream.lines;
    return j;
}

void FaultQueue::add(Fault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
}

void FaultQueue::clear() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

// The earliest match wins, so two faults for one path play out in order: with times 2 and then 1,
// the third request gets the second fault.
std::optional<Fault> FaultQueue::take(const std::string& method, const std::string& path,
                                      const std::multimap<std::string, std::string>& query) {
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (!it->method.empty() && it->method != method)
            continue;
        if (it->path != path)
            continue;
        // Each wanted pair must be among the request's values for that name. Extra parameters
        // don't matter, and a fault without a query matches any.
        bool query_matches = std::all_of(it->query.begin(), it->query.end(), [&](const auto& want) {
            auto [from, to] = query.equal_range(want.first);
            return std::any_of(from, to,
                               [&](const auto& have) { return have.second == want.second; });
        });
        if (!query_matches)
            continue;
        // Copied before the erase below destroys the element. The copy still counts this use: with
        // times 3 the caller sees 3 and the queue keeps 2.
        Fault taken = *it;
        if (--it->times <= 0)
            faults_.erase(it);
        return taken;
    }
    return std::nullopt;
}

json FaultQueue::list() const {
    std::lock_guard lock(mutex_);
    json out = json::array();
    for (const Fault& f : faults_)
        out.push_back(fault_json(f));
    return out;
}

} // namespace devservice
