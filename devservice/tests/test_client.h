#pragma once

// A real client for the stand-in over loopback HTTP, and a fixture that runs the service in
// process on a free port with its log and "mail" captured.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server.h"

namespace devservice::test {

using nlohmann::json;

struct Answer {
    int status = 0; // 0: no HTTP answer at all (connection failed or dropped)
    std::string body;
    httplib::Headers headers;
    json data() const { return json::parse(body, nullptr, false); }
    std::string error() const;
    std::string header(const std::string& name) const;
};

struct Part {
    std::string name;
    std::string content;
    std::string filename;
    std::string content_type;
};

struct Chunk {
    std::chrono::steady_clock::time_point at;
    std::string data;
};

struct StreamAnswer {
    int status = 0;
    bool complete = false; // the body ended properly
    std::string body;
    std::vector<Chunk> chunks;
    std::vector<json> lines() const; // complete lines that parse as JSON
};

// 16-bit mono PCM WAV with a sine tone; channels/bits/format only to make broken variants.
std::string make_wav(int rate, double seconds, double hz, double amplitude = 0.5, int channels = 1,
                     int bits = 16, int format = 1);

class Client {
  public:
    explicit Client(int port);
    Answer get(const std::string& path, const std::string& token = "");
    Answer post_json(const std::string& path, const json& body, const std::string& token = "");
    Answer post_raw(const std::string& path, const std::string& body,
                    const std::string& content_type, const std::string& token = "");
    Answer send(const std::string& method, const std::string& path, const httplib::Headers& headers,
                const std::string& body = "", const std::string& content_type = "");
    Answer transcribe(const std::string& query, const std::string& token,
                      const std::vector<Part>& parts);
    StreamAnswer transcribe_stream(const std::string& token, const std::vector<Part>& parts);

    std::string sign_in(const std::string& email); // through the mailed code; gives the token

    static std::vector<Part> upload(const std::string& wav, const std::string& filename,
                                    bool postprocess, const std::string& style = "");

  private:
    int port_;
};

class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override { start(ServiceOptions{}); }
    void TearDown() override { service_.reset(); }
    void start(ServiceOptions options);

    std::vector<std::string> log_lines();
    std::vector<std::string> mail_lines();
    Client client() { return Client(port_); }

    std::unique_ptr<DevService> service_;
    int port_ = 0;
    std::mutex captured_mutex_;
    std::vector<std::string> log_;
    std::vector<std::string> mail_;
};

} // namespace devservice::test
