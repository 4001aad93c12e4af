/*
 * Speaks real HTTP to the service and builds the request bodies and WAV bytes that tests feed it.
 * Plain calls funnel through Client::send, which from() turns into an Answer; the streaming call
 * makes its own request because it has to see bytes as they arrive. Transport failures come back
 * as status 0, not as exceptions. The fixture's start() must succeed before client() is useful,
 * since only then does port_ hold the real port. Captured log and mail lines are shared with the
 * service's callbacks under captured_mutex_.
 */
#include "test_client.h"

#include <cmath>
#include <numbers>

namespace devservice::test {

namespace {

// Low byte first whatever the host's byte order, as WAV needs: 16000 (0x3e80) goes out as 80 3e.
// Bits above the sixteenth are dropped.
void put16(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

// On failure the error text goes into the body for test output. It is not JSON, so data() gives a
// discarded value and error() gives "".
Answer from(const httplib::Result& result) {
    Answer a;
    if (!result) {
        a.body = "(no answer: " + httplib::to_string(result.error()) + ")";
        return a;
    }
    a.status = result->status;
    a.body = result->body;
    a.headers = result->headers;
    return a;
}

// An empty token sends no Authorization header at all, which is how tests make an anonymous
// request.
httplib::Headers auth(const std::string& token) {
    if (token.empty())
        return {};
    return {{"Authorization", "Bearer " + token}};
}

// Names, filenames and contents go in unescaped, so a part must not contain quotes in its names or
// the boundary in its content. An empty filename makes the part an ordinary form field.
std::pair<std::string, std::string> multipart(const std::vector<Part>& parts) {
    const std::string boundary = "----devservice-test-boundary-7f3a";
    std::string body;
    for (const Part& p : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (!p.filename.empty())
            body += "; filename=\"" + p.filename + "\"";
        body += "\r\n";
        if (!p.content_type.empty())
            body += "Content-Type: " + p.content_type + "\r\n";
        // The first CRLF makes the blank line that ends the part's headers. The last one belongs
        // to the next delimiter, not to the content, so WAV bytes arrive unchanged.
        body += "\r\n" + p.content + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return {"multipart/form-data; boundary=" + boundary, body};
}

} // namespace

std::string Answer::error() const {
    json j = data();
    return j.is_object() && j.contains("error") && j["error"].is_string()
               ? j["error"].get<std::string>()
               : "";
}

std::string Answer::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
}

// Works on the joined body, so a line split over several chunks is still read whole. For "1\n\n2"
// it gives just 1: the blank line does not parse, and 2 has no line feed yet.
std::vector<json> StreamAnswer::lines() const {
    std::vector<json> out;
    size_t at = 0;
    for (size_t lf = body.find('\n'); lf != std::string::npos;
         at = lf + 1, lf = body.find('\n', at)) {
        json line = json::parse(body.substr(at, lf - at), nullptr, false);
        if (!line.is_discarded())
            out.push_back(line);
    }
    return out;
}

// Half a second at 16000 Hz gives 8000 frames, 16000 data bytes and a 16044-byte file. Any bits
// value but 16 writes one byte per sample, so only 8 and 16 agree with the header. The format
// argument changes the header field alone, never the samples. Keep amplitude within 1, or the
// narrowing casts wrap.
std::string make_wav(int rate, double seconds, double hz, double amplitude, int channels, int bits,
                     int format) {
    const size_t frames = static_cast<size_t>(rate * seconds);
    const int bytes_per_sample = bits / 8;
    std::string data;
    for (size_t i = 0; i < frames; ++i) {
        double v = amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate);
        for (int ch = 0; ch < channels; ++ch) {
            // 16-bit samples are signed around 0, 8-bit ones unsigned around 128: full scale is 1
            // to 255 there. Going through int16_t and uint16_t keeps the two's complement bits of
            // negative values, so -32767 is written as 0x8001.
            if (bits == 16)
                put16(data, static_cast<std::uint16_t>(
                                static_cast<std::int16_t>(std::lround(v * 32767))));
            else
                data += static_cast<char>(static_cast<std::uint8_t>(std::lround(128 + v * 127)));
        }
    }
    std::string wav = "RIFF";
    // The RIFF size leaves out its own 8-byte prefix: 4 for "WAVE", 24 for the fmt chunk and 8 for
    // the data chunk's header make 36.
    put32(wav, static_cast<std::uint32_t>(36 + data.size()));
    wav += "WAVEfmt ";
    put32(wav, 16);
    put16(wav, static_cast<unsigned>(format));
    put16(wav, static_cast<unsigned>(channels));
    put32(wav, static_cast<std::uint32_t>(rate));
    put32(wav, static_cast<std::uint32_t>(rate * channels * bytes_per_sample));
    put16(wav, static_cast<unsigned>(channels * bytes_per_sample));
    put16(wav, static_cast<unsigned>(bits));
    wav += "data";
    put32(wav, static_cast<std::uint32_t>(data.size()));
    return wav + data;
}

Client::Client(int port) : port_(port) {}

Answer Client::get(const std::string& path, const std::string& token) {
    return send("GET", path, auth(token));
}

Answer Client::post_json(const std::string& path, const json& body, const std::string& token) {
    return post_raw(path, body.dump(), "application/json", token);
}

Answer Client::post_raw(const std::string& path, const std::string& body,
                        const std::string& content_type, const std::string& token) {
    return send("POST", path, auth(token), body, content_type);
}

// Opens a new connection for each call, so nothing carries over between requests. A service that
// stays quiet for 20 seconds ends as status 0 instead of hanging the test.
Answer Client::send(const std::string& method, const std::string& path,
                    const httplib::Headers& headers, const std::string& body,
                    const std::string& content_type) {
    httplib::Client http("127.0.0.1", port_);
    http.set_read_timeout(20, 0);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = headers;
    if (!content_type.empty() || !body.empty()) {
        req.body = body;
        req.set_header("Content-Type", content_type);
    }
    return from(http.send(req));
}

std::vector<Part> Client::upload(const std::string& wav, const std::string& filename,
                                 bool postprocess, const std::string& style) {
    std::vector<Part> parts{{"audio", wav, filename, "audio/wav"},
                            {"postprocess", postprocess ? "true" : "false", "", ""}};
    if (!style.empty())
        parts.push_back({"style", style, "", ""});
    return parts;
}

// The query is appended as it stands, so a caller that passes one includes the "?".
Answer Client::transcribe(const std::string& query, const std::string& token,
                          const std::vector<Part>& parts) {
    auto [type, body] = multipart(parts);
    return send("POST", "/transcribe" + query, auth(token), body, type);
}

StreamAnswer Client::transcribe_stream(const std::string& token, const std::vector<Part>& parts) {
    auto [type, body] = multipart(parts);
    httplib::Client http("127.0.0.1", port_);
    http.set_read_timeout(20, 0);
    StreamAnswer out;
    httplib::Request req;
    req.method = "POST";
    req.path = "/transcribe?stream=1";
    req.headers = auth(token);
    req.set_header("Content-Type", type);
    req.body = body;
    // Runs inside http.send() below, so capturing locals by reference is sound. A chunk is
    // whatever the network delivered, not necessarily one line; its time lets tests check that
    // output came gradually. Returning false would cancel the request.
    req.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
        out.chunks.push_back({std::chrono::steady_clock::now(), std::string(data, size)});
        out.body.append(data, size);
        return true;
    };
    auto result = http.send(req);
    out.complete = static_cast<bool>(result);
    // A failed result carries no response to read a status from, so received bytes stand in for
    // it. With no chunks the status stays 0.
    if (result)
        out.status = result->status;
    else if (!out.chunks.empty())
        out.status = 200; // headers came, then the connection went
    return out;
}

// Asks for a code, reads it back from the development endpoint, then trades it for a token. A
// refused step gives "", which auth() would later treat as no token.
std::string Client::sign_in(const std::string& email) {
    if (post_json("/auth/request", {{"email", email}}).status != 200)
        return "";
    // Encoding keeps an address with a "+" intact, since a bare "+" in a query can be read as a
    // space.
    Answer code = get("/dev/last-code?email=" + httplib::detail::encode_query_param(email));
    if (code.status != 200)
        return "";
    Answer verified = post_json("/auth/verify", {{"email", email}, {"code", code.data()["code"]}});
    json data = verified.data();
    return verified.status == 200 && data.contains("token") ? data["token"].get<std::string>() : "";
}

// Drops a running service first, so a test can call this again with other options after SetUp.
// Clients made earlier keep the old port, and captured lines accumulate across restarts.
void ServiceTest::start(ServiceOptions options) {
    service_.reset();
    options.port = 0;
    // Only the default interval is replaced; a test's own value stays.
    if (options.stream_interval_ms == ServiceOptions{}.stream_interval_ms)
        options.stream_interval_ms = 60;
    // The callbacks hold this and use the mutex and vectors, which are declared after service_ and
    // so destroyed before it. That is why TearDown resets the service explicitly.
    options.log = [this](const std::string& line) {
        std::lock_guard lock(captured_mutex_);
        log_.push_back(line);
    };
    options.mail = [this](const std::string& line) {
        std::lock_guard lock(captured_mutex_);
        mail_.push_back(line);
    };
    service_ = std::make_unique<DevService>(options);
    auto port = service_->start();
    // A failed ASSERT leaves only this function: a test that called start() itself runs on with
    // the earlier port_.
    ASSERT_TRUE(port.has_value()) << port.error();
    port_ = *port;
}

// Returns a copy made under the lock, so the caller can walk it while the service adds lines.
std::vector<std::string> ServiceTest::log_lines() {
    std::lock_guard lock(captured_mutex_);
    return log_;
}

std::vector<std::string> ServiceTest::mail_lines() {
    std::lock_guard lock(captured_mutex_);
    return mail_;
}

} // namespace devservice::test
