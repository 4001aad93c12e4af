/*
 * Reads version texts into Version values and puts them in order. parse_version peels the text
 * from the right, first build metadata, then the pre-release, then the three numbers. compare
 * depends on what parsing refused, above all leading zeros, so its arguments should come from
 * parse_version.
 */
#include "semver.h"

#include <algorithm>
#include <charconv>

namespace shell::update {

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// Refusing empty text is what rejects "1.0.0-" and "1.0.0-a..b", since split yields an empty part
// for each.
bool identifier_chars(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

// The digit test comes first because from_chars would stop at the "x" of "1x" and still succeed. A
// number too large for 64 bits is an error, not wrapped.
std::expected<std::uint64_t, std::string> number(std::string_view part, std::string_view whole) {
    std::uint64_t value = 0;
    if (!all_digits(part) || (part.size() > 1 && part[0] == '0') ||
        std::from_chars(part.data(), part.data() + part.size(), value).ec != std::errc())
        return std::unexpected("not a semantic version: " + std::string(whole));
    return value;
}

// Keeps empty parts: "1..2" gives three, and empty text gives one.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        auto end = s.find(sep, start);
        parts.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return parts;
}

} // namespace

std::expected<Version, std::string> parse_version(std::string_view text) {
    const auto bad = [&] {
        return std::unexpected("not a semantic version: " + std::string(text));
    };
    std::string_view rest = text;
    // '+' is looked for before '-', because metadata may contain hyphens: "1.0.0+a-b" has no
    // pre-release. The metadata is checked, then dropped.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        for (auto id : split(rest.substr(plus + 1), '.'))
            if (!identifier_chars(id))
                return bad();
        rest = rest.substr(0, plus);
    }
    Version v;
    // Only the first hyphen separates; "1.0.0-x-y" has the single identifier "x-y".
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto id : split(rest.substr(dash + 1), '.')) {
            if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0'))
                return bad();
            v.pre.emplace_back(id);
        }
        rest = rest.substr(0, dash);
    }
    auto core = split(rest, '.');
    if (core.size() != 3)
        return bad();
    auto major = number(core[0], text), minor = number(core[1], text),
         patch = number(core[2], text);
    if (!major || !minor || !patch)
        return bad();
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0)
        return c;
    if (auto c = a.minor <=> b.minor; c != 0)
        return c;
    if (auto c = a.patch <=> b.patch; c != 0)
        return c;
    // false orders before true, so the side with a pre-release is the smaller one; two plain
    // releases come out equal.
    if (a.pre.empty() || b.pre.empty())
        return a.pre.empty() <=> b.pre.empty();
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        const auto &x = a.pre[i], &y = b.pre[i];
        bool xn = all_digits(x), yn = all_digits(y);
        if (xn && yn) {
            // Comparing lengths, then text, orders numbers of any length without converting them:
            // "9" is below "10" because 1 < 2.
            if (auto c = x.size() <=> y.size(); c != 0)
                return c; // no leading zeros: longer is larger
            if (auto c = x <=> y; c != 0)
                return c;
        } else if (xn != yn) {
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x <=> y; c != 0) {
            return c;
        }
    }
    // All shared identifiers were equal, so "1.0.0-rc" sorts below "1.0.0-rc.1".
    return a.pre.size() <=> b.pre.size();
}

} // namespace shell::update
