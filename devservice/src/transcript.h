#pragma once

// The stand-in "recogniser": it cannot understand speech, so it describes the audio it was sent
// (length, loudest frequency, level, how many separate sounds) in Russian. That is enough for a
// person trying the product to see that their recording arrived intact and that the processing
// style changes the text. Everything here is pure and deterministic.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace devservice {

struct Audio {
    int sample_rate = 0;
    std::vector<std::int16_t> samples; // mono
};

// Accepts exactly the form the product writes: a 44-byte RIFF/WAVE header, integer PCM, mono,
// 16 bits. The error text is Russian and meant for the answer body.
std::expected<Audio, std::string> parse_wav(std::string_view bytes);

struct AudioFacts {
    double duration_seconds = 0;
    int loudest_hz = 0;     // strongest frequency in the loudest stretches; 0 when silent
    int level_dbfs = -96;   // RMS level of the whole recording
    int sound_segments = 0; // separate stretches of sound
    bool silent = true;     // nothing above the noise floor: the "service" hears no speech
};

AudioFacts analyze(const Audio& audio);

// "clean", "business", "casual", "brief", "telegram", "email", "task".
bool is_known_style(std::string_view style);

// Lower-case, unpunctuated, like a recogniser's raw output. Empty for silence.
std::string raw_transcript(const AudioFacts& facts);

// The processed text in the given style (unknown styles read as "clean"). Empty for silence.
std::string styled_text(const AudioFacts& facts, std::string_view style);

// Cuts a text into a few pieces at white space; the pieces joined give the text back exactly.
std::vector<std::string> split_into_pieces(std::string_view text);

} // namespace devservice
