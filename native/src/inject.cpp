/*
 * Puts text on the clipboard and, for a paste, sends the paste chord once the text can be read
 * back. Both commands go through set_clipboard_text, so their clipboard errors read alike; the
 * chord is sent only after the clipboard step is over.
 */
#include "inject.h"

#include "commands.h"

#include <iostream>

namespace dorima {

std::expected<void, std::string> set_clipboard_text(Clipboard* clipboard, std::string_view text) {
    if (!clipboard) return std::unexpected(std::string("clipboard init: no clipboard in this build"));
    if (auto opened = clipboard->open(); !opened) return std::unexpected("clipboard init: " + opened.error());
    if (auto set = clipboard->set_text(text); !set) return std::unexpected("clipboard set: " + set.error());
    return {};
}

std::expected<void, std::string> paste_text(Clipboard* clipboard, SyntheticKeys* keys, std::string_view text) {
    if (auto set = set_clipboard_text(clipboard, text); !set) return set;
    // Time comes from the clipboard object, so the loop's deadline and its pauses follow one
    // clock.
    const auto deadline = clipboard->now() + read_back_deadline;
    for (;;) {
        // Checked before each read, so a clipboard that keeps answering with other text cannot
        // hold the loop. Past the deadline the text is set once more and the paste goes on without
        // confirmation.
        if (clipboard->now() >= deadline) {
            (void)clipboard->set_text(text);
            clipboard->pause(after_deadline_pause);
            break;
        }
        auto read = clipboard->read_text(deadline);
        // A failed read and a different text are treated alike: pause, then try again.
        if (read && *read == text) break;
        clipboard->pause(read_back_pause);
    }
    // Without synthetic input (no trust) the paste still succeeds: the text waits on the
    // clipboard for the user, as it does where the system drops untrusted key events.
    if (!keys || !keys->available()) {
        std::cerr << "[inject] synthetic input unavailable; the text stays on the clipboard\n";
        return {};
    }
    if (auto source = keys->open_event_source(); !source) return source;
    if (!keys->paste_down()) return std::unexpected(std::string("keyboard down event failed"));
    if (!keys->paste_up()) return std::unexpected(std::string("keyboard up event failed"));
    return {};
}

shell::CommandResult paste_command(CommandContext& ctx, const Json& args) {
    auto done = paste_text(ctx.core.platform.clipboard.get(), ctx.core.platform.keys.get(),
                           args.at("text").get<std::string>());
    if (!done) return std::unexpected(done.error());
    return Json(nullptr);
}

shell::CommandResult clipboard_set_command(CommandContext& ctx, const Json& args) {
    auto done = set_clipboard_text(ctx.core.platform.clipboard.get(), args.at("text").get<std::string>());
    if (!done) return std::unexpected(done.error());
    return Json(nullptr);
}

} // namespace dorima
