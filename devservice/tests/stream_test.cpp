// The transcription stream as a client reads it, and the scripted faults of every endpoint.

#include <thread>

#include "test_client.h"

namespace devservice::test {
namespace {

using Clock = std::chrono::steady_clock;

// The cast drops the fraction, so 79.9 ms counts as 79; limits compared with the result need to
// allow for that.
long long ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

class Stream : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceOptions options;
        options.stream_interval_ms = 80;
        start(options);
        token_ = client().sign_in("stream@example.com");
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs with an
        // empty token.
        ASSERT_FALSE(token_.empty());
    }
    StreamAnswer final_take(const std::string& style = "telegram") {
        return client().transcribe_stream(
            token_, Client::upload(make_wav(16000, 2.0, 660), "final.wav", true, style));
    }
    void script(const json& fault) {
        Answer a = client().post_json("/dev/faults", fault);
        // ASSERT leaves only this helper, not the calling test, which goes on after recording the
        // failure.
        ASSERT_EQ(a.status, 200) << a.body;
    }
    std::string token_;
};

TEST_F(Stream, LinesArriveOneByOneOverTime) {
    StreamAnswer s = final_take();
    ASSERT_EQ(s.status, 200);
    ASSERT_TRUE(s.complete);
    auto lines = s.lines();
    // Besides proving there are enough deltas, this keeps the front() and back() calls below off
    // an empty list.
    ASSERT_GE(lines.size(), 5u); // raw, at least three deltas, done
    ASSERT_EQ(s.chunks.size(), lines.size()) << "one line per chunk";
    for (size_t i = 0; i < s.chunks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(s.chunks[i].data.ends_with("\n"));
        EXPECT_EQ(std::count(s.chunks[i].data.begin(), s.chunks[i].data.end(), '\n'), 1);
    }
    // Chunks are handed over one by one even when they arrive together, so the proof that the
    // lines were spread over time is the span from first to last (80 ms apart when sent; half of
    // that is left as slack for a busy machine delaying the reader).
    EXPECT_GE(ms_between(s.chunks.front().at, s.chunks.back().at),
              40 * static_cast<long long>(s.chunks.size() - 1));
    EXPECT_EQ(lines.front()["type"], "raw");
    EXPECT_EQ(lines.back()["type"], "done");
    std::string joined;
    // Skips the raw line and the final one. Writing i + 1 < size() avoids subtracting from an
    // unsigned size.
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines[i]["type"], "delta");
        joined += lines[i]["text"].get<std::string>();
    }
    // The deltas are pieces, not running totals: joined in order they must give exactly the text
    // that "done" carries.
    EXPECT_EQ(joined, lines.back()["text"]);
    EXPECT_TRUE(joined.starts_with("🎙 Голосовая заметка")) << joined;
}

TEST_F(Stream, ScriptedStreamFaults) {
    struct Case {
        const char* name;
        json fault;
        bool complete;                  // the body ended properly (not dropped)
        std::vector<std::string> first; // types of the first lines received
        bool then_done;         // more lines follow, ending with "done"; else nothing follows
        // Zero means the gap is not checked. The stall case asks for 300 ms, which lies between
        // the usual 80 ms spacing and the scripted 500 ms, so ordinary pacing cannot pass for a
        // stall.
        long long first_gap_ms; // at least this between the first two lines
    } cases[] = {
        {"stops after two lines", {{"stop_after_lines", 2}}, true, {"raw", "delta"}, false, 0},
        {"drops after the raw line", {{"drop_after_lines", 1}}, false, {"raw"}, false, 0},
        {"drops before anything", {{"drop_after_lines", 0}}, false, {}, false, 0},
        {"error event after one line",
         {{"error_after_lines", 1}, {"error_message", "Сбой модели"}},
         true,
         {"raw", "error"},
         false,
         0},
        {"stalls, then finishes",
         {{"stall_after_lines", 1}, {"stall_ms", 500}},
         true,
         {"raw", "delta"},
         true,
         300},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        json fault = k.fault;
        // The query is part of the path given to the fault, so it applies to streamed
        // transcription requests and not to previews.
        fault["path"] = "/transcribe?stream=1";
        script(fault);
        StreamAnswer s = final_take();
        EXPECT_EQ(s.complete, k.complete);
        auto lines = s.lines();
        // Must stay fatal: the loop below indexes as many lines as the case expects.
        ASSERT_GE(lines.size(), k.first.size()) << s.body;
        for (size_t i = 0; i < k.first.size(); ++i)
            EXPECT_EQ(lines[i]["type"], k.first[i]);
        if (k.then_done) {
            EXPECT_EQ(lines.back()["type"], "done");
        } else {
            // An equal count proves that nothing followed the fault. For the drop before anything,
            // it means no lines at all.
            EXPECT_EQ(lines.size(), k.first.size()) << s.body;
        }
        if (k.first_gap_ms) {
            EXPECT_GE(ms_between(s.chunks[0].at, s.chunks[1].at), k.first_gap_ms);
        }
        if (k.first.size() == 2 && k.first[1] == "error") {
            EXPECT_EQ(lines[1]["message"], "Сбой модели");
        }
    }
    // Each fault was used once: the next stream is whole again.
    EXPECT_EQ(final_take().lines().back()["type"], "done");
}

TEST_F(Stream, ScriptedLinesAreSentExactlyAsGiven) {
    // The list breaks the usual stream on purpose: one line is not JSON, an error and a delta come
    // after "done", and the last has no newline. It must still arrive as its own chunk, giving
    // five chunks for five lines.
    std::vector<std::string> lines{"{\"type\":\"raw\",\"text\":\"сырой\"}\n", "not json\n",
                                   "{\"type\":\"done\"}\n",
                                   "{\"type\":\"error\",\"message\":\"после done\"}\n",
                                   "{\"type\":\"delta\",\"text\":\"без перевода строки\"}"};
    script({{"path", "/transcribe?stream=1"}, {"lines", lines}, {"line_delay_ms", 20}});
    StreamAnswer s = final_take();
    // The raw body is compared byte for byte, so any reformatting or added newline would fail.
    std::string expected;
    for (auto& l : lines)
        expected += l;
    EXPECT_TRUE(s.complete);
    EXPECT_EQ(s.body, expected);
    EXPECT_EQ(s.chunks.size(), lines.size());
}

TEST_F(Stream, ScriptedAnswersOfAnyEndpoint) {
    Client c = client();
    struct Case {
        const char* name;
        json fault;
        // Stored as a callable because each case sends its request twice: once to meet the fault
        // and once after it is spent. The lambdas capture the client by reference, so it has to
        // outlive the table.
        std::function<Answer()> request;
        // Zero stands for a connection that ended without an answer, as in the dropped case.
        int status;
        std::string body; // exact, when not empty
        std::string content_type;
    } cases[] = {
        {"busy upload",
         {{"path", "/transcribe?stream=1"}, {"status", 429}, {"body", "busy"}},
         [&] {
             return c.transcribe("?stream=1", token_,
                                 Client::upload(make_wav(16000, 1, 440), "final.wav", true));
         },
         429,
         "busy",
         "text/plain; charset=utf-8"},
        {"json answer",
         {{"path", "/auth/check-email"}, {"status", 200}, {"body", {{"hasPassword", true}}}},
         [&] {
             return c.post_json("/auth/check-email", {{"email", "x@y.z"}});
         },
         200,
         R"({"hasPassword":true})",
         "application/json"},
        {"500 with empty body",
         {{"path", "/billing/status"}, {"method", "get"}, {"status", 500}},
         [&] { return c.get("/billing/status", token_); },
         500,
         "",
         ""},
        {"ticket path as the client encodes it",
         {{"path", "/api/support/a%2Fb"}, {"status", 503}, {"body", "down"}},
         [&] { return c.get("/api/support/a%2Fb", token_); },
         503,
         "down",
         ""},
        {"dropped connection",
         {{"path", "/billing/status"}, {"drop", true}},
         [&] { return c.get("/billing/status", token_); },
         0,
         "",
         ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        script(k.fault);
        Answer a = k.request();
        EXPECT_EQ(a.status, k.status);
        // An empty body in the table means "not checked", so the 500 case needs its own test that
        // the body really is empty.
        if (k.status == 500) {
            EXPECT_EQ(a.body, "");
        }
        if (!k.body.empty()) {
            EXPECT_EQ(a.body, k.body);
        }
        if (!k.content_type.empty()) {
            EXPECT_EQ(a.header("Content-Type"), k.content_type);
        }
        Answer again = k.request(); // the fault was used up
        // Status or body must differ, not necessarily both: the scripted check-email answer is a
        // 200, and a normal one may be too, in which case the body has to tell them apart.
        EXPECT_FALSE(again.status == a.status && again.body == a.body) << again.body;
    }
}

TEST_F(Stream, FaultsMatchMethodQueryAndCount) {
    Client c = client();
    // With "times" set to 2, this fault serves two matching requests before it is spent.
    script({{"path", "/transcribe?stream=1"}, {"status", 500}, {"body", "no"}, {"times", 2}});
    script({{"path", "/api/support/me"}, {"method", "POST"}, {"status", 500}});
    Answer listed = c.get("/dev/faults");
    ASSERT_EQ(listed.data()["faults"].size(), 2u);
    // The query was split from the path and is kept as separate keys and values.
    EXPECT_EQ(listed.data()["faults"][0]["query"]["stream"], "1");

    // A preview is not a stream, a GET is not a POST.
    EXPECT_EQ(c.transcribe("?preview=1", token_,
                           Client::upload(make_wav(16000, 1, 440), "partial.wav", false))
                  .status,
              200);
    EXPECT_EQ(c.get("/api/support/me", token_).status, 200);
    // The preview above did not use up a count, so exactly two streams fail and the third
    // succeeds.
    EXPECT_EQ(final_take().status, 500);
    EXPECT_EQ(final_take().status, 500);
    EXPECT_EQ(final_take().status, 200);

    // The POST fault never met a matching request and is still waiting; clearing removes it,
    // leaving an empty array.
    EXPECT_EQ(c.send("DELETE", "/dev/faults", {}).status, 200);
    EXPECT_EQ(c.get("/dev/faults").data()["faults"], json::array());
}

TEST_F(Stream, DelayHoldsTheAnswerBack) {
    script({{"path", "/billing/status"}, {"delay_ms", 400}});
    auto started = Clock::now();
    Answer a = client().get("/billing/status", token_);
    EXPECT_EQ(a.status, 200);
    // The limit sits 10 ms under the scripted delay to allow for timer rounding. A delay alone
    // does not replace the answer, so the real status and plan still come through.
    EXPECT_GE(ms_between(started, Clock::now()), 390);
    EXPECT_EQ(a.data()["plan"], "free");
}

TEST_F(Stream, StoppingTheServiceEndsAStall) {
    // The stall is ten minutes long, so the reader can finish in time only if stopping the service
    // interrupts it.
    script({{"path", "/transcribe?stream=1"}, {"stall_after_lines", 1}, {"stall_ms", 600000}});
    std::thread reader([&] { final_take(); });
    // Gives the reader time to connect and reach the stall; stopping at once could come before its
    // request.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto started = Clock::now();
    service_->stop();
    // The thread must be joined before it is destroyed, or the program terminates. Joining before
    // the clock is read also makes the measured time include the reader's own finish.
    reader.join();
    EXPECT_LT(ms_between(started, Clock::now()), 10000); // the client alone would wait 20 s
}

} // namespace
} // namespace devservice::test
