/*
 * Turns the program's arguments into a CommandLine, or into a message about the first one that is
 * wrong. parse_command_line walks the words once, taking a value after each flag that needs one,
 * and passes numbers through whole_number for syntax and range. Options not named keep the
 * defaults of ServiceOptions, and a repeated flag takes its last value. Paths and the port are
 * only stored here; nothing is opened or bound.
 */
#include "options.h"

#include <algorithm>
#include <charconv>

namespace devservice {

namespace {

// The whole text must be the number: "80x" stops at the x and is refused, as are empty text, a
// leading space or plus, and a value too big for long long. Both limits are inclusive.
std::optional<long long> whole_number(const std::string& text, long long min, long long max) {
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < min || value > max)
        return std::nullopt;
    return value;
}

} // namespace

// The defaults are written out by hand and must be kept in step with ServiceOptions, where 20
// minutes is stored as 1200 seconds.
std::string usage_text() {
    return "usage: dorima-devservice [options]\n"
           "  --port N                 listen on 127.0.0.1:N (default 8787; 0 picks a free port)\n"
           "  --state FILE             keep accounts, sessions and tickets in FILE (JSON)\n"
           "  --releases DIR           serve DIR/latest.json and the archives beside it under "
           "/releases/\n"
           "  --public-url URL         base of the checkout links (default http://127.0.0.1:PORT)\n"
           "  --stream-interval-ms N   pause between transcription stream lines (default 150)\n"
           "  --free-minutes N         monthly allowance of the free plan (default 20)\n"
           "  --max-body-mb N          largest accepted request body (default 64)\n"
           "  --help                   this text\n";
}

// Expects the arguments without the program name, as main passes them.
std::expected<CommandLine, std::string> parse_command_line(const std::vector<std::string>& args) {
    CommandLine line;
    ServiceOptions& o = line.options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        if (flag == "--help" || flag == "-h") {
            // Parsing goes on after this, so "--help --bogus" is still an error.
            line.help = true;
            continue;
        }
        // A new flag with a value needs an entry here as well as a branch below. An entry without
        // a branch falls through to the last else and is reported as unknown.
        static const std::vector<std::string> kTakesValue{
            "--port",         "--state",      "--releases", "--public-url", "--stream-interval-ms",
            "--free-minutes", "--max-body-mb"};
        if (std::find(kTakesValue.begin(), kTakesValue.end(), flag) == kTakesValue.end())
            return std::unexpected("unknown option: " + flag);
        if (i + 1 >= args.size())
            return std::unexpected(flag + ": missing value");
        // Advancing i here keeps the loop from reading the value as the next flag. The value may
        // itself look like a flag: "--state --port" names a file "--port".
        const std::string& value = args[++i];
        auto number = [&](long long min, long long max) -> std::expected<long long, std::string> {
            auto n = whole_number(value, min, max);
            if (!n)
                return std::unexpected(flag + ": expected a whole number from " +
                                       std::to_string(min) + " to " + std::to_string(max) +
                                       ", got \"" + value + "\"");
            return *n;
        };
        if (flag == "--port") {
            // Zero is allowed because DevService::start then binds to any free port.
            auto n = number(0, 65535);
            if (!n)
                return std::unexpected(n.error());
            o.port = static_cast<int>(*n);
        } else if (flag == "--state") {
            o.state_file = value;
        } else if (flag == "--releases") {
            o.releases_dir = value;
        } else if (flag == "--public-url") {
            if (!value.starts_with("http://") && !value.starts_with("https://"))
                return std::unexpected("--public-url: expected an http:// or https:// address");
            o.public_url = value;
            while (o.public_url.ends_with("/"))
                o.public_url.pop_back();
        } else if (flag == "--stream-interval-ms") {
            // With 0, send_stream skips its pause and writes the lines back to back.
            auto n = number(0, 60000);
            if (!n)
                return std::unexpected(n.error());
            o.stream_interval_ms = static_cast<int>(*n);
        } else if (flag == "--free-minutes") {
            auto n = number(0, 1000000);
            if (!n)
                return std::unexpected(n.error());
            o.free_monthly_seconds = static_cast<double>(*n) * 60;
        } else if (flag == "--max-body-mb") {
            auto n = number(1, 4096);
            if (!n)
                return std::unexpected(n.error());
            // A shift by 20 multiplies by 1048576, so 64 gives 67108864 bytes. The top value,
            // 4096, gives 2^32, which needs a 64-bit size_t.
            o.max_body_bytes = static_cast<std::size_t>(*n) << 20;
        } else {
            return std::unexpected("unknown option: " + flag);
        }
    }
    return line;
}

} // namespace devservice
