// The paste on a wlroots compositor, run inside scripts/test-env-wayland: from the final text to
// the paste chord sent, through the data-control clipboard (set and read back) and the virtual
// keyboard. Medians of 21 runs.
#include "desktop/inject.h"
#include "desktop/wayland_input.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

int main() {
    auto input = dorima::make_wayland_input();
    if (!input.clipboard || !input.keys) {
        std::fprintf(stderr, "wayland paste bench: no data-control or virtual keyboard here\n");
        return 1;
    }
    std::vector<double> runs;
    for (int i = 0; i < 21; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto sent = dorima::paste_text(input.clipboard.get(), input.keys.get(), "Проверка вставки " + std::to_string(i));
        const auto end = std::chrono::steady_clock::now();
        if (!sent || !*sent) {
            std::fprintf(stderr, "wayland paste bench: %s\n", sent ? "keys not sent" : sent.error().c_str());
            return 1;
        }
        runs.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        // Let the clipboard answer whoever asks between runs.
        for (int n = 0; n < 20; ++n) g_main_context_iteration(nullptr, FALSE);
    }
    std::ranges::sort(runs);
    std::printf("wayland_text_to_chord: %.2f ms\n", runs[runs.size() / 2]);
    return 0;
}
