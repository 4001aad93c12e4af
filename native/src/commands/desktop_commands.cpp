/*
 * Serves the pages' calls that touch the desktop: pasting, the clipboard, accessibility trust, the
 * global hotkey and the overlay that shows it. Handlers that need settings load them from the data
 * directory on each call, so a saved change counts from the next call on. The hotkey code shares
 * registered_hotkey and hotkey_route in the core's state, both read and written here under
 * hotkey_lock. A changed hotkey or input option is saved first and only then sent to the overlay,
 * if that window exists. Failures go back to the page as error text.
 */
#include "commands/desktop_commands.h"

#include "desktop/hotkey.h"
#include "desktop/inject.h"
#include "desktop/paste_chord.h"
#include "desktop/paste_join.h"
#include "desktop/perms.h"
#include "records/settings.h"

#include <chrono>
#include <iostream>
#include <optional>
#include <utility>

namespace dorima {

// Collects the facts about the target, decides from them whether a space goes in front, then hands
// the text to paste_confirmed. The id in the answer is repeated in the "paste-result" event, so
// the page can match a confirmation to its paste.
shell::CommandResult paste_command(CommandContext& ctx, const Json& args) {
    const Platform& platform = ctx.core.platform;
    const settings::Settings options = settings::load(ctx.app.data_dir());
    // Each Platform hook may be empty; without focused_app the chord is chosen with no app known.
    const PasteChord chord =
        choose_paste_chord(options.paste_chord, platform.focused_app ? platform.focused_app() : std::nullopt);
    // Counts from 1 for the life of the process. A plain static is enough because pastes run on
    // the main thread only.
    static long next_id = 0;
    const long id = ++next_id;
    // The previous paste, for routes that cannot read the text field. Main thread only.
    static std::optional<LastPaste> last_paste;

    const std::string text = args.at("text").get<std::string>();
    // The join is judged on this form, and this form is remembered for the next paste;
    // paste_confirmed gets the text itself.
    const std::string clean = clipboard_safe_text(text);
    // Called twice: once before the paste for the facts, and once after it for what the next paste
    // compares against.
    auto user_inputs = [&platform] { return platform.user_inputs ? platform.user_inputs() : std::nullopt; };
    // Taken before any key goes out, since the paste itself changes the field. The text before the
    // caret starts as unknown and is read below only when it can matter.
    JoinFacts facts{std::nullopt, platform.focused_target ? platform.focused_target() : std::nullopt, user_inputs(),
                    std::chrono::steady_clock::now()};
    // A text left on the clipboard for the user goes wherever they paste it: as it came.
    const bool keys_now = platform.keys && platform.keys->available();
    // An empty string from text_refuses_join means no objection. If the text refuses a space by
    // itself, or no keys can be sent, reading the field could not change the outcome, so it is
    // skipped.
    if (keys_now && text_refuses_join(clean).empty() && platform.text_before_caret)
        facts.before_caret = platform.text_before_caret();
    const JoinDecision join = keys_now ? join_prefix(clean, facts, last_paste)
                                       : JoinDecision{JoinBasis::None, "no paste keys, the text stays on the clipboard"};
    std::cerr << "[inject] join: " << join_log(join) << "\n";
    // With any basis but None, "world" goes out as " world"; with None it goes out unchanged.
    const bool space = join.basis != JoinBasis::None;

    shell::App& app = ctx.app;
    // The callback may run after this function has returned, so it takes the id by value and, by
    // reference, only the app, which is not a local object. An empty read is reported as confirmed
    // false with ms null.
    auto outcome = paste_confirmed(platform.clipboard.get(), platform.keys.get(), space ? " " + text : text, chord,
                                   options.restore_clipboard, [&app, id](TargetRead read) {
                                       app.emit_to("main", "paste-result",
                                                   Json{{"id", id},
                                                        {"confirmed", read.has_value()},
                                                        {"ms", read ? Json(read->count()) : Json(nullptr)}});
                                   });
    // Counted after our own keys, so only the user's count against the next paste.
    last_paste = outcome && outcome->keys ? remember_paste(clean, facts, user_inputs()) : std::nullopt;
    // last_paste is already updated here: a failed paste, or one without keys, has cleared it, so
    // the next text is not joined to one that was never typed in.
    if (!outcome) return std::unexpected(outcome.error());
    return Json{{"keys", outcome->keys},
                {"watching", outcome->watching},
                {"id", id},
                {"chord", chord_name(chord)},
                {"space", space}};
}

shell::CommandResult get_input_options_command(CommandContext& ctx, const Json&) {
    const settings::Settings stored = settings::load(ctx.app.data_dir());
    return Json{{"hotkey_mode", stored.hotkey_mode},
                {"paste_chord", stored.paste_chord},
                {"restore_clipboard", stored.restore_clipboard}};
}

// Every option is checked against a copy in memory, and the copy is saved once at the end. One bad
// value therefore leaves the file as it was, even when the options before it were good.
shell::CommandResult set_input_options_command(CommandContext& ctx, const Json& args) {
    const Json& options = args.at("options");
    if (!options.is_object()) return std::unexpected(std::string("options: an object is expected"));
    settings::Settings stored = settings::load(ctx.app.data_dir());
    // A text option is taken only as one of its known values.
    auto take = [&options](const char* key, const char* what, bool (*known)(std::string_view),
                           std::string& into) -> std::expected<void, std::string> {
        // A missing option is no error: the stored value stays.
        if (!options.contains(key)) return {};
        const Json& value = options[key];
        // The type is tested first because get<std::string> throws on anything but a string. A
        // value of another type is quoted as its JSON: 5 gives "unknown paste chord '5'".
        if (!value.is_string() || !known(value.get<std::string>()))
            return std::unexpected(std::string("unknown ") + what + " '" +
                                   (value.is_string() ? value.get<std::string>() : value.dump()) + "'");
        into = value.get<std::string>();
        return {};
    };
    if (auto mode = take("hotkey_mode", "hotkey mode", settings::is_hotkey_mode, stored.hotkey_mode); !mode)
        return std::unexpected(mode.error());
    if (auto chord = take("paste_chord", "paste chord", settings::is_paste_chord, stored.paste_chord); !chord)
        return std::unexpected(chord.error());
    if (options.contains("restore_clipboard")) {
        if (!options["restore_clipboard"].is_boolean())
            return std::unexpected(std::string("restore_clipboard: true or false is expected"));
        stored.restore_clipboard = options["restore_clipboard"].get<bool>();
    }
    if (auto saved = settings::save(ctx.app.data_dir(), stored); !saved) return std::unexpected(saved.error());
    std::cerr << "[settings] input options: " << stored.hotkey_mode << ", " << stored.paste_chord << ", restore "
              << (stored.restore_clipboard ? "on" : "off") << "\n";
    // The overlay's payload carries the hotkey mode, which may just have changed.
    if (ctx.app.has_window(overlay_label)) send_overlay_hotkey(ctx);
    // Reads the file again, so the answer holds what was really stored, including the options this
    // call did not name.
    return get_input_options_command(ctx, args);
}

shell::CommandResult clipboard_set_command(CommandContext& ctx, const Json& args) {
    auto done = set_clipboard_text(ctx.core.platform.clipboard.get(), args.at("text").get<std::string>());
    if (!done) return std::unexpected(done.error());
    return Json(nullptr);
}

shell::CommandResult clipboard_is_ours_command(CommandContext& ctx, const Json&) {
    return Json(clipboard_replaceable(ctx.core.platform.clipboard.get()));
}

// The flag is the only difference between the two accessibility commands: false here, true for the
// request.
shell::CommandResult check_accessibility_command(CommandContext& ctx, const Json&) {
    return Json(ax_trusted(ctx.core.platform, false));
}

shell::CommandResult request_accessibility_command(CommandContext& ctx, const Json&) {
    return Json(ax_trusted(ctx.core.platform, true));
}

namespace {

// A cap as short as the key is known by.
std::string cap_name(const std::string& key) {
    if (key == "Escape") return "Esc";
    return key;
}

// The modifiers are bits, tested in a fixed order with the key last, so the caps come out alike
// however the shortcut was written: Shift and Control with Space give "Ctrl", "Shift", "Space".
Json caps_of(const shell::Shortcut& shortcut) {
    Json keys = Json::array();
    if (shortcut.modifiers & shell::ModControl) keys.push_back("Ctrl");
    if (shortcut.modifiers & shell::ModAlt) keys.push_back("Alt");
    if (shortcut.modifiers & shell::ModShift) keys.push_back("Shift");
    if (shortcut.modifiers & shell::ModSuper) keys.push_back("Super");
    keys.push_back(cap_name(shortcut.key));
    return keys;
}

// The page shows a cap of at most this many characters.
constexpr std::size_t longest_cap = 16;

} // namespace

// Works from its arguments alone; the caller must pass a combo and a route that belong together,
// as send_overlay_hotkey does.
Json overlay_hotkey_payload(std::string_view combo, std::string_view mode, const HotkeyRoute& route) {
    Json keys = Json::array();
    if (route.kind == "portal") {
        // Text that does not parse is shown whole if it has 1 to 16 bytes; at 17 or more the list
        // stays empty.
        if (auto parsed = shell::parse_shortcut(route.trigger)) keys = caps_of(*parsed);
        else if (!route.trigger.empty() && route.trigger.size() <= longest_cap) keys.push_back(route.trigger);
    } else if (route.kind != "binding") {
        if (auto parsed = shell::parse_shortcut(combo)) keys = caps_of(*parsed);
    }
    // Any mode other than "hold" is sent as "toggle", so the page gets one of two values.
    return Json{{"keys", std::move(keys)},
                {"mode", mode == "hold" ? "hold" : "toggle"},
                {"cancel", route.kind == "x11" ? Json(cap_name(cancel_key.key)) : Json(nullptr)}};
}

void send_overlay_hotkey(CommandContext& ctx) {
    const settings::Settings stored = settings::load(ctx.app.data_dir());
    std::string combo = stored.hotkey;
    HotkeyRoute route;
    {
        // The route and the grabbed key are copied under one lock so that they match. The block
        // ends before the emit, which then runs without holding up other users of the lock.
        std::lock_guard lock(ctx.core.state.hotkey_lock);
        route = ctx.core.state.hotkey_route;
        // The key actually grabbed: a stored text that does not parse left F5 in its place.
        if (route.kind == "x11" && ctx.core.state.registered_hotkey)
            combo = shell::to_string(*ctx.core.state.registered_hotkey);
    }
    ctx.app.emit_to(overlay_label, "overlay-hotkey", overlay_hotkey_payload(combo, stored.hotkey_mode, route));
}

// The overlay is placed, then made floating, and only then told the hotkey; if floating fails, the
// event is not sent.
shell::CommandResult configure_overlay_command(CommandContext& ctx, const Json&) {
    if (!ctx.app.has_window(overlay_label)) return std::unexpected(std::string("overlay window not found"));
    place_overlay_on_focused_output(ctx.app, ctx.core.platform);
    auto report = make_overlay_floating(ctx.app, shell::PanelContent::Shown);
    if (!report) return std::unexpected(report.error());
    send_overlay_hotkey(ctx);
    return Json(nullptr);
}

namespace {

// Loads all settings and changes one field, so the others survive the save. Both branches of
// set_hotkey_command end here, after the key has been bound or registered.
shell::CommandResult save_hotkey(CommandContext& ctx, const std::string& combo) {
    settings::Settings stored = settings::load(ctx.app.data_dir());
    stored.hotkey = combo;
    if (auto saved = settings::save(ctx.app.data_dir(), stored); !saved) return std::unexpected(saved.error());
    std::cerr << "[settings] hotkey set to " << combo << "\n";
    if (ctx.app.has_window(overlay_label)) send_overlay_hotkey(ctx);
    return Json(nullptr);
}

} // namespace

shell::CommandResult get_hotkey_command(CommandContext& ctx, const Json&) {
    return Json(settings::load(ctx.app.data_dir()).hotkey);
}

shell::CommandResult set_hotkey_command(CommandContext& ctx, const Json& args) {
    const std::string combo = args.at("combo").get<std::string>();
    auto parsed = shell::parse_shortcut(combo);
    if (!parsed) return std::unexpected("invalid shortcut '" + combo + "': " + parsed.error());
    // A shortcut can parse and still be refused. Both checks come before anything is released, so
    // a bad combination leaves the current hotkey working.
    if (auto refusal = hotkey_refusal(*parsed)) return std::unexpected("invalid shortcut '" + combo + "': " + *refusal);
    if (ctx.core.platform.wayland) {
        // The desktop decides the final trigger; its answer comes as a "hotkey-route" broadcast.
        bind_desktop_hotkey(ctx.app, ctx.core, *parsed);
        return save_hotkey(ctx, combo);
    }

    AppState& state = ctx.core.state;
    std::optional<Hotkey> previous;
    {
        std::lock_guard lock(state.hotkey_lock);
        // The old key leaves the state and is released before the new one is tried, so setting the
        // same combination again does not meet our own grab. Until a registration succeeds, the
        // state says that no key is held.
        previous = std::exchange(state.registered_hotkey, std::nullopt);
        if (previous) (void)ctx.app.unregister_shortcut(*previous);
    }
    if (auto registered = ctx.app.register_shortcut(*parsed); !registered) {
        // The previous combination stays the active one.
        if (previous && ctx.app.register_shortcut(*previous)) {
            // Put back only if the old key could be grabbed again; otherwise the state stays
            // empty. The caller gets the error of the new key either way, and the stored setting
            // is not touched.
            std::lock_guard lock(state.hotkey_lock);
            state.registered_hotkey = previous;
        }
        return std::unexpected("register '" + combo + "': " + registered.error());
    }
    {
        std::lock_guard lock(state.hotkey_lock);
        state.registered_hotkey = *parsed;
    }
    return save_hotkey(ctx, combo);
}

// The lock is held until the JSON is built, since the route is read in place and not copied.
shell::CommandResult get_hotkey_route_command(CommandContext& ctx, const Json&) {
    std::lock_guard lock(ctx.core.state.hotkey_lock);
    return hotkey_route_json(ctx.core.state.hotkey_route);
}

shell::CommandResult get_paste_permission_command(CommandContext& ctx, const Json&) {
    return Json(ctx.core.state.paste_permission);
}

} // namespace dorima
