// Version strings from the manifest and the installed version directories. Input: three
// versions cut at NUL bytes. Precedence is a total order (antisymmetric, transitive), ignores
// build metadata, and a version written back from its parts compares equal to it.
// libFuzzer: -max_len=512
#include "fuzz_support.h"

#include "update/semver.h"

#include <vector>

using namespace shell::update;

namespace {

std::string written(const Version& v) {
    std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
                      std::to_string(v.patch);
    for (std::size_t i = 0; i < v.pre.size(); ++i)
        out += (i ? "." : "-") + v.pre[i];
    return out;
}

std::strong_ordering reversed(std::strong_ordering o) {
    return 0 <=> o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    std::vector<Version> versions;
    for (int i = 0; i < 3 && !input.empty(); ++i) {
        const std::string_view text = input.part();
        auto v = parse_version(text);
        if (!v)
            continue;
        const std::string back = written(*v);
        auto again = parse_version(back);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(compare(*again, *v) == 0);
        FUZZ_CHECK(written(*again) == back);
        FUZZ_CHECK(compare(*v, *v) == 0);
        // Build metadata never counts.
        auto with_build = parse_version(back + "+build.7");
        FUZZ_CHECK(with_build && compare(*with_build, *v) == 0);
        versions.push_back(std::move(*v));
    }
    for (const auto& a : versions)
        for (const auto& b : versions) {
            FUZZ_CHECK(compare(a, b) == reversed(compare(b, a)));
            for (const auto& c : versions)
                if (compare(a, b) <= 0 && compare(b, c) <= 0)
                    FUZZ_CHECK(compare(a, c) <= 0);
        }
    return 0;
}
