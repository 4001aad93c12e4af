// The transcription handler (/transcribe): checks the upload, admits and counts it, and sends the
// preview or the line-by-line stream, which scripted stream faults can bend.

#include "service_impl.h"

#include <string>
#include <vector>

#include "billing.h"
#include "transcript.h"

namespace devservice {

// Checks run from request shape to WAV content to quota, and the first failure decides the status.
// Minutes are charged only for a stream, after the audio has been analysed.
void DevService::Impl::transcribe(Call& c) {
    auto email = authorise(c.req);
    if (!email)
        return refuse(c.res, email.error());
    const bool preview = c.req.get_param_value("preview") == "1";
    const bool stream = c.req.get_param_value("stream") == "1";
    // The two are equal when both or neither are set, so exactly one mode must be asked for. Only
    // "1" counts: "preview=true" is the same as no preview.
    if (preview == stream)
        return refuse(c.res, 400, "Укажите preview=1 или stream=1");
    if (!c.req.is_multipart_form_data())
        return refuse(c.res, 415, "Ожидается multipart/form-data");
    if (!c.req.has_file("audio"))
        return refuse(c.res, 400, "Нет части audio с записью");
    const httplib::MultipartFormData audio_part = c.req.get_file_value("audio");
    const std::string& audio_type = audio_part.content_type;
    // The comparison is exact, so a type with parameters, such as "audio/wav; rate=16000", is
    // refused too.
    if (audio_type != "audio/wav" && audio_type != "audio/x-wav" && audio_type != "audio/wave")
        return refuse(c.res, 415, "Часть audio должна иметь тип audio/wav");

    // Without the field, a stream is postprocessed and a preview is not. The value is checked in
    // both modes, though a preview returns raw text either way.
    bool postprocess = stream;
    if (c.req.has_file("postprocess")) {
        std::string value = c.req.get_file_value("postprocess").content;
        if (value != "true" && value != "false")
            return refuse(c.res, 400, "postprocess: ожидается true или false");
        postprocess = value == "true";
    }
    std::string style = "clean";
    if (c.req.has_file("style")) {
        style = c.req.get_file_value("style").content;
        if (!is_known_style(style))
            return refuse(c.res, 400, "Неизвестный стиль обработки: " + style);
    }
    // Filled before the WAV is parsed, so dispatch can remember the upload even if parsing or
    // admission refuses it. A style that wasn't sent is recorded as null, although "clean" is what
    // gets applied.
    c.upload = {{"filename", audio_part.filename},
                {"audio_bytes", audio_part.content.size()},
                {"postprocess", postprocess},
                {"style", c.req.has_file("style") ? json(style) : json(nullptr)}};
    auto audio = parse_wav(audio_part.content);
    if (!audio)
        return refuse(c.res, 400, audio.error());
    {
        // The scope ends before the analysis, so other requests can use the state while this one
        // works.
        std::lock_guard lock(state_mutex);
        if (auto admitted = admit_transcription(account_for(*email).billing); !admitted)
            return answer(c.res, 402,
                          {{"error", admitted.error()},
                           {"message", "Бесплатная квота на этот месяц исчерпана"}});
    }
    const AudioFacts facts = analyze(*audio);
    const std::string raw = raw_transcript(facts);
    if (preview)
        return answer(c.res, 200, {{"raw", raw}});

    {
        // Only whole recordings count; previews re-send the last seconds over and over.
        std::lock_guard lock(state_mutex);
        // The account is looked up again because the lock was released in between. Charging comes
        // before the first line is sent, so a stream cut short by a fault or by the client still
        // counts.
        charge(account_for(*email).billing, facts.duration_seconds);
        persist();
    }
    // Each entry is one JSON object with its own newline. Two pieces of styled text give four
    // lines: raw, delta, delta, done; without postprocessing there are just raw and done, with the
    // same text.
    std::vector<std::string> lines{json{{"type", "raw"}, {"text", raw}}.dump() + "\n"};
    std::string processed = postprocess ? styled_text(facts, style) : raw;
    if (postprocess)
        for (std::string& piece : split_into_pieces(processed))
            lines.push_back(json{{"type", "delta"}, {"text", piece}}.dump() + "\n");
    lines.push_back(json{{"type", "done"}, {"text", processed}}.dump() + "\n");
    // Scripted lines replace the whole list, including raw and done; the charge above stands.
    send_stream(c, c.stream.lines ? *c.stream.lines : lines);
}

// Only sets up the answer: httplib calls the provider after the handler has returned, when the
// Call is gone. The lambda therefore owns its lines and a copy of the fault.
void DevService::Impl::send_stream(Call& c, std::vector<std::string> lines) {
    const StreamFault fault = c.stream;
    const int interval = fault.line_delay_ms.value_or(options.stream_interval_ms);
    c.res.status = 200;
    c.res.set_header("Cache-Control", "no-store");
    c.res.set_chunked_content_provider(
        "application/x-ndjson",
        [this, lines = std::move(lines), fault, interval](size_t, httplib::DataSink& sink) {
            // Runs one step past the last line so that a fault can also strike after it: with 3
            // lines, sent goes from 0 to 3. Each fault number means "after this many lines", and 0
            // means before the first.
            for (size_t sent = 0; sent <= lines.size(); ++sent) {
                const int n = static_cast<int>(sent);
                if (fault.drop_after == n)
                    return false; // httplib closes without the final chunk
                // Leaves for sink.done(), so the response ends properly but the remaining lines,
                // usually including "done", are missing.
                if (fault.stop_after == n)
                    break;
                if (fault.error_after == n) {
                    std::string message = fault.error_message.empty()
                                              ? "Не удалось распознать запись"
                                              : fault.error_message;
                    std::string line = json{{"type", "error"}, {"message", message}}.dump() + "\n";
                    if (!sink.write(line.data(), line.size()))
                        return false;
                    break;
                }
                // A stall only delays: once the pause is over, the remaining lines follow. A pause
                // that returns false ends the stream.
                if (fault.stall_after == n && !pause(fault.stall_ms))
                    return false;
                if (sent == lines.size())
                    break;
                // The first line goes out at once and nothing follows the last, so 3 lines at 150
                // ms take about 300 ms.
                if (sent > 0 && interval > 0 && !pause(interval))
                    return false;
                if (!sink.write(lines[sent].data(), lines[sent].size()))
                    return false;
            }
            sink.done();
            return true;
        });
}

} // namespace devservice
