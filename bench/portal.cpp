// The desktop portal routes through the real xdg-desktop-portal front end and the tests' own
// desktop back end: a press reported by the desktop until on_event runs, and the paste chord
// from paste_down to the back end's record of its last key. Medians of 21 runs.
#include "desktop/portal_remote_desktop.h"
#include "desktop/portal_shortcuts.h"
#include "portal_desktop.h"

#include <algorithm>
#include <cstdio>

namespace {

using namespace portal_test;
using clock_type = std::chrono::steady_clock;

// For 21 runs this is index 10, the true middle. An empty list gives -1.
double median(std::vector<double> runs) {
    std::ranges::sort(runs);
    return runs.empty() ? -1 : runs[runs.size() / 2];
}

double ms(clock_type::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

} // namespace

int main() {
    PortalDesktop desktop;
    if (auto started = desktop.start(); !started) {
        std::fprintf(stderr, "portal bench: %s\n", started.error().c_str());
        return 1;
    }
    constexpr int runs = 21;

    dorima::PortalShortcuts shortcuts(5s);
    int events = 0;
    bool bound = false;
    // Binding is answered later through the callback, so the bench waits for it: an activation
    // sent earlier would have no shortcut to reach.
    shortcuts.bind(
        *shell::parse_shortcut("F5"), [&](auto b) { bound = b.has_value(); },
        [&](shell::ShortcutState) { ++events; }, [] {});
    if (!wait_until([&] { return bound; }))
        return 1;
    std::vector<double> press;
    // The event callback runs for the press and for the release, so each round adds two: starting
    // at 0, the press makes it 1 and the release 2.
    for (int i = 0; i < runs; ++i) {
        const int before = events;
        const auto start = clock_type::now();
        (void)desktop.control("Activate", g_variant_new("(s)", "dictation"));
        if (!wait_until([&] { return events > before; }))
            return 1;
        press.push_back(ms(clock_type::now() - start));
        (void)desktop.control("Deactivate", g_variant_new("(s)", "dictation"));
        // The release has to be counted before the next round reads its starting number, or a late
        // one would pass for the next press.
        wait_until([&] { return events > before + 1; });
    }

    dorima::PortalKeys keys(desktop.dir() / "state" / "remote-desktop-token", 5s, 3s);
    // Empty until the desktop answers, then true or false, so a refusal ends the wait at once
    // instead of running into the time limit.
    std::optional<bool> granted;
    keys.ask_permission([&](auto a) { granted = a.has_value(); });
    if (!wait_until([&] { return granted.has_value(); }) || !*granted)
        return 1;
    // Two times from one start: calls ends when paste_down and paste_up have returned, arrived
    // when the back end has recorded the keys.
    std::vector<double> calls, arrived;
    for (int i = 0; i < runs; ++i) {
        const std::size_t before = desktop.records("keycode").size();
        const auto start = clock_type::now();
        if (!keys.paste_down() || !keys.paste_up())
            return 1;
        calls.push_back(ms(clock_type::now() - start));
        // One chord leaves four keycode records, so with 8 there before, the wait ends at 12.
        // Waiting for all of them also keeps one round's keys out of the next round's count.
        if (!wait_until([&] { return desktop.records("keycode").size() >= before + 4; }))
            return 1;
        arrived.push_back(ms(clock_type::now() - start));
    }

    std::printf("portal_activated_to_event: %.2f ms\n", median(press));
    std::printf("portal_paste_calls: %.2f ms\n", median(calls));
    std::printf("portal_paste_to_backend: %.2f ms\n", median(arrived));
}
