// The release manifest, as any server at the update endpoint (or anything in between) sends it:
// any bytes up to the manifest size limit. What parses has a version the updater can compare,
// and a manifest written from the release that was read reads as the same release, in either
// form.
// libFuzzer: -max_len=16384 -dict=json.dict
#include "fuzz_support.h"

#include "update/manifest.h"
#include "update/semver.h"

#include <nlohmann/json.hpp>

using namespace shell::update;

namespace {

bool same(const Release& a, const Release& b) {
    return a.version == b.version && a.notes == b.notes && a.pub_date == b.pub_date &&
           a.url == b.url && a.signature == b.signature;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    auto release = parse_manifest(text);
    if (!release) {
        FUZZ_CHECK(release.error().starts_with("release manifest: "));
        return 0;
    }
    FUZZ_CHECK(parse_version(release->version).has_value());
    nlohmann::json flat{{"version", release->version}, {"url", release->url},
                        {"signature", release->signature}};
    if (!release->notes.empty())
        flat["notes"] = release->notes;
    if (!release->pub_date.empty())
        flat["pub_date"] = release->pub_date;
    nlohmann::json keyed{{"version", release->version},
                         {"notes", release->notes},
                         {"pub_date", release->pub_date},
                         {"platforms",
                          {{platform_key, {{"url", release->url}, {"signature", release->signature}}},
                           {"darwin-aarch64", {{"url", 1}}}}}};
    for (const auto& manifest : {flat, keyed}) {
        auto again = parse_manifest(manifest.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(same(*again, *release));
    }
    return 0;
}
