/*
 * Turns a WAV upload into samples, measures them and words the measurements in Russian. parse_wav
 * fills the Audio that analyze reduces to AudioFacts, and raw_transcript and styled_text read only
 * those facts, so wording and signal work can change apart. Both texts are empty when analyze
 * reports silence. split_into_pieces takes any text and knows nothing of audio.
 */
#include "transcript.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

namespace devservice {

namespace {

// Reads four bytes from at with no bounds check, so the caller has to know they are there;
// parse_wav checks for 44 bytes first. Going through unsigned char keeps a byte above 7F from
// sign-extending over the higher bits.
std::uint32_t le32(std::string_view b, size_t at) {
    auto u = [&](size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i]));
    };
    return u(0) | (u(1) << 8) | (u(2) << 16) | (u(3) << 24);
}

std::uint16_t le16(std::string_view b, size_t at) {
    auto u = [&](size_t i) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at + i]));
    };
    return static_cast<std::uint16_t>(u(0) | (u(1) << 8));
}

// A fraction of full scale: a constant 16384 gives 0.5. The sum is kept in double, since squares
// of up to 2^30 would soon overflow an int.
double rms_of(const std::int16_t* samples, size_t count) {
    if (count == 0)
        return 0;
    double sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(count)) / 32768.0;
}

// Digital silence gets a fixed -96, because log10(0) is minus infinity and analyze rounds the
// result to an int.
double to_dbfs(double rms) {
    return rms <= 1e-6 ? -96.0 : 20.0 * std::log10(rms);
}

// Power of one frequency in a Hann-windowed frame (Goertzel).
double power_at(const std::vector<double>& windowed, double hz, int rate) {
    double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * hz / rate);
    double s1 = 0, s2 = 0;
    for (double x : windowed) {
        double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // Squared magnitude from the last two states alone. It is not scaled by the frame length, so
    // it only serves to compare frequencies over the same frames.
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

constexpr double kSilenceDbfs = -50.0; // quieter than any speech into a real microphone
constexpr double kSoundDbfs = -42.0;   // a 50 ms frame this loud counts as sound

std::string decimal_ru(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    std::string s = text;
    std::replace(s.begin(), s.end(), '.', ',');
    return s;
}

// "−18 дБ" with a real minus sign, as Russian typography has it.
std::string level_text(int dbfs) {
    return (dbfs < 0 ? "\u2212" + std::to_string(-dbfs) : std::to_string(dbfs)) + " дБ";
}

std::string level_spoken(int dbfs) {
    return (dbfs < 0 ? "минус " + std::to_string(-dbfs) : std::to_string(dbfs)) + " дб";
}

// Prepositional plural: "в 1 фрагменте", "в 2 фрагментах", "в 21 фрагменте".
std::string in_segments(int n) {
    // 11 and 111 end in 1 but take the plural, hence the second test.
    bool singular = n % 10 == 1 && n % 100 != 11;
    return "в " + std::to_string(n) + (singular ? " фрагменте" : " фрагментах");
}

// Needs to agree with the branches in styled_text: a style listed here without a branch there
// reads as the clean text, as clean itself does.
constexpr std::array<std::string_view, 7> kStyles{"clean",    "business", "casual", "brief",
                                                  "telegram", "email",    "task"};

} // namespace

std::expected<Audio, std::string> parse_wav(std::string_view b) {
    auto fail = [](std::string cause) {
        return std::unexpected("Некорректное аудио: " + std::move(cause));
    };
    if (b.size() < 44)
        return fail("файл короче 44-байтного заголовка WAV");
    if (b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE")
        return fail("ожидается WAV (RIFF/WAVE)");
    // Later reads use fixed offsets, so fmt must be exactly 16 bytes and data must follow at 36; a
    // file with another chunk between them is refused.
    if (b.substr(12, 4) != "fmt " || le32(b, 16) != 16 || b.substr(36, 4) != "data")
        return fail("ожидается WAV с 44-байтным заголовком");
    if (le16(b, 20) != 1)
        return fail("ожидается PCM без сжатия");
    if (le16(b, 22) != 1)
        return fail("ожидается моно");
    if (le16(b, 34) != 16)
        return fail("ожидается 16 бит на отсчёт");
    std::uint32_t rate = le32(b, 24);
    if (rate < 1000 || rate > 384000)
        return fail("недопустимая частота дискретизации");
    std::uint32_t data_size = le32(b, 40);
    if (data_size % 2 != 0)
        return fail("нечётный размер данных");
    // Cannot wrap below zero, as the size was checked against 44. Bytes after the data are
    // ignored, and a data size of 0 passes and gives no samples.
    if (data_size > b.size() - 44)
        return fail("данные WAV обрезаны");

    Audio audio;
    audio.sample_rate = static_cast<int>(rate);
    audio.samples.resize(data_size / 2);
    for (size_t i = 0; i < audio.samples.size(); ++i)
        audio.samples[i] = static_cast<std::int16_t>(le16(b, 44 + 2 * i));
    return audio;
}

AudioFacts analyze(const Audio& audio) {
    AudioFacts facts;
    const int rate = audio.sample_rate;
    const size_t n = audio.samples.size();
    if (rate <= 0 || n == 0)
        return facts;
    facts.duration_seconds = double(n) / rate;
    facts.level_dbfs = static_cast<int>(std::lround(to_dbfs(rms_of(audio.samples.data(), n))));

    // Stretches of sound, in 50 ms frames; gaps up to 200 ms do not split a stretch.
    const size_t frame = std::max<size_t>(1, size_t(rate) / 20);
    double loudest_frame_db = -96;
    int quiet_run = 0;
    bool in_sound = false;
    for (size_t at = 0; at < n; at += frame) {
        // At 16000 Hz a frame is 800 samples. The last one may be shorter, and min keeps it from
        // reading past the end.
        double db = to_dbfs(rms_of(audio.samples.data() + at, std::min(frame, n - at)));
        loudest_frame_db = std::max(loudest_frame_db, db);
        if (db >= kSoundDbfs) {
            if (!in_sound)
                ++facts.sound_segments;
            in_sound = true;
            quiet_run = 0;
        } else if (in_sound && ++quiet_run > 4) {
            // Four quiet frames in a row keep the stretch open; the fifth closes it, and the next
            // loud frame then counts as a new one.
            in_sound = false;
        }
    }
    // The two thresholds differ, so a loudest frame between -50 and -42 dBFS is not silent and
    // still has 0 segments.
    facts.silent = loudest_frame_db < kSilenceDbfs;
    if (facts.silent) {
        facts.sound_segments = 0;
        return facts;
    }

    // Loudest frequency: sum the spectra of the loudest 100 ms windows (up to eight), scanning
    // 50 Hz to 4 kHz coarsely and then refining around the best coarse step.
    const size_t window = std::min(n, std::max<size_t>(256, size_t(rate) / 10));
    // Windows do not overlap, and a tail shorter than one is left out. As window is at most n, at
    // least one fits; at 16000 Hz it is 1600 samples.
    std::vector<std::pair<double, size_t>> windows;
    for (size_t at = 0; at + window <= n; at += window)
        windows.emplace_back(rms_of(audio.samples.data() + at, window), at);
    std::sort(windows.begin(), windows.end(), [](auto& a, auto& b) { return a.first > b.first; });
    windows.resize(std::min<size_t>(windows.size(), 8));

    std::vector<std::vector<double>> frames;
    for (auto& [rms, at] : windows) {
        std::vector<double> w(window);
        for (size_t i = 0; i < window; ++i) {
            double hann =
                0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(window - 1));
            w[i] = audio.samples[at + i] * hann;
        }
        frames.push_back(std::move(w));
    }
    auto total_power = [&](double hz) {
        // Adds powers, not samples, so windows in which the tone starts at different phases cannot
        // cancel each other.
        double sum = 0;
        for (auto& f : frames)
            sum += power_at(f, hz, rate);
        return sum;
    };
    // Stays below half the sample rate, above which frequencies fold back: 8000 Hz gives 3999,
    // 16000 Hz gives 4000.
    const double top = std::min(4000.0, rate / 2.0 - 1);
    double best_hz = 50, best = -1;
    for (double hz = 50; hz <= top; hz += 10) {
        double p = total_power(hz);
        if (p > best)
            best = p, best_hz = hz;
    }
    const double coarse = best_hz;
    // One-hertz steps around the coarse winner: a 443 Hz tone wins at 440 first and is then found
    // between 430 and 450.
    for (double hz = std::max(50.0, coarse - 10); hz <= std::min(top, coarse + 10); hz += 1) {
        double p = total_power(hz);
        if (p > best)
            best = p, best_hz = hz;
    }
    facts.loudest_hz = static_cast<int>(std::lround(best_hz));
    return facts;
}

bool is_known_style(std::string_view style) {
    return std::find(kStyles.begin(), kStyles.end(), style) != kStyles.end();
}

std::string raw_transcript(const AudioFacts& f) {
    if (f.silent)
        return "";
    return "ну вот запись длится " + decimal_ru(f.duration_seconds) +
           " секунды громче всего звучит частота " + std::to_string(f.loudest_hz) +
           " гц средний уровень " + level_spoken(f.level_dbfs) + " звук слышен " +
           in_segments(f.sound_segments);
}

std::string styled_text(const AudioFacts& f, std::string_view style) {
    if (f.silent)
        return "";
    const std::string seconds = decimal_ru(f.duration_seconds);
    const std::string hz = std::to_string(f.loudest_hz) + " Гц";
    const std::string level = level_text(f.level_dbfs);
    const std::string segments = in_segments(f.sound_segments);
    if (style == "business")
        return "Коллеги, докладываю: длительность записи составляет " + seconds +
               " секунды, доминирующая частота — " + hz + ", средний уровень сигнала — " + level +
               ". Звук зафиксирован " + segments + ".";
    if (style == "casual")
        return "Короче, записал " + seconds + " секунды — громче всего там " + hz +
               ", уровень где-то " + level + ", звук был " + segments + " 🙂";
    if (style == "brief")
        return seconds + " с · " + hz + " · " + level +
               " · фрагментов: " + std::to_string(f.sound_segments);
    if (style == "telegram")
        return "🎙 Голосовая заметка\n\n⏱ " + seconds +
               " с\n🎵 Громче всего: " + hz + "\n🔊 Уровень: " + level + "\n\n#дорима";
    if (style == "email")
        return "Здравствуйте!\n\nНаправляю запись длительностью " + seconds +
               " секунды. Громче всего в ней звучит частота " + hz + ", средний уровень — " +
               level + ".\n\nС уважением";
    if (style == "task")
        return "Задача: разобрать запись на " + seconds + " секунды\n- [ ] Проверить частоту " +
               hz + "\n- [ ] Проверить уровень " + level;
    return "Запись длится " + seconds + " секунды. Громче всего звучит частота " + hz +
           ", средний уровень " + level + ". Звук слышен " + segments + ".";
}

std::vector<std::string> split_into_pieces(std::string_view text) {
    // Words with the white space after them, grouped three to a piece.
    std::vector<std::string> words;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = at;
        // isspace needs the unsigned char cast, as a negative char is undefined there.
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])))
            ++end;
        while (end < text.size() && std::isspace(static_cast<unsigned char>(text[end])))
            ++end;
        // Text that opens with white space yields a first word of white space alone, so nothing is
        // lost on joining.
        words.emplace_back(text.substr(at, end - at));
        at = end;
    }
    std::vector<std::string> pieces;
    // Seven words make pieces of 3, 3 and 1; an empty text makes none.
    for (size_t i = 0; i < words.size(); i += 3) {
        std::string piece;
        for (size_t j = i; j < std::min(words.size(), i + 3); ++j)
            piece += words[j];
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

} // namespace devservice
