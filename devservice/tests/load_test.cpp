// Fifty clients at once on loopback: nothing lost, nothing mixed up between accounts.

#include <future>

#include "test_client.h"

namespace devservice::test {
namespace {

class Load : public ServiceTest {};

struct Outcome {
    std::string problem; // empty when this client saw everything right
};

// Runs on its own thread, so it reports the first mismatch as text for the test thread to check
// instead of asserting here. Every value it sends depends on i: client 3 uploads 1.3 s at 320 Hz
// and files "ticket 3", so an answer meant for another account shows up as a difference.
Outcome one_client(int port, int i) {
    Client c(port);
    const std::string email = "user" + std::to_string(i) + "@example.com";
    const std::string token = c.sign_in(email);
    if (token.empty())
        return {"sign-in failed"};
    const int hz = 200 + 40 * i;
    const double seconds = 1.0 + 0.1 * i;
    StreamAnswer s = c.transcribe_stream(
        token, Client::upload(make_wav(8000, seconds, hz), "final.wav", true, "brief"));
    auto lines = s.lines();
    if (s.status != 200 || lines.empty() || lines.back()["type"] != "done")
        return {"stream: " + std::to_string(s.status) + " " + s.body};
    std::string done = lines.back()["text"];
    if (done.find(std::to_string(hz) + " Гц") == std::string::npos)
        return {"someone else's text: " + done};
    if (c.post_json("/api/support", {{"subject", "ticket " + std::to_string(i)}, {"body", "b"}},
                    token)
            .status != 201)
        return {"ticket not created"};
    json tickets = c.get("/api/support/me", token).data()["tickets"];
    if (tickets.size() != 1 || tickets[0]["subject"] != "ticket " + std::to_string(i))
        return {"tickets: " + tickets.dump()};
    json status = c.get("/billing/status", token).data();
    double used = status["quota"]["used_audio_seconds"];
    // The sum is floating point, hence a tolerance instead of equality.
    if (std::abs(used - seconds) > 1e-6)
        return {"used " + std::to_string(used) + " for " + std::to_string(seconds)};
    return {};
}

TEST_F(Load, FiftyClientsAtOnce) {
    constexpr int kClients = 50;
    std::vector<std::future<Outcome>> clients;
    // The explicit async policy matters: a deferred task would never start by itself, and
    // wait_until would report it as deferred, not ready.
    for (int i = 0; i < kClients; ++i)
        clients.push_back(std::async(std::launch::async, one_client, port_, i));
    // One deadline covers the whole group, so the waits below share 60 seconds rather than getting
    // 60 each.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        ASSERT_EQ(clients[i].wait_until(deadline), std::future_status::ready);
        EXPECT_EQ(clients[i].get().problem, "");
    }
    // Every request was logged once: 7 per client.
    std::vector<std::string> lines;
    // Polls for up to 2 seconds (200 rounds of 10 ms), because a log line may appear after its
    // client already has the answer. The total expected is 350.
    for (int i = 0; i < 200 && (lines = log_lines()).size() < 7 * kClients; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(lines.size(), 7u * kClients);
}

} // namespace
} // namespace devservice::test
