/*
 * Follows a recording from WAV bytes to Russian text: parse_wav gives samples, analyze measures
 * them, raw_transcript and styled_text word the facts, and split_into_pieces cuts the text up. The
 * sound is synthesized with make_wav, so the expected duration, pitch and level follow from the
 * arguments instead of from stored files. Later tests dereference parse_wav's result directly and
 * so depend on the form the first test establishes.
 */
#include "transcript.h"

#include <set>

#include <gtest/gtest.h>

#include "test_client.h"

namespace devservice {
namespace {

using test::make_wav;

// Each rejected case spoils one property, and its cause is a fragment looked up in the error
// message, so the wording around it may change. The length limit is tested from both sides: a bare
// 44-byte header with no samples is accepted, 43 bytes are not.
TEST(ParseWav, AcceptsOnlyTheProductsForm) {
    std::string good = make_wav(16000, 0.5, 440);
    // Loses 10 bytes of samples while the header still declares all 16000.
    std::string truncated = good.substr(0, good.size() - 10);
    std::string not_riff = good;
    not_riff.replace(0, 4, "RIFX");
    std::string long_fmt = good;
    // Offset 16 is the low byte of the fmt chunk's size, after 12 bytes of RIFF header and the
    // 4-byte chunk name. The two extra bytes it announces are not added.
    long_fmt[16] = 18;
    struct Case {
        const char* name;
        std::string bytes;
        bool accepted;
        const char* cause;
    } cases[] = {
        {"product form 16 kHz", good, true, ""},
        {"product form 48 kHz", make_wav(48000, 0.25, 1000), true, ""},
        {"header only", make_wav(16000, 0, 440), true, ""},
        {"empty", "", false, "короче"},
        {"43 bytes", good.substr(0, 43), false, "короче"},
        {"not RIFF", not_riff, false, "RIFF"},
        {"stereo", make_wav(16000, 0.1, 440, 0.5, 2), false, "моно"},
        {"8-bit", make_wav(16000, 0.1, 440, 0.5, 1, 8), false, "16 бит"},
        {"float format", make_wav(16000, 0.1, 440, 0.5, 1, 16, 3), false, "PCM"},
        {"extended fmt chunk", long_fmt, false, "44-байтным"},
        {"data shorter than declared", truncated, false, "обрезаны"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto audio = parse_wav(c.bytes);
        EXPECT_EQ(audio.has_value(), c.accepted);
        if (!audio) {
            EXPECT_NE(audio.error().find(c.cause), std::string::npos) << audio.error();
        }
    }
    auto audio = parse_wav(good);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->sample_rate, 16000);
    EXPECT_EQ(audio->samples.size(), 8000u);
}

// The expected level is 20·log10(amplitude / √2): 0.5 gives -9.03 dB, 0.1 gives -23.01, 0.9 gives
// -3.93 and 0.05 gives -29.03. The tones stay below half the sample rate, as 3000 Hz does at 8000,
// or they would alias to another pitch.
TEST(Analyze, ReportsWhatIsReallyInTheAudio) {
    struct Case {
        int rate;
        double seconds, hz, amplitude;
        int level_dbfs; // RMS of a sine is amplitude / sqrt 2
    } cases[] = {
        {16000, 1.0, 440, 0.5, -9},
        {48000, 2.5, 1234, 0.1, -23},
        {44100, 0.6, 220, 0.9, -4},
        {8000, 3.0, 3000, 0.05, -29},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz rate, tone " + std::to_string(c.hz));
        AudioFacts facts = analyze(*parse_wav(make_wav(c.rate, c.seconds, c.hz, c.amplitude)));
        EXPECT_FALSE(facts.silent);
        EXPECT_NEAR(facts.duration_seconds, c.seconds, 1e-3);
        EXPECT_NEAR(facts.loudest_hz, c.hz, 3);
        EXPECT_NEAR(facts.level_dbfs, c.level_dbfs, 1);
        // An unbroken tone must not be split, although a sine keeps passing through zero.
        EXPECT_EQ(facts.sound_segments, 1);
    }
}

TEST(Analyze, CountsSeparateSoundsAndHearsNothingInSilence) {
    std::string tone = make_wav(16000, 0.5, 600);
    std::string quiet = make_wav(16000, 0.5, 600, 0.0);
    // Returns the samples by value, so they outlive the temporary parse result. Samples are
    // joined, not files, because each file brings its own header.
    auto samples = [](const std::string& wav) { return parse_wav(wav)->samples; };
    Audio three{16000, {}};
    for (const std::string* part : {&tone, &quiet, &tone, &quiet, &tone}) {
        auto s = samples(*part);
        three.samples.insert(three.samples.end(), s.begin(), s.end());
    }
    EXPECT_EQ(analyze(three).sound_segments, 3);

    // Not digital zero: the peaks reach about 33 of 32767, near -63 dBFS, and must still count as
    // silence. Both text functions then give an empty string, not a sentence about nothing.
    AudioFacts silent = analyze(*parse_wav(make_wav(16000, 2.0, 440, 0.001)));
    EXPECT_TRUE(silent.silent);
    EXPECT_EQ(raw_transcript(silent), "");
    EXPECT_EQ(styled_text(silent, "email"), "");
}

TEST(Texts, SayTheFactsAndDifferByStyle) {
    AudioFacts facts = analyze(*parse_wav(make_wav(16000, 3.2, 440, 0.5)));
    std::string raw = raw_transcript(facts);
    // The raw form has no capitals or sentence marks, and spells out the minus as a word; only the
    // decimal comma remains.
    EXPECT_EQ(raw, "ну вот запись длится 3,2 секунды громче всего звучит частота 440 гц средний "
                   "уровень минус 9 дб "
                   "звук слышен в 1 фрагменте");
    // Starts with the raw text, so a style that returned it unchanged would fail the insert below,
    // just like two styles that agree.
    std::set<std::string> distinct{raw};
    for (const char* style :
         {"clean", "business", "casual", "brief", "telegram", "email", "task"}) {
        SCOPED_TRACE(style);
        EXPECT_TRUE(is_known_style(style));
        std::string text = styled_text(facts, style);
        EXPECT_NE(text.find("3,2"), std::string::npos) << text;
        EXPECT_NE(text.find("440 Гц"), std::string::npos) << text;
        EXPECT_TRUE(distinct.insert(text).second) << "same text as another style: " << text;
    }
    EXPECT_FALSE(is_known_style("formal"));
    // The clean style writes the level with U+2212, the true minus sign, so an ASCII hyphen would
    // not match.
    EXPECT_EQ(styled_text(facts, "clean"), "Запись длится 3,2 секунды. Громче всего звучит частота "
                                           "440 Гц, средний уровень \u22129 дБ. "
                                           "Звук слышен в 1 фрагменте.");
}

// Pieces must keep every space and line break, since plain concatenation has to restore the text
// byte for byte. Requiring at least three rules out returning the whole text as one piece.
TEST(Texts, PiecesJoinBackExactly) {
    AudioFacts facts = analyze(*parse_wav(make_wav(16000, 1.5, 300)));
    for (const char* style : {"clean", "telegram", "email", "task", "brief"}) {
        SCOPED_TRACE(style);
        std::string text = styled_text(facts, style);
        auto pieces = split_into_pieces(text);
        EXPECT_GE(pieces.size(), 3u);
        std::string joined;
        for (auto& p : pieces)
            joined += p;
        EXPECT_EQ(joined, text);
    }
    EXPECT_TRUE(split_into_pieces("").empty());
    // Leading spaces stay with the text that follows instead of forming a piece of their own, and
    // this short two-word text stays whole.
    auto leading = split_into_pieces("  один два");
    ASSERT_EQ(leading.size(), 1u);
    EXPECT_EQ(leading[0], "  один два");
}

} // namespace
} // namespace devservice
