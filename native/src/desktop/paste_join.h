#pragma once
// The space between two dictations: a text pasted right after text that does not end in
// whitespace begins with one space, or the two run together ("first.Second"). The space goes
// only to the application; the text the page delivered stays as it was.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace dorima {

// What the routes know of the place the text goes to, gathered just before the paste.
struct JoinFacts {
    // The character just before the caret of the focused text field (the accessibility bus):
    // empty at the start of the field; nothing where it cannot be read.
    std::optional<std::string> before_caret;
    // The window (X11) or container (sway) with the keyboard focus; nothing where the route
    // cannot tell.
    std::optional<std::string> target;
    // How many inputs of the user's own (keys that type or move the caret, clicks, another
    // window made active) the route has seen so far; nothing where it cannot see them.
    std::optional<unsigned long> user_inputs;
    std::chrono::steady_clock::time_point now;
};

// The previous paste, for the routes that cannot read the text field.
struct LastPaste {
    std::string target;
    std::string last_char; // the last character of the text that went in (UTF-8)
    std::optional<unsigned long> user_inputs; // counted right after its paste keys
    std::chrono::steady_clock::time_point at;
};

// A later paste into the same window counts as following on only within this time.
inline constexpr std::chrono::minutes join_window{10};

enum class JoinBasis { None, Caret, SameWindow };

struct JoinDecision {
    JoinBasis basis = JoinBasis::None; // None: no space
    std::string_view why;              // for the log: why there is no space, or how it was told
    bool operator==(const JoinDecision&) const = default;
};

// Whether `text` (as it goes onto the clipboard) gets one space in front. The character before
// the caret decides where it is known; otherwise only a paste into the same window as `last`,
// within join_window, with no input of the user's in between, follows on from it.
// Never a space when the text begins with whitespace or with punctuation that attaches to what
// precedes it (, . ; : ! ? ) ] } … » ”), nor after whitespace, at the start of a field or line,
// or after an opening bracket or quote (( [ { « „).
JoinDecision join_prefix(std::string_view text, const JoinFacts& facts, const std::optional<LastPaste>& last);

// Why `text` takes no space whatever precedes it (it begins with whitespace or punctuation that
// attaches to the left, or is empty); empty when what precedes it decides.
std::string_view text_refuses_join(std::string_view text);

// The record of a paste whose keys went out, or nothing where the window was not known.
std::optional<LastPaste> remember_paste(std::string_view text, const JoinFacts& facts,
                                        std::optional<unsigned long> user_inputs_after);

// The log line's text: "space added (atspi)", "space added (same window)", "none: <why>".
std::string join_log(const JoinDecision& decision);

} // namespace dorima
