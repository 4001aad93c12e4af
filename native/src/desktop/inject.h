#pragma once
// Putting dictated text into the focused application: the text goes onto the clipboard and
// the paste key combination is synthesised, as a user would do it by hand.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorima {

// The key combination that makes the focused application paste: Ctrl+V in most, Ctrl+Shift+V
// in terminals, Shift+Insert in the X terminals that paste the primary selection with it.
enum class PasteChord { CtrlV, CtrlShiftV, ShiftInsert };

// One kind of clipboard contents as its owner offered it: a MIME type (or an X11 target such as
// "UTF8_STRING") and its bytes.
struct ClipboardKind {
    std::string type;
    std::string bytes;
    bool operator==(const ClipboardKind&) const = default;
};
using ClipboardContents = std::vector<ClipboardKind>;

// The read of our text by the application we pasted into: the time from the watch's start, or
// nothing when no such read came in time (or the clipboard changed before it came).
using TargetRead = std::optional<std::chrono::milliseconds>;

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

    // What the clipboard holds now in the kinds worth giving back (text, rich text, images,
    // copied files), waiting for its owner until `until` at the latest; empty when it holds
    // nothing we can keep. Opens the clipboard if needed.
    virtual ClipboardContents snapshot(std::chrono::steady_clock::time_point until) {
        (void)until;
        return {};
    }
    // Takes the clipboard with `contents` (a snapshot), served by us from now on.
    virtual std::expected<void, std::string> set_contents(const ClipboardContents& contents) {
        (void)contents;
        return std::unexpected(std::string("this clipboard cannot hold other kinds than text"));
    }
    // Offers the text as the primary selection as well (Shift+Insert pastes that in X terminals).
    virtual void set_primary_text(std::string_view text) { (void)text; }
    // Called right after the paste keys were posted. From then on, the first read of the text
    // we set by the application that has the focus (where this clipboard can tell who reads;
    // by anyone but ourselves where it cannot) is the proof of the paste. `done` runs once, on
    // the main loop, with the time since this call, or with nothing when no such read came
    // within `limit`, or the clipboard was set again or taken by someone else first. `quiet`
    // is reported when the reader has made no further read for that long after its first
    // (a reader may read twice); the watch answers after it. Answers false when this clipboard
    // cannot see reads at all; `done` never runs then.
    virtual bool watch_target_read(std::chrono::milliseconds limit, std::chrono::milliseconds quiet,
                                   std::function<void(TargetRead)> done) {
        (void)limit, (void)quiet, (void)done;
        return false;
    }
    // Whether the clipboard still holds what we last set on it: nobody has taken it since.
    virtual bool holds_ours() { return false; }
    // Whether no application offers anything on the clipboard. Opens the clipboard if needed.
    virtual bool holds_nothing() { return false; }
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
    // The paste combination's key-down (modifiers included) and key-up; false when not posted.
    virtual bool paste_down(PasteChord chord = PasteChord::CtrlV) = 0;
    virtual bool paste_up(PasteChord chord = PasteChord::CtrlV) = 0;
};

// Fixed timings of the clipboard read-back before the paste keys.
inline constexpr std::chrono::milliseconds read_back_deadline{500};
inline constexpr std::chrono::milliseconds read_back_pause{8};
inline constexpr std::chrono::milliseconds after_deadline_pause{40};

// The text as it may go onto the clipboard: line breaks (a carriage return becomes a line feed)
// and tabs stay; every other control character and every escape sequence is left out, so a text
// from the service cannot end a terminal's bracketed paste, ring its bell or send it Ctrl+C.
std::string clipboard_safe_text(std::string_view text);

// Whether a delivery the user did not ask for at this moment may take the clipboard: it holds the
// last text we put there and nobody has taken it since, or it holds nothing. Not when it holds
// the user's own contents, also those a paste gave back.
bool clipboard_replaceable(Clipboard* clipboard);

// Puts clipboard_safe_text(text) on the clipboard. Errors: "clipboard init: …", "clipboard set: …".
std::expected<void, std::string> set_clipboard_text(Clipboard* clipboard, std::string_view text);

// Sets the clipboard to clipboard_safe_text(text), waits until it reads back the same text (500 ms at most; then sets it
// once more and waits 40 ms), then posts the paste keys; without synthetic input it stops
// there and succeeds, the text left on the clipboard. Errors: those of
// set_clipboard_text, the event source's, "keyboard down event failed", "keyboard up event
// failed". Answers whether the paste keys were sent: whether the text was pasted, not merely left
// on the clipboard.
// With Shift+Insert the text is the primary selection as well.
std::expected<bool, std::string> paste_text(Clipboard* clipboard, SyntheticKeys* keys, std::string_view text,
                                            PasteChord chord = PasteChord::CtrlV);

// How long the application we pasted into has to ask for the text before the paste counts as
// not confirmed, and how long it must then stay quiet before its read counts as done.
inline constexpr std::chrono::milliseconds target_read_limit{1000};
inline constexpr std::chrono::milliseconds target_read_quiet{100};
// How long the clipboard's owner has to hand over its contents before a paste takes it.
inline constexpr std::chrono::milliseconds snapshot_limit{250};

struct PasteOutcome {
    bool keys = false;     // the paste keys were posted
    bool watching = false; // a read by the target will be reported
};

// paste_text, and, once the keys are posted, a watch for the focused application's read of the
// text: `confirmed` runs once with it (never when `watching` is false). With `restore`, what the
// clipboard held before is put back after a confirmed read, unless the clipboard changed hands
// in between (the user copied something, another delivery set it).
std::expected<PasteOutcome, std::string> paste_confirmed(Clipboard* clipboard, SyntheticKeys* keys, std::string_view text,
                                                         PasteChord chord, bool restore,
                                                         std::function<void(TargetRead)> confirmed);

} // namespace dorima
