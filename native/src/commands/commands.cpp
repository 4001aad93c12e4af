/*
 * Maps command names to handlers and checks the JSON arguments before a handler sees them.
 * route_command() looks the name up in the rows it is given, passes arguments of the exact shape
 * straight through, and sends others to check_args(), which builds a new object from the declared
 * keys. There convert() accepts a few looser JSON forms, and expectation() words the refusal.
 * fits() defines the exact form and serves both paths, so a handler gets the same types whichever
 * way its arguments came.
 */
#include "commands/commands.h"

#include "commands/desktop_commands.h"
#include "commands/persistence_commands.h"
#include "commands/recording_commands.h"

#include <algorithm>
#include <limits>

namespace dorima {

namespace {

// The name is both the key looked up in the arguments and the word shown in error messages.
// Commands that share a spec therefore agree on the key and its type.
constexpr ArgSpec streaming{"streaming", ArgType::Bool};
constexpr ArgSpec seconds{"seconds", ArgType::U32};
constexpr ArgSpec text{"text", ArgType::Text};
constexpr ArgSpec combo{"combo", ArgType::Text};
constexpr ArgSpec style{"style", ArgType::Text};
constexpr ArgSpec token{"token", ArgType::Text};
constexpr ArgSpec email{"email", ArgType::Text};
constexpr ArgSpec wav{"wav", ArgType::Bytes};
constexpr ArgSpec id{"id", ArgType::Text};
constexpr ArgSpec error{"error", ArgType::Text};
constexpr ArgSpec delivery{"delivery", ArgType::Text};
constexpr ArgSpec options{"options", ArgType::Object};

// Each row holds the name, the required arguments and the handler. check_args() walks the
// arguments in the order given here, so that order decides which problem is reported first.
const std::vector<CommandSpec> table = {
    {"start_recording", {streaming}, start_recording},
    {"stop_recording", {}, stop_recording},
    {"snapshot_recording", {}, snapshot_recording},
    {"snapshot_recent", {seconds}, snapshot_recent},
    {"pull_pcm16_chunk", {}, pull_pcm16_chunk},
    {"is_recording", {}, is_recording},
    {"paste", {text}, paste_command},
    {"clipboard_set", {text}, clipboard_set_command},
    {"clipboard_is_ours", {}, clipboard_is_ours_command},
    {"check_accessibility", {}, check_accessibility_command},
    {"request_accessibility", {}, request_accessibility_command},
    {"configure_overlay", {}, configure_overlay_command},
    {"get_hotkey", {}, get_hotkey_command},
    {"get_hotkey_route", {}, get_hotkey_route_command},
    {"get_paste_permission", {}, get_paste_permission_command},
    {"set_hotkey", {combo}, set_hotkey_command},
    {"get_input_options", {}, get_input_options_command},
    {"set_input_options", {options}, set_input_options_command},
    {"get_style", {}, get_style_command},
    {"set_style", {style}, set_style_command},
    {"get_auth_token", {}, get_auth_token_command},
    {"get_auth_email", {}, get_auth_email_command},
    {"set_auth_session", {token, email}, set_auth_session_command},
    {"clear_auth_session", {}, clear_auth_session_command},
    {"pending_save", {wav, style}, pending_save_command},
    {"pending_save_take", {style}, pending_save_take},
    {"discard_take", {}, discard_take},
    {"pending_list", {}, pending_list_command},
    {"pending_load", {id}, pending_load_command},
    {"pending_bump_retry", {id, error}, pending_bump_retry_command},
    {"pending_discard", {id}, pending_discard_command},
    {"pending_set_text", {id, text}, pending_set_text_command},
    {"history_add", {text, style, delivery}, history_add_command},
    {"history_list", {}, history_list_command},
    {"history_clear", {}, history_clear_command},
};

// Ends the message begun in check_args(). Without a default case, a compiler can warn when a new
// ArgType has no wording.
const char* expectation(ArgType type) {
    switch (type) {
    case ArgType::Bool: return "expected a boolean";
    case ArgType::U32: return "expected an unsigned 32-bit integer";
    case ArgType::Text: return "expected a text";
    case ArgType::Bytes: return "expected an array of byte values from 0 to 255";
    case ArgType::Object: return "expected an object";
    }
    return "unexpected value";
}


// Brings a value into the form fits() accepts, or returns nothing when that would change its
// meaning. A value already in that form is returned as a copy.
std::optional<Json> convert(ArgType type, const Json& value) {
    if (fits(type, value))
        return value;
    switch (type) {
    case ArgType::Bool:
        return std::nullopt;
    // fits() has already taken the unsigned values in range, so what can still be accepted is a
    // number stored as signed: a signed 5 becomes an unsigned 5, while -1 and 4294967296 are
    // refused.
    case ArgType::U32:
        // Fractions, negatives and texts are refused; nothing is rounded.
        if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() >= 0 &&
            value.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max())
            return Json(value.get<std::uint64_t>());
        return std::nullopt;
    case ArgType::Text:
    case ArgType::Object:
        return std::nullopt;
    // An array of numbers becomes one binary value: [0, 128, 255] gives three bytes and an empty
    // array gives none. A single bad element, such as 256, -1 or 1.5, refuses the whole array.
    case ArgType::Bytes: {
        if (!value.is_array()) return std::nullopt;
        Json::binary_t::container_type bytes;
        bytes.reserve(value.size());
        for (const Json& element : value) {
            if (!element.is_number_integer()) return std::nullopt;
            // Unsigned elements are compared as unsigned, since a huge one read as a signed 64-bit
            // number could turn negative.
            if (element.is_number_unsigned()) {
                if (element.get<std::uint64_t>() > 255) return std::nullopt;
            } else if (element.get<std::int64_t>() < 0 || element.get<std::int64_t>() > 255) {
                return std::nullopt;
            }
            bytes.push_back(static_cast<std::uint8_t>(element.get<std::int64_t>()));
        }
        return Json::binary(std::move(bytes));
    }
    }
    return std::nullopt;
}

} // namespace

// Tests the stored form and not just the value: a signed 5 does not fit U32, and an array of
// numbers does not fit Bytes, though convert() can turn both into something that does.
bool fits(ArgType type, const Json& value) {
    switch (type) {
    case ArgType::Bool:
        return value.is_boolean();
    case ArgType::U32:
        return value.is_number_unsigned() &&
               value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
    case ArgType::Text:
        return value.is_string();
    case ArgType::Bytes:
        return value.is_binary();
    case ArgType::Object:
        return value.is_object();
    }
    return false;
}

// The span refers to the table itself, which lives until the program ends, so callers may keep it.
std::span<const CommandSpec> command_table() { return table; }

// Copies only the declared keys, so extra ones are dropped without an error. The first missing or
// unsuitable argument ends the check. A command without arguments accepts any JSON, even null, and
// gets an empty object.
std::expected<Json, std::string> check_args(const CommandSpec& row, const Json& args) {
    Json out = Json::object();
    for (const ArgSpec& arg : row.args) {
        std::string where =
            std::string("invalid args `") + arg.name + "` for command `" + row.name + "`: ";
        // Arguments that are not an object count as lacking the key. A key present with null
        // passes this test and is refused by convert() instead.
        if (!args.is_object() || !args.contains(arg.name))
            return std::unexpected(where + "missing required key `" + arg.name + "`");
        auto converted = convert(arg.type, args.at(arg.name));
        if (!converted) return std::unexpected(where + expectation(arg.type));
        out[arg.name] = std::move(*converted);
    }
    return out;
}

// An empty optional means that no row has this name; a known command that fails returns a filled
// optional holding the error. Callers must keep the two apart.
std::optional<shell::CommandResult> route_command(std::span<const CommandSpec> commands,
                                                  CommandContext& ctx, const std::string& name,
                                                  const Json& args) {
    auto it = std::ranges::find_if(commands, [&](const CommandSpec& c) { return name == c.name; });
    if (it == commands.end()) return std::nullopt;
    // Arguments that are just what the command takes reach it as they are: a take's bytes are
    // not copied on the way.
    const bool as_they_are =
        args.is_object() && args.size() == it->args.size() &&
        std::ranges::all_of(it->args, [&](const ArgSpec& arg) {
            // The presence test has to come first, because at() throws for a missing key. Together
            // with the equal sizes above it also rules out extra keys: {"seconds": 5, "x": 1} for
            // snapshot_recent goes through check_args(), which drops "x".
            return args.contains(arg.name) && fits(arg.type, args.at(arg.name));
        });
    std::expected<Json, std::string> checked;
    if (!as_they_are) {
        checked = check_args(*it, args);
        if (!checked)
            return std::unexpected(checked.error());
    }
    // Comes after the argument check, so a command without a handler still reports bad arguments
    // first.
    if (!it->handler) return std::unexpected(name + ": not available in this build");
    // Both choices are existing objects, so selecting one copies nothing. `checked` is filled only
    // when the arguments needed conversion and must not be read otherwise.
    return it->handler(ctx, as_they_are ? args : *checked);
}

} // namespace dorima
