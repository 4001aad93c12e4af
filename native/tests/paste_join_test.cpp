// The space between two dictations: one table over what the routes can know.
#include <gtest/gtest.h>

#include "desktop/paste_join.h"

using namespace dorima;
using namespace std::chrono_literals;

namespace {

// A fixed instant instead of the real clock, so ages such as 600s and 601s are exact and no row
// depends on how fast the test runs.
const auto t0 = std::chrono::steady_clock::time_point{} + 1h;

// The window "w" had "first." pasted at t0, with 7 user inputs counted after it.
LastPaste earlier(std::string last_char = ".") { return LastPaste{"w", std::move(last_char), 7ul, t0}; }

// The defaults agree with earlier(): same window, same input count of 7, five seconds later. A row
// that overrides one argument therefore shows what that single fact does to the decision.
JoinFacts fallback(std::string target = "w", std::optional<unsigned long> inputs = 7ul, std::chrono::seconds after = 5s) {
    // The empty first field means the caret could not be read, which is what leaves the decision
    // to window, input count and age.
    return JoinFacts{std::nullopt, std::move(target), inputs, t0 + after};
}

// An empty string is a known caret with nothing before it, unlike nullopt. With no window given
// here, a join can rest only on the character.
JoinFacts caret(std::string before) { return JoinFacts{std::move(before), std::nullopt, std::nullopt, t0}; }

} // namespace

TEST(PasteJoin, DecisionTable) {
    // The limits are tested from both sides: 600s after the paste still joins and 601s does not; a
    // count of 7 against 7 joins and 8 against 7 does not. A missing count joins only if the
    // earlier paste had none either.
    const struct {
        const char* name;
        std::string text;
        JoinFacts facts;
        std::optional<LastPaste> last;
        JoinBasis basis;
    } cases[] = {
        // The character before the caret decides wherever it is known, whatever the window.
        {"after a full stop", "Запись", caret("."), std::nullopt, JoinBasis::Caret},
        {"after a Cyrillic letter", "дальше", caret("ф"), earlier(" "), JoinBasis::Caret},
        {"after an emoji", "next", caret("🎙"), std::nullopt, JoinBasis::Caret},
        {"start of the field", "first", caret(""), earlier(), JoinBasis::None},
        {"start of a line", "second", caret("\n"), earlier(), JoinBasis::None},
        {"after a space", "second", caret(" "), earlier(), JoinBasis::None},
        {"after a no-break space", "second", caret("\u00a0"), std::nullopt, JoinBasis::None},
        {"after a tab", "second", caret("\t"), std::nullopt, JoinBasis::None},
        {"after an opening bracket", "aside", caret("("), std::nullopt, JoinBasis::None},
        {"after an opening guillemet", "цитата", caret("«"), std::nullopt, JoinBasis::None},
        {"text begins with a space", " second", caret("."), std::nullopt, JoinBasis::None},
        {"text begins with a line break", "\nsecond", caret("."), std::nullopt, JoinBasis::None},
        {"text begins with a comma", ", and then", caret("d"), std::nullopt, JoinBasis::None},
        {"text begins with an ellipsis", "…и дальше", caret("о"), std::nullopt, JoinBasis::None},
        {"text begins with a closing guillemet", "» — сказал он", caret("т"), std::nullopt, JoinBasis::None},
        {"text begins with a question mark", "?", caret("t"), std::nullopt, JoinBasis::None},
        {"text begins with a dash", "— ответил", caret("."), std::nullopt, JoinBasis::Caret},
        {"empty text", "", caret("."), std::nullopt, JoinBasis::None},

        // Without the caret: the same window right after, nothing typed in between.
        {"same window", "Запись длится", fallback(), earlier(), JoinBasis::SameWindow},
        {"same window, no input count on this route", "second", fallback("w", std::nullopt),
         LastPaste{"w", ".", std::nullopt, t0}, JoinBasis::SameWindow},
        {"same window, text begins with punctuation", ". Second", fallback(), earlier(), JoinBasis::None},
        {"earlier text ended in a space", "second", fallback(), earlier(" "), JoinBasis::None},
        {"earlier text ended in a line break", "second", fallback(), earlier("\n"), JoinBasis::None},
        {"another window", "second", fallback("other"), earlier(), JoinBasis::None},
        {"the user pressed Enter since", "second", fallback("w", 8ul), earlier(), JoinBasis::None},
        {"input counting stopped working", "second", fallback("w", std::nullopt), earlier(), JoinBasis::None},
        {"ten minutes later", "second", fallback("w", 7ul, 601s), earlier(), JoinBasis::None},
        {"just within ten minutes", "second", fallback("w", 7ul, 600s), earlier(), JoinBasis::SameWindow},
        {"no earlier paste", "second", fallback(), std::nullopt, JoinBasis::None},
        {"window unknown", "second", JoinFacts{std::nullopt, std::nullopt, std::nullopt, t0}, earlier(),
         JoinBasis::None},
    };
    for (const auto& c : cases) {
        // Names the row in a failure; the checks below are EXPECT, so the remaining rows still
        // run.
        SCOPED_TRACE(c.name);
        const JoinDecision decision = join_prefix(c.text, c.facts, c.last);
        EXPECT_EQ(decision.basis, c.basis) << join_log(decision);
        // A reason is required for every outcome, including the rows that add no space.
        EXPECT_FALSE(decision.why.empty());
    }
}

TEST(PasteJoin, APasteIsRememberedWithItsLastCharacterOnlyWhereTheWindowIsKnown) {
    // The count stored is the third argument, 9, and not the 7 that fallback() carries in its
    // facts.
    const auto known = remember_paste("Итак, фрагменте.", fallback(), 9ul);
    // Must stop the test here, because the next lines dereference the result.
    ASSERT_TRUE(known.has_value());
    EXPECT_EQ(known->last_char, ".");
    EXPECT_EQ(known->user_inputs, 9ul);
    // Feeds the remembered paste back in: window "w" and count 9 match, five seconds on from the
    // first facts, so the two functions agree on what is stored.
    EXPECT_EQ(join_prefix("Запись", fallback("w", 9ul, 10s), known).basis, JoinBasis::SameWindow);
    // "ф" takes two bytes in UTF-8, so keeping only the final byte would fail here.
    EXPECT_EQ(remember_paste("слово ф", fallback(), 1ul)->last_char, "ф");

    // Without a window there is nothing a later paste could be matched against, even though the
    // input count is known.
    EXPECT_FALSE(remember_paste("text", JoinFacts{std::nullopt, std::nullopt, 1ul, t0}, 1ul).has_value());
    // Empty text has no last character to judge the next join by.
    EXPECT_FALSE(remember_paste("", fallback(), 1ul).has_value());
}
