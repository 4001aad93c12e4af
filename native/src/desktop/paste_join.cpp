/*
 * Decides whether a pasted text needs a space before it, so that two dictations in a row do not
 * run together. join_prefix looks at the new text first, then at the text before the caret if that
 * is known, and otherwise at what remember_paste kept of the previous paste. Each refusal carries
 * its reason, which join_log writes out.
 */
#include "desktop/paste_join.h"

#include <algorithm>
#include <array>

namespace dorima {
namespace {

// One UTF-8 character's code point; a broken sequence reads as U+FFFD.
char32_t decode(std::string_view c) {
    if (c.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(c[0]);
    const int length = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
    // A stray continuation byte has length 0 and a cut-off sequence is too short. The U+FFFD they
    // give is neither whitespace nor in the punctuation sets, so broken text does not prevent a
    // space.
    if (length == 0 || static_cast<int>(c.size()) < length) return 0xfffd;
    if (length == 1) return b0;
    // The mask keeps the lead byte's payload bits, and each further byte adds six. For "…" (E2 80
    // A6) the length is 3: E2 & 0F = 2, then 0x80, then 0x2026.
    char32_t point = b0 & (0x7f >> length);
    for (int i = 1; i < length; ++i) point = (point << 6) | (static_cast<unsigned char>(c[i]) & 0x3f);
    return point;
}

std::string_view first_char(std::string_view text) {
    if (text.empty()) return {};
    std::size_t end = 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) ++end;
    return text.substr(0, end);
}

// Steps back over continuation bytes (10xxxxxx) to the lead byte, so a multi-byte character is not
// split.
std::string_view last_char(std::string_view text) {
    if (text.empty()) return {};
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    return text.substr(start);
}

bool is_space(char32_t c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

template <std::size_t N>
bool one_of(char32_t c, const std::array<char32_t, N>& set) {
    return std::find(set.begin(), set.end(), c) != set.end();
}

// Punctuation that sits against the word before it. Straight quotes, ’ and “ are left out: they
// open as often as they close.
constexpr std::array<char32_t, 13> attaches_left{U',', U'.', U';', U':', U'!', U'?', U')', U']', U'}',
                                                 U'…', U'»', U'”', U'%'};
// Punctuation that sits against the word after it.
constexpr std::array<char32_t, 5> attaches_right{U'(', U'[', U'{', U'«', U'„'};

// Why the text before the caret (or the end of the earlier text) takes no space after it.
std::string_view no_space_after(std::string_view c) {
    if (c.empty()) return "start of the field";
    const char32_t point = decode(c);
    if (is_space(point)) return "after whitespace";
    if (one_of(point, attaches_right)) return "after an opening bracket or quote";
    return {};
}

} // namespace

std::string_view text_refuses_join(std::string_view text) {
    const std::string_view first = first_char(text);
    if (first.empty()) return "nothing to paste";
    if (is_space(decode(first))) return "the text begins with whitespace";
    if (one_of(decode(first), attaches_left)) return "the text begins with punctuation";
    return {};
}

JoinDecision join_prefix(std::string_view text, const JoinFacts& facts, const std::optional<LastPaste>& last) {
    if (auto why = text_refuses_join(text); !why.empty()) return {JoinBasis::None, why};

    // A known caret context settles the matter either way; the remembered paste is not consulted,
    // even when the field is empty.
    if (facts.before_caret) {
        if (auto why = no_space_after(last_char(*facts.before_caret)); !why.empty()) return {JoinBasis::None, why};
        return {JoinBasis::Caret, "atspi"};
    }

    if (!facts.target) return {JoinBasis::None, "the window is unknown"};
    if (!last) return {JoinBasis::None, "no earlier paste"};
    if (*facts.target != last->target) return {JoinBasis::None, "another window"};
    // The second test catches a clock that went backwards. A paste exactly join_window old still
    // counts.
    if (facts.now - last->at > join_window || facts.now < last->at) return {JoinBasis::None, "the earlier paste is too old"};
    // Any difference in the count means the caret may have moved or the text changed since the
    // paste.
    if (facts.user_inputs != last->user_inputs) return {JoinBasis::None, "the user typed or clicked since"};
    // Here an empty string means the remembered text was empty, not that the caret is at the start
    // of a field, so the reason is reworded.
    if (auto why = no_space_after(last->last_char); !why.empty())
        return {JoinBasis::None, why == "start of the field" ? "the earlier text was empty" : why};
    return {JoinBasis::SameWindow, "same window"};
}

std::optional<LastPaste> remember_paste(std::string_view text, const JoinFacts& facts,
                                        std::optional<unsigned long> user_inputs_after) {
    if (!facts.target || text.empty()) return std::nullopt;
    // Stores the count taken after the paste, not the one in `facts`: with 7 before and 9 after,
    // the next join needs 9. The age runs from facts.now.
    return LastPaste{*facts.target, std::string(last_char(text)), user_inputs_after, facts.now};
}

std::string join_log(const JoinDecision& decision) {
    switch (decision.basis) {
    case JoinBasis::Caret: return "space added (atspi)";
    case JoinBasis::SameWindow: return "space added (same window)";
    case JoinBasis::None: break;
    }
    return "none: " + std::string(decision.why);
}

} // namespace dorima
