#include "desktop/inject.h"

#include <iostream>

namespace dorima {

namespace {

bool is_final_byte(unsigned char c) { return c >= 0x40 && c <= 0x7e; }

// Skips a control sequence's parameters and intermediates and its final byte.
std::size_t skip_csi(std::string_view text, std::size_t i) {
    while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x20 &&
           !is_final_byte(static_cast<unsigned char>(text[i])))
        ++i;
    return i < text.size() && is_final_byte(static_cast<unsigned char>(text[i])) ? i + 1 : i;
}

// Skips a string sequence's body up to its terminator (BEL, ESC \ or the 8-bit ST).
std::size_t skip_string(std::string_view text, std::size_t i) {
    for (; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == 0x07) return i + 1;
        if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '\\') return i + 2;
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x9c) return i + 2;
    }
    return i;
}

// After ESC: a control sequence, a string sequence, or a two-character escape.
std::size_t skip_escape(std::string_view text, std::size_t i) {
    if (i >= text.size()) return i;
    switch (text[i]) {
    case '[': return skip_csi(text, i + 1);
    case ']': case 'P': case 'X': case '^': case '_': return skip_string(text, i + 1);
    default: break;
    }
    while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x20 && static_cast<unsigned char>(text[i]) <= 0x2f)
        ++i;
    return i < text.size() && static_cast<unsigned char>(text[i]) >= 0x30 && static_cast<unsigned char>(text[i]) <= 0x7e
               ? i + 1
               : i;
}

} // namespace

std::string clipboard_safe_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\t') {
            out += static_cast<char>(c);
            ++i;
        } else if (c == '\r') {
            // A line break either way; a bare carriage return would overwrite a terminal's line.
            out += '\n';
            i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        } else if (c == 0x1b) {
            i = skip_escape(text, i + 1);
        } else if (c < 0x20 || c == 0x7f) {
            ++i;
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // The 8-bit controls U+0080..U+009F, CSI and the string introducers among them.
            auto control = static_cast<unsigned char>(text[i + 1]);
            i += 2;
            if (control == 0x9b) i = skip_csi(text, i);
            else if (control == 0x90 || control == 0x98 || control == 0x9d || control == 0x9e || control == 0x9f)
                i = skip_string(text, i);
        } else {
            out += static_cast<char>(c);
            ++i;
        }
    }
    return out;
}

namespace {

// Counts the texts we put on the clipboard (main thread only): a paste gives the earlier contents
// back only if no later paste or delivery has set the clipboard since its own text.
unsigned long texts_set = 0;
// Whether what we hold since the last text is the user's earlier contents, given back by a paste.
bool holds_given_back = false;

std::expected<void, std::string> set_clean_text(Clipboard* clipboard, std::string_view clean) {
    if (!clipboard) return std::unexpected(std::string("clipboard init: no clipboard in this build"));
    if (auto opened = clipboard->open(); !opened) return std::unexpected("clipboard init: " + opened.error());
    ++texts_set;
    holds_given_back = false;
    if (auto set = clipboard->set_text(clean); !set) return std::unexpected("clipboard set: " + set.error());
    return {};
}

std::string cleaned(std::string_view text) {
    std::string clean = clipboard_safe_text(text);
    if (clean.size() != text.size())
        std::cerr << "[inject] control characters left out of the text (" << text.size() - clean.size()
                  << " bytes)\n";
    return clean;
}

} // namespace

bool clipboard_replaceable(Clipboard* clipboard) {
    if (!clipboard || !clipboard->open()) return false;
    if (clipboard->holds_ours()) return !holds_given_back;
    return clipboard->holds_nothing();
}

std::expected<void, std::string> set_clipboard_text(Clipboard* clipboard, std::string_view text) {
    return set_clean_text(clipboard, cleaned(text));
}

std::expected<bool, std::string> paste_text(Clipboard* clipboard, SyntheticKeys* keys, std::string_view raw,
                                            PasteChord chord) {
    const std::string text = cleaned(raw);
    if (auto set = set_clean_text(clipboard, text); !set) return std::unexpected(set.error());
    if (chord == PasteChord::ShiftInsert) clipboard->set_primary_text(text);
    const auto deadline = clipboard->now() + read_back_deadline;
    for (;;) {
        if (clipboard->now() >= deadline) {
            (void)clipboard->set_text(text);
            clipboard->pause(after_deadline_pause);
            break;
        }
        auto read = clipboard->read_text(deadline);
        if (read && *read == text) break;
        clipboard->pause(read_back_pause);
    }
    // Without synthetic input (no trust) the paste still succeeds: the text waits on the
    // clipboard for the user, as it does where the system drops untrusted key events.
    if (!keys || !keys->available()) {
        std::cerr << "[inject] synthetic input unavailable; the text stays on the clipboard\n";
        return false;
    }
    if (auto source = keys->open_event_source(); !source) return std::unexpected(source.error());
    if (!keys->paste_down(chord)) return std::unexpected(std::string("keyboard down event failed"));
    if (!keys->paste_up(chord)) return std::unexpected(std::string("keyboard up event failed"));
    return true;
}

std::expected<PasteOutcome, std::string> paste_confirmed(Clipboard* clipboard, SyntheticKeys* keys, std::string_view text,
                                                         PasteChord chord, bool restore,
                                                         std::function<void(TargetRead)> confirmed) {
    ClipboardContents before;
    if (restore && clipboard) before = clipboard->snapshot(clipboard->now() + snapshot_limit);
    auto sent = paste_text(clipboard, keys, text, chord);
    if (!sent) return std::unexpected(sent.error());
    if (!*sent) return PasteOutcome{false, false};
    const unsigned long ours = texts_set;
    const bool watching = clipboard->watch_target_read(
        target_read_limit, target_read_quiet,
        [clipboard, ours, before = std::move(before), confirmed = std::move(confirmed)](TargetRead read) {
            if (read) {
                std::cerr << "[inject] pasted (confirmed in " << read->count() << " ms)\n";
                if (!before.empty() && texts_set == ours && clipboard->holds_ours()) {
                    if (auto back = clipboard->set_contents(before); back) {
                        holds_given_back = true;
                        std::cerr << "[inject] clipboard given back (" << before.size() << " kinds)\n";
                    } else {
                        std::cerr << "[inject] clipboard not given back: " << back.error() << "\n";
                    }
                }
            } else {
                std::cerr << "[inject] paste not confirmed\n";
            }
            if (confirmed) confirmed(read);
        });
    if (!watching) std::cerr << "[inject] paste not confirmed (this clipboard cannot see who reads it)\n";
    return PasteOutcome{true, watching};
}

} // namespace dorima
