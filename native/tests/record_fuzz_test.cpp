// Randomised runs of the settings and queue-metadata readers over many generated files:
// no crash and no hang on any input, every record read back from its written form, any
// legal spelling of a record read as that record, and whatever parses written back in the
// one exact form. Seeded, so a failure can be repeated (DORIMA_FUZZ_SEED overrides).
#include "records/pending.h"
#include "records/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>

using namespace dorima;
using pending::PendingMeta;
using settings::Settings;
using OrderedJson = nlohmann::ordered_json;

namespace {

constexpr int rounds = 4000;

std::uint64_t seed() {
    if (const char* s = std::getenv("DORIMA_FUZZ_SEED"))
        return std::strtoull(s, nullptr, 10);
    return 20240601;
}

class Generator {
  public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    std::uint64_t below(std::uint64_t n) {
        return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
    }
    bool coin() { return below(2) == 0; }

    std::string text() {
        static const char* pieces[] = {"a",      "Z",    "5",    " ",    "\"", "\\",  "/", "\n",
                                       "\t",     "\x01", "\x1f", "\x7f", "ж",  "é",   "€", "🎙",
                                       "\u2028", "{",    "}",    ":",    ",",  "null"};
        std::string out;
        for (auto n = below(12); n > 0; --n)
            out += pieces[below(std::size(pieces))];
        return out;
    }
    std::optional<std::string> maybe_text() {
        return coin() ? std::optional(text()) : std::nullopt;
    }
    std::int64_t int64() {
        switch (below(4)) {
        case 0:
            return std::numeric_limits<std::int64_t>::min();
        case 1:
            return std::numeric_limits<std::int64_t>::max();
        default:
            return static_cast<std::int64_t>(rng_());
        }
    }
    std::uint64_t uint64() {
        return below(3) == 0 ? std::numeric_limits<std::uint64_t>::max() : rng_();
    }

    Settings settings() { return {text(), text(), maybe_text(), maybe_text()}; }
    PendingMeta meta() {
        return {text(),
                text(),
                int64(),
                static_cast<std::uint32_t>(below(3) == 0 ? 4294967295u : rng_()),
                coin() ? std::optional(int64()) : std::nullopt,
                maybe_text(),
                uint64(),
                maybe_text()};
    }

    // Any JSON value, for keys the readers must ignore.
    OrderedJson junk(int depth = 0) {
        switch (below(depth > 2 ? 5 : 7)) {
        case 0:
            return nullptr;
        case 1:
            return coin();
        case 2:
            return static_cast<std::int64_t>(rng_());
        case 3:
            return static_cast<double>(below(100000)) / 7.0;
        case 4:
            return text();
        case 5: {
            OrderedJson a = OrderedJson::array();
            for (auto n = below(3); n > 0; --n)
                a.push_back(junk(depth + 1));
            return a;
        }
        default: {
            OrderedJson o = OrderedJson::object();
            for (auto n = below(3); n > 0; --n)
                o[text()] = junk(depth + 1);
            return o;
        }
        }
    }

    std::string space() {
        static const char* blanks[] = {"", " ", "\n", "\t", "\r\n", "  "};
        return blanks[below(std::size(blanks))];
    }

    // Another legal spelling of the same object: keys in any order, any white space, ASCII
    // escapes or not, keys spelled with escapes, unknown keys in between.
    std::string respell(const OrderedJson& object) {
        std::vector<std::pair<std::string, OrderedJson>> all;
        for (const auto& [k, v] : object.items())
            all.emplace_back(k, v);
        for (auto n = below(3); n > 0; --n)
            all.emplace_back("x-extra-" + std::to_string(n), junk());
        std::shuffle(all.begin(), all.end(), rng_);
        std::string out = space() + "{";
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (i)
                out += ",";
            std::string key = OrderedJson(all[i].first).dump();
            if (coin()) { // spell the first letter of the key as \u00XX
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(key[1]));
                key = "\"" + std::string(hex) + key.substr(2);
            }
            out += space() + key + space() + ":" + space() +
                   all[i].second.dump(coin() ? -1 : 2, ' ', coin());
        }
        return out + space() + "}" + space();
    }

    // Damages a text the way a crash, a bad editor or a disk would.
    std::string mutate(std::string text) {
        for (auto n = 1 + below(4); n > 0; --n) {
            std::size_t at = text.empty() ? 0 : below(text.size() + 1);
            switch (below(6)) {
            case 0:
                if (!text.empty() && at < text.size())
                    text[at] = static_cast<char>(rng_());
                break;
            case 1:
                text.insert(at, 1, "{}[]\",:\\n0-e.tu\xff\xc3"[below(16)]);
                break;
            case 2:
                if (at < text.size())
                    text.erase(at, 1 + below(8));
                break;
            case 3:
                text.resize(at);
                break;
            case 4:
                if (at < text.size())
                    text.insert(at, text.substr(at, 1 + below(20)));
                break;
            default:
                text.insert(at, std::string(1 + below(3), '\0'));
                break;
            }
        }
        return text;
    }

    std::string noise() {
        std::string out;
        for (auto n = below(64); n > 0; --n)
            out += static_cast<char>(rng_());
        return out;
    }

  private:
    std::mt19937_64 rng_;
};

template <class Record, class Parse, class Serialize>
void check_reader(Generator& g, Record (Generator::*make)(), Parse parse, Serialize serialize) {
    int damaged_but_readable = 0, refused = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Record record = (g.*make)();
        auto written = serialize(record);
        ASSERT_TRUE(written);
        auto read = parse(*written);
        ASSERT_TRUE(read) << read.error() << "\n" << *written;
        ASSERT_EQ(*read, record) << *written;

        std::string respelled = g.respell(OrderedJson::parse(*written));
        auto reread = parse(respelled);
        ASSERT_TRUE(reread) << reread.error() << "\n" << respelled;
        ASSERT_EQ(*reread, record) << respelled;
        ASSERT_EQ(serialize(*reread).value(), *written) << "written back in the exact form";

        for (const std::string& input : {g.mutate(*written), g.mutate(respelled), g.noise()}) {
            auto damaged = parse(input);
            if (!damaged) {
                ASSERT_FALSE(damaged.error().empty());
                ++refused;
                continue;
            }
            ++damaged_but_readable;
            // What still parses is a record like any other: one exact written form.
            auto canonical = serialize(*damaged);
            if (!canonical)
                continue; // text that is not UTF-8 cannot be written
            auto again = parse(*canonical);
            ASSERT_TRUE(again) << again.error();
            ASSERT_EQ(*again, *damaged);
            ASSERT_EQ(serialize(*again).value(), *canonical);
        }
    }
    // Both branches must really have run for the run to mean anything.
    EXPECT_GT(damaged_but_readable, 0);
    EXPECT_GT(refused, 0);
    std::cerr << "[fuzz] " << damaged_but_readable << " damaged files still readable, " << refused
              << " refused\n";
}

} // namespace

TEST(RecordFuzz, SettingsReader) {
    SCOPED_TRACE("seed " + std::to_string(seed()));
    Generator g(seed());
    check_reader(g, &Generator::settings, settings::parse, settings::serialize);
}

TEST(RecordFuzz, PendingMetadataReader) {
    SCOPED_TRACE("seed " + std::to_string(seed()));
    Generator g(seed() + 1);
    check_reader(g, &Generator::meta, pending::parse_meta, pending::serialize_meta);
}
