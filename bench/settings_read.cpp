// Reads a settings file of 340 KB (many unknown keys, as a careless tool might leave it) and
// one at the record limit; prints the median time of settings::parse for each.
#include "records/settings.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string settings_text(std::size_t at_least) {
    std::string text = "{\n  \"hotkey\": \"F5\"";
    for (int i = 0; text.size() < at_least; ++i)
        text += ",\n  \"extra_" + std::to_string(i) + "\": \"value\"";
    return text + "\n}";
}

double median_ms(const std::string& text) {
    std::vector<double> runs;
    for (int i = 0; i < 7; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto parsed = dorima::settings::parse(text);
        auto end = std::chrono::steady_clock::now();
        if (!parsed)
            std::fprintf(stderr, "parse failed: %s\n", parsed.error().c_str());
        runs.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::ranges::sort(runs);
    return runs[runs.size() / 2];
}

} // namespace

int main() {
    std::printf("settings_read_340KB: %.2f ms\n", median_ms(settings_text(340 * 1024)));
    std::printf("settings_read_1MB: %.2f ms\n", median_ms(settings_text((1 << 20) - 64)));
}
