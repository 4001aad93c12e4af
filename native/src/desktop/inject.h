#pragma once
// Putting dictated text into the focused application: the text goes onto the clipboard and
// the paste key combination is synthesised, as a user would do it by hand.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace dorima {

// The system clipboard, plain text. Main thread only. Calls block at most for the time they
// are given (read_text) or ask for (pause); while they wait, the clipboard keeps answering
// other applications, and nothing else of the main loop runs.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The cause of a failure follows "clipboard init: ".
    virtual std::expected<void, std::string> open() = 0;
    // Replaces the contents; the cause of a failure follows "clipboard set: ".
    virtual std::expected<void, std::string> set_text(std::string_view text) = 0;
    // The current contents, waiting for the owner's answer until `until` at the latest.
    virtual std::expected<std::string, std::string> read_text(std::chrono::steady_clock::time_point until) = 0;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void pause(std::chrono::milliseconds duration) = 0;
};

// Synthetic key presses into whatever window has the keyboard focus. Main thread only; no
// call waits for the receiving application.
class SyntheticKeys {
public:
    virtual ~SyntheticKeys() = default;
    // Whether synthetic input can reach other applications at all (the accessibility trust).
    virtual bool available() = 0;
    // The error text when no event source exists.
    virtual std::expected<void, std::string> open_event_source() = 0;
    // The paste combination's key-down (modifier included) and key-up; false when not posted.
    virtual bool paste_down() = 0;
    virtual bool paste_up() = 0;
};

// Fixed timings of the clipboard read-back before the paste keys.
inline constexpr std::chrono::milliseconds read_back_deadline{500};
inline constexpr std::chrono::milliseconds read_back_pause{8};
inline constexpr std::chrono::milliseconds after_deadline_pause{40};

// The text as it may go onto the clipboard: line breaks (a carriage return becomes a line feed)
// and tabs stay; every other control character and every escape sequence is left out, so a text
// from the service cannot end a terminal's bracketed paste, ring its bell or send it Ctrl+C.
std::string clipboard_safe_text(std::string_view text);

// Puts clipboard_safe_text(text) on the clipboard. Errors: "clipboard init: …", "clipboard set: …".
std::expected<void, std::string> set_clipboard_text(Clipboard* clipboard, std::string_view text);

// Sets the clipboard to clipboard_safe_text(text), waits until it reads back the same text (500 ms at most; then sets it
// once more and waits 40 ms), then posts the paste keys; without synthetic input it stops
// there and succeeds, the text left on the clipboard. Errors: those of
// set_clipboard_text, the event source's, "keyboard down event failed", "keyboard up event
// failed". Answers whether the paste keys were sent: whether the text was pasted, not merely left
// on the clipboard.
std::expected<bool, std::string> paste_text(Clipboard* clipboard, SyntheticKeys* keys, std::string_view text);

} // namespace dorima
