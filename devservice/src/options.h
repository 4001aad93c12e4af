#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace devservice {

struct ServiceOptions {
    std::string host = "127.0.0.1";
    int port = 8787; // 0: any free port
    std::optional<std::filesystem::path> state_file;
    std::optional<std::filesystem::path> releases_dir;
    std::string public_url;       // base of links handed out (checkout); empty: http://host:port
    int stream_interval_ms = 150; // pause between lines of a transcription stream
    double free_monthly_seconds = 1200;
    std::size_t max_body_bytes = 64u << 20; // any request; a 60-second take is under 6 MB
    std::size_t max_json_bytes = 64u << 10; // JSON requests
    std::size_t threads = 64;

    // One line per request (stderr in the program). Never given secrets or addresses.
    std::function<void(const std::string&)> log;
    // The "mail": one line per sign-in code (stdout in the program).
    std::function<void(const std::string&)> mail;
};

struct CommandLine {
    ServiceOptions options;
    bool help = false;
};

std::expected<CommandLine, std::string> parse_command_line(const std::vector<std::string>& args);
std::string usage_text();

} // namespace devservice
