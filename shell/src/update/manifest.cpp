/*
 * Turns a server's JSON text into a plain Release, or into the first error met, and fills the
 * placeholders of an endpoint address. The parser goes from cheap checks to specific ones: size,
 * nesting, syntax, version, then the one object that holds `url` and `signature`. Versions are
 * only checked for form and signatures are only passed on; ordering and verification happen
 * elsewhere. No state is kept between calls.
 */
#include "manifest.h"

#include "semver.h"

#include <nlohmann/json.hpp>

namespace shell::update {

using Json = nlohmann::json;

namespace {

// `where` goes in front of the key in the message, as in "platform linux-x86_64: `url` is
// missing"; it is empty for the top object.
std::expected<std::string, std::string> text_member(const Json& obj, const char* key,
                                                    const std::string& where) {
    if (!obj.contains(key))
        return std::unexpected("release manifest: " + where + "`" + key + "` is missing");
    if (!obj.at(key).is_string())
        return std::unexpected("release manifest: " + where + "`" + key + "` is not a text");
    return obj.at(key).get<std::string>();
}

// A wrong type counts as absent: `"notes": 5` gives an empty text, so a malformed note does not
// block a release.
std::string optional_text(const Json& obj, const char* key) {
    return obj.contains(key) && obj.at(key).is_string() ? obj.at(key).get<std::string>()
                                                        : std::string();
}

} // namespace

std::expected<Release, std::string> parse_manifest(std::string_view text,
                                                   std::string_view platform) {
    if (text.size() > manifest_size_limit)
        return std::unexpected("release manifest: larger than " +
                               std::to_string(manifest_size_limit / 1024) + " KiB");
    bool too_deep = false;
    // The parser keeps its own stack; what lies below the limit is discarded unbuilt, so no
    // deep value ever exists to be copied, printed or freed recursively.
    Json j = Json::parse(
        text,
        [&](int depth, Json::parse_event_t, Json&) {
            // Once set, the flag stays set, so everything after the first overly deep event is
            // refused as well.
            if (depth > manifest_depth_limit)
                too_deep = true;
            return !too_deep;
        },
        false);
    // Tested before is_discarded(): a document refused for its depth can come out discarded too,
    // and would then be reported as not JSON. The `false` above makes syntax errors a discarded
    // value instead of an exception.
    if (too_deep)
        return std::unexpected("release manifest: nested deeper than " +
                               std::to_string(manifest_depth_limit) + " levels");
    if (j.is_discarded())
        return std::unexpected(std::string("release manifest: not JSON"));
    if (!j.is_object())
        return std::unexpected(std::string("release manifest: not a JSON object"));
    Release r;
    auto version = text_member(j, "version", "");
    if (!version)
        return std::unexpected(version.error());
    // Parsed only to validate it. The text itself is kept, because check_signed_version later
    // compares versions character by character.
    if (auto parsed = parse_version(*version); !parsed)
        return std::unexpected("release manifest: " + parsed.error());
    r.version = *version;
    r.notes = optional_text(j, "notes");
    r.pub_date = optional_text(j, "pub_date");

    // Points into `j`, so `j` must stay alive and unchanged until the last text is copied out.
    const Json* entry = &j;
    std::string where;
    if (j.contains("platforms")) {
        const Json& platforms = j.at("platforms");
        if (!platforms.is_object())
            return std::unexpected(std::string("release manifest: `platforms` is not an object"));
        // Once `platforms` exists there is no falling back to a top-level `url`, even if one is
        // present.
        if (!platforms.contains(platform) || !platforms.at(platform).is_object())
            return std::unexpected("release manifest: no release for platform " +
                                   std::string(platform));
        entry = &platforms.at(platform);
        where = "platform " + std::string(platform) + ": ";
    } else if (!j.contains("url") && !j.contains("signature")) {
        // Reached only when both are absent. With just one of them, text_member below names the
        // other as missing.
        return std::unexpected(
            std::string("release manifest: neither `platforms` nor `url` and `signature`"));
    }
    auto url = text_member(*entry, "url", where);
    if (!url)
        return std::unexpected(url.error());
    auto signature = text_member(*entry, "signature", where);
    if (!signature)
        return std::unexpected(signature.error());
    r.url = *url;
    r.signature = *signature;
    return r;
}

std::string fill_endpoint(std::string url, const EndpointValues& values) {
    const std::pair<std::string_view, std::string_view> placeholders[] = {
        {"{{current_version}}", values.current_version},
        {"{{target}}", target_name},
        {"{{arch}}", arch_name},
        {"{{bundle_type}}", values.bundle_type},
    };
    // The search resumes behind the inserted value, so a value that contains its own placeholder
    // cannot loop forever. "/{{target}}/{{arch}}" becomes "/linux/x86_64"; names not in the table
    // stay as they are.
    for (const auto& [name, value] : placeholders)
        for (auto at = url.find(name); at != std::string::npos;
             at = url.find(name, at + value.size()))
            url.replace(at, name.size(), value);
    return url;
}

} // namespace shell::update
