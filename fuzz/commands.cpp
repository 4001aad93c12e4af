// The command table's argument checking, and the commands that keep local state reached through
// it with whatever arguments a page sends. Input: the command's name and a NUL byte, then the
// arguments as the bridge decodes them ("@ID" stands for the identifier of a kept recording,
// which the fuzzer cannot guess). Checked arguments have exactly the row's names and types;
// byte arrays keep their values; and whatever the arguments, the commands write only their own
// files inside the data directory.
// libFuzzer: -max_len=8192 -dict=json.dict
#include "fuzz_support.h"

#include "bridge.h"
#include "commands/commands.h"
#include "records/pending.h"

#include <shell/headless.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <unistd.h>

using namespace dorima;
namespace fs = std::filesystem;

namespace {

// The commands that keep files in the data directory (and the ones that read them); the
// others need a device, the clipboard or the desktop and get only their arguments checked.
constexpr const char* routed[] = {
    "get_hotkey",       "set_hotkey",        "get_input_options", "set_input_options",
    "get_style",        "set_style",         "get_auth_token",    "get_auth_email",
    "set_auth_session", "clear_auth_session", "pending_save",     "pending_list",
    "pending_load",     "pending_bump_retry", "pending_discard",  "pending_set_text",
    "history_add",      "history_list",      "history_clear",
};

const fs::path& scratch() {
    static const fs::path dir = [] {
        fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        auto dir = base / ("dorima-fuzz-commands-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::atexit([] { fs::remove_all(scratch()); });
        return dir;
    }();
    return dir;
}

void check_converted(const CommandSpec& row, const Json& given, const Json& checked) {
    FUZZ_CHECK(checked.is_object() && checked.size() == row.args.size());
    for (const ArgSpec& arg : row.args) {
        FUZZ_CHECK(checked.contains(arg.name) && fits(arg.type, checked.at(arg.name)));
        const Json& in = given.at(arg.name);
        const Json& out = checked.at(arg.name);
        if (arg.type == ArgType::Bytes && in.is_array()) {
            FUZZ_CHECK(out.get_binary().size() == in.size());
            for (std::size_t i = 0; i < in.size(); ++i)
                FUZZ_CHECK(in[i].get<std::int64_t>() == out.get_binary()[i]);
        } else if (arg.type == ArgType::U32) {
            FUZZ_CHECK(in.get<std::int64_t>() == out.get<std::int64_t>());
        } else {
            FUZZ_CHECK(in == out);
        }
    }
}

// Every file the commands may leave: the settings, the history (and a broken one set aside),
// and recordings under identifiers the core made.
void check_only_own_files(const fs::path& data) {
    for (const auto& entry : fs::directory_iterator(scratch()))
        FUZZ_CHECK(entry.path() == data);
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
        const fs::path relative = entry.path().lexically_relative(data);
        const std::string name = relative.string();
        const bool own = name == "settings.json" || name == "history.json" ||
                         name.starts_with("history.json.corrupt-") || name == "pending" ||
                         (relative.parent_path() == "pending" &&
                          (relative.extension() == ".json" || relative.extension() == ".wav"));
        FUZZ_CHECK(own);
        if (relative.parent_path() == "pending") {
            // Named by the core's clock: digits, a dash, nine digits.
            const std::string stem = relative.stem().string();
            FUZZ_CHECK(!stem.empty() && stem.find_first_not_of("0123456789-") == std::string::npos);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const auto table = command_table();
    const std::string_view name = input.part();
    const auto found = std::ranges::find_if(table, [&](const CommandSpec& c) { return c.name == name; });
    if (found == table.end())
        return 0; // the router declines it before looking at anything else
    const CommandSpec& row = *found;
    std::string text(input.rest());

    const fs::path dir = scratch() / "data";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::uint8_t wav[] = {'R', 'I', 'F', 'F', 0, 0, 0, 0};
    const auto kept = pending::save(dir, wav, "clean");
    FUZZ_CHECK(kept.has_value());
    for (auto at = text.find("@ID"); at != std::string::npos; at = text.find("@ID", at + kept->size()))
        text.replace(at, 3, *kept);

    // As the bridge hands arguments to the router.
    auto message = shell::detail::parse_message(text);
    if (!message)
        return 0;
    shell::detail::BlobStore blobs;
    auto args = shell::detail::decode_bytes(*message, blobs);
    if (!args)
        return 0;

    auto checked = check_args(row, *args);
    if (checked)
        check_converted(row, *args, *checked);

    if (std::ranges::find_if(routed, [&](const char* name) { return std::string_view(name) == row.name; }) ==
        std::end(routed))
        return 0;
    shell::HeadlessApp app{shell::Setup{}};
    app.set_data_dir(dir);
    Core core;
    CommandContext context{app, core};
    auto result = route_command(table, context, row.name, *args);
    FUZZ_CHECK(result.has_value()); // the row is in the table
    FUZZ_CHECK(result->has_value() || !result->error().empty());
    if (!checked)
        FUZZ_CHECK(!result->has_value()); // refused arguments never reach the command
    check_only_own_files(dir);
    return 0;
}
