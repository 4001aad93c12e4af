#pragma once
// The command table: every command the pages may call, with its arguments and handler.
#include "runtime/core.h"

#include <shell/setup.h>

#include <memory>
#include <span>
#include <vector>

namespace dorima {

enum class ArgType { Bool, U32, Text, Bytes, Object };

struct ArgSpec {
    const char* name;
    ArgType type;
};

struct CommandContext {
    shell::App& app;
    Core& core;
};

// Arguments arrive checked and converted: Bool as boolean, U32 as unsigned integer, Text as
// string, Bytes as a binary value.
using Handler = shell::CommandResult (*)(CommandContext&, const Json& args);

struct CommandSpec {
    const char* name;
    std::vector<ArgSpec> args;
    Handler handler; // null until the feature is built into the product
};

std::span<const CommandSpec> command_table();

// Whether a value is already in the form a command takes for `type` (as check_args makes it).
bool fits(ArgType type, const Json& value);

// Checks and converts the arguments of a table row; the error names argument and command.
std::expected<Json, std::string> check_args(const CommandSpec& row, const Json& args);

// Routes one call: nullopt declines a name outside the table.
std::optional<shell::CommandResult> route_command(std::span<const CommandSpec> table,
                                                  CommandContext& ctx, const std::string& name,
                                                  const Json& args);

} // namespace dorima
