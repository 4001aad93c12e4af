/*
 * Pins the command table row by row and checks what route_command does with names and arguments
 * before a handler runs. The router tests copy the table and replace each handler with a small
 * function that counts its calls or notes a buffer's address, so the argument rules are the
 * table's own while no real command acts. The router's answer has two layers: an empty outer value
 * means the name is not in the table, and the inner one holds either the reply or an error text.
 * The handlers report through variables at file level, so a test that counts calls must reset the
 * counter first.
 */
#include "commands/commands.h"

#include <shell/headless.h>

#include <gtest/gtest.h>

using namespace dorima;

namespace {

int calls = 0;
// Returns the arguments as its reply, which lets a test see them as the handler got them, after
// any conversion by the router.
shell::CommandResult counting(CommandContext&, const Json& args) {
    ++calls;
    return args;
}

// Kept only for comparing addresses. It points into the arguments of the latest call and is not
// read through.
const std::uint8_t* bytes_seen = nullptr;
shell::CommandResult looking_at_the_bytes(CommandContext&, const Json& args) {
    bytes_seen = args.at("wav").get_binary().data();
    // The reply is just the size, so the bytes themselves are not copied into it.
    return Json(args.at("wav").get_binary().size());
}

} // namespace

// Each row is flattened to the name and its argument names, such as "set_auth_session token
// email", and compared in table order. Adding, renaming or reordering a command or an argument
// therefore means changing this list too.
TEST(CommandTable, HoldsEveryCommandWithItsArguments) {
    std::vector<std::string> names;
    for (const auto& c : command_table()) {
        std::string row = c.name;
        for (const auto& a : c.args) row += std::string(" ") + a.name;
        names.push_back(row);
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         "start_recording streaming", "stop_recording", "snapshot_recording",
                         "snapshot_recent seconds", "pull_pcm16_chunk", "is_recording", "paste text",
                         "clipboard_set text", "clipboard_is_ours", "check_accessibility", "request_accessibility",
                         "configure_overlay", "get_hotkey", "get_hotkey_route", "get_paste_permission", "set_hotkey combo",
                         "get_input_options", "set_input_options options", "get_style",
                         "set_style style", "get_auth_token", "get_auth_email",
                         "set_auth_session token email", "clear_auth_session",
                         "pending_save wav style", "pending_save_take style", "discard_take",
                         "pending_list", "pending_load id",
                         "pending_bump_retry id error", "pending_discard id",
                         "pending_set_text id text", "history_add text style delivery",
                         "history_list", "history_clear"}));
}

TEST(CommandRouter, RejectsBadArgumentsBeforeTheCommandRuns) {
    // Same rows as the product's table, every handler counting its calls.
    std::vector<CommandSpec> table(command_table().begin(), command_table().end());
    // Only the copy is changed; command_table() keeps its real handlers for the other tests.
    for (auto& row : table) row.handler = counting;

    struct Case {
        const char* cmd;
        Json args;
        const char* error; // nullptr: the command runs
        // Null means the reply is not compared. It is set where the router changes the arguments:
        // an array of numbers becomes binary, and an unknown key is dropped rather than refused.
        Json converted = nullptr;
    };
    // Most rows sit on a limit of their type. The largest 32-bit number, 4294967295, passes and
    // the next one fails; 8.0 is refused although it is whole, because JSON holds it as a
    // floating-point number. Bytes may come as an array of integers from 0 to 255 or as ready
    // binary, but not as a string. An empty text is accepted, while a null one is not.
    const Case cases[] = {
        {"start_recording", {{"streaming", false}}, nullptr},
        {"start_recording", Json::object(), "invalid args `streaming` for command `start_recording`: missing required key `streaming`"},
        {"start_recording", {{"streaming", 0}}, "invalid args `streaming` for command `start_recording`: expected a boolean"},
        {"start_recording", {{"streaming", "false"}}, "invalid args `streaming` for command `start_recording`: expected a boolean"},
        {"snapshot_recent", {{"seconds", 8}}, nullptr},
        {"snapshot_recent", {{"seconds", 0}}, nullptr},
        {"snapshot_recent", {{"seconds", 4294967295u}}, nullptr},
        {"snapshot_recent", {{"seconds", 4294967296u}}, "invalid args `seconds` for command `snapshot_recent`: expected an unsigned 32-bit integer"},
        {"snapshot_recent", {{"seconds", 8.5}}, "invalid args `seconds` for command `snapshot_recent`: expected an unsigned 32-bit integer"},
        {"snapshot_recent", {{"seconds", 8.0}}, "invalid args `seconds` for command `snapshot_recent`: expected an unsigned 32-bit integer"},
        {"snapshot_recent", {{"seconds", -1}}, "invalid args `seconds` for command `snapshot_recent`: expected an unsigned 32-bit integer"},
        {"snapshot_recent", {{"seconds", "8"}}, "invalid args `seconds` for command `snapshot_recent`: expected an unsigned 32-bit integer"},
        {"paste", {{"text", "привет"}}, nullptr},
        {"paste", {{"text", 5}}, "invalid args `text` for command `paste`: expected a text"},
        {"paste", {{"text", nullptr}}, "invalid args `text` for command `paste`: expected a text"},
        {"set_auth_session", {{"token", "t"}}, "invalid args `email` for command `set_auth_session`: missing required key `email`"},
        {"set_auth_session", {{"email", "e"}, {"token", 1}}, "invalid args `token` for command `set_auth_session`: expected a text"},
        {"pending_save", {{"wav", {0, 255, 7}}, {"style", "clean"}}, nullptr,
         {{"wav", Json::binary({0, 255, 7})}, {"style", "clean"}}},
        {"pending_save", {{"wav", Json::binary({1, 2})}, {"style", "clean"}}, nullptr},
        {"pending_save", {{"wav", {0, 256}}, {"style", "clean"}}, "invalid args `wav` for command `pending_save`: expected an array of byte values from 0 to 255"},
        {"pending_save", {{"wav", {-1}}, {"style", "clean"}}, "invalid args `wav` for command `pending_save`: expected an array of byte values from 0 to 255"},
        {"pending_save", {{"wav", {1.5}}, {"style", "clean"}}, "invalid args `wav` for command `pending_save`: expected an array of byte values from 0 to 255"},
        {"pending_save", {{"wav", "AAEC"}, {"style", "clean"}}, "invalid args `wav` for command `pending_save`: expected an array of byte values from 0 to 255"},
        {"pending_save", {{"wav", {1}}}, "invalid args `style` for command `pending_save`: missing required key `style`"},
        {"pending_bump_retry", {{"id", "x"}, {"error", "boom"}}, nullptr},
        {"pending_bump_retry", {{"id", "x"}}, "invalid args `error` for command `pending_bump_retry`: missing required key `error`"},
        {"pending_set_text", {{"id", "x"}}, "invalid args `text` for command `pending_set_text`: missing required key `text`"},
        {"history_add", {{"text", "t"}, {"style", ""}, {"delivery", "none"}}, nullptr},
        {"history_add", {{"text", "t"}, {"style", ""}, {"delivery", 1}}, "invalid args `delivery` for command `history_add`: expected a text"},
        {"is_recording", {{"extra", true}}, nullptr, Json::object()},
    };
    shell::HeadlessApp app{shell::Setup{}};
    Core core;
    // One context serves all the cases, since the counting handler leaves it untouched.
    CommandContext ctx{app, core};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
        // Reset for each case, so the checks below see this case's calls alone.
        calls = 0;
        auto result = route_command(table, ctx, c.cmd, c.args);
        // Must come before the other checks: they dereference the outer value, which is empty for
        // a name outside the table.
        ASSERT_TRUE(result.has_value()) << "declined";
        if (c.error) {
            // The whole message is compared, so the wording, the argument's name and the command's
            // name are all fixed by the cases.
            EXPECT_EQ(result->error(), c.error);
            EXPECT_EQ(calls, 0) << "a rejected call reached the command";
        } else {
            // The second layer: a failure here prints the router's error rather than comparing a
            // reply that does not exist.
            ASSERT_TRUE(*result) << result->error();
            EXPECT_EQ(calls, 1);
            if (!c.converted.is_null()) {
                EXPECT_EQ(**result, c.converted);
            }
        }
    }
}

// A take can be several megabytes, here 5,760,044 bytes, so a copy on the way to the command would
// cost time and memory. Binary input needs no conversion, unlike an array of numbers, and can be
// handed on as it is.
TEST(CommandRouter, ATakesBytesReachTheCommandUncopied) {
    std::vector<CommandSpec> table(command_table().begin(), command_table().end());
    for (auto& row : table)
        row.handler = looking_at_the_bytes;
    shell::HeadlessApp app{shell::Setup{}};
    Core core;
    CommandContext ctx{app, core};
    Json args{{"wav", Json::binary(Json::binary_t::container_type(5'760'044, 7))},
              {"style", "clean"}};
    auto result = route_command(table, ctx, "pending_save", args);
    // Checks both layers at once: the name was found and the handler succeeded.
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, 5'760'044);
    // Equal addresses mean the handler saw the very buffer held by args; a copy made while args is
    // alive would have an address of its own. args must therefore stay alive and unchanged until
    // this line.
    EXPECT_EQ(bytes_seen, args.at("wav").get_binary().data());
}

TEST(CommandRouter, DeclinesNamesOutsideTheTable) {
    std::vector<CommandSpec> table(command_table().begin(), command_table().end());
    for (auto& row : table) row.handler = counting;
    shell::HeadlessApp app{shell::Setup{}};
    Core core;
    CommandContext ctx{app, core};
    calls = 0;
    // Names must match exactly: a capital letter or a trailing space is enough to miss. The
    // arguments are empty, yet the answer is an empty outer value and not a complaint about a
    // missing key.
    for (const char* name : {"", "Start_Recording", "start_recording ", "quit_app", "window:close"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(route_command(table, ctx, name, Json::object()).has_value());
    }
    // Checked once after the loop, so it covers all the names together.
    EXPECT_EQ(calls, 0);
}
