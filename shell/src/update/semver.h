#pragma once
// Semantic versions as releases name them: MAJOR.MINOR.PATCH, an optional pre-release after
// '-' and optional build metadata after '+' (ignored when comparing).
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace shell::update {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre; // dot-separated identifiers; empty for a release
};

std::expected<Version, std::string> parse_version(std::string_view text);

// Precedence: a pre-release sorts below its release ("2.0.0-45" < "2.0.0"); numeric
// identifiers compare as numbers and below alphanumeric ones; a longer list wins a tie.
std::strong_ordering compare(const Version& a, const Version& b);

} // namespace shell::update
