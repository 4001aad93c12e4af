#pragma once

// Optional persistence of accounts, sessions and tickets in one JSON file, so a restarted
// stand-in keeps its users signed in. Codes, checkouts and scripted faults are not kept.

#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "state.h"

namespace devservice {

nlohmann::json state_to_json(const State& state);
// Tolerant: unknown keys are ignored, missing ones take defaults.
State state_from_json(const nlohmann::json& json);

// A missing file is an empty state; an unreadable or corrupt one is an error.
std::expected<State, std::string> load_state(const std::filesystem::path& file);
// Written to a temporary file beside it and renamed over it, mode 0600.
std::expected<void, std::string> save_state(const std::filesystem::path& file, const State& state);

} // namespace devservice
