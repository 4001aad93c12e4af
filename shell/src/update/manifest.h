#pragma once
// The release manifest: the newest release's version, notes and date, and for this platform
// where its archive is and the archive's minisign signature. Either a `platforms` object keyed
// "<os>-<arch>", or the flat form with `url` and `signature` beside `version`.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace shell::update {

inline constexpr const char* platform_key = "linux-x86_64";
inline constexpr const char* target_name = "linux";
inline constexpr const char* arch_name = "x86_64";

// A manifest is a few hundred bytes; these bound what a broken or hostile server can make the
// parser hold, and nothing deeper than a manifest's own shape is ever built.
inline constexpr std::size_t manifest_size_limit = 256 * 1024;
inline constexpr int manifest_depth_limit = 8;

// Only the fields the updater uses, as plain values: nothing of the server's JSON is kept.

struct Release {
    std::string version;
    std::string notes;    // empty when absent
    std::string pub_date; // empty when absent
    std::string url;
    std::string signature; // as the manifest gives it
};

std::expected<Release, std::string> parse_manifest(std::string_view text,
                                                   std::string_view platform = platform_key);

struct EndpointValues {
    std::string current_version;
    std::string bundle_type;
};
// Fills in {{current_version}}, {{target}}, {{arch}} and {{bundle_type}}.
std::string fill_endpoint(std::string url, const EndpointValues& values);

} // namespace shell::update
