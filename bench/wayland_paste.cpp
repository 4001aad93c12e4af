// The paste on a wlroots compositor, run inside scripts/test-env-wayland: from the final text to
// the paste chord sent, through the data-control clipboard (set and read back) and the virtual
// keyboard; and from the chord posted to the focused window's first read of the text, the proof
// of the paste (a native GTK window that reads the clipboard on Ctrl+V). Medians of 21 runs.
#include "desktop/inject.h"
#include "desktop/wayland_input.h"

#include <glib.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

template <typename Done>
bool pump_until(Done done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(500);
    }
    return true;
}

double median(std::vector<double> runs) {
    std::ranges::sort(runs);
    return runs[runs.size() / 2];
}

} // namespace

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
    std::printf("wayland_text_to_chord: %.2f ms\n", median(runs));

    // The window comes up after our keyboard exists, as on a seat with a real one: a window
    // focused before any keyboard learns of the clipboard only after the first keys.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("wayland-paste-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string target = WAYLAND_TARGET, text_file = dir / "text", ready_file = dir / "ready";
    char* argv[] = {target.data(), text_file.data(), ready_file.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, target.c_str(), nullptr, nullptr, argv, environ) != 0) return 1;
    int status = 0;
    if (pump_until([&] { return std::filesystem::exists(ready_file); }, std::chrono::seconds(10))) {
        // The window says it is ready when it is activated; the keyboard focus follows.
        const auto focused = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        pump_until([&] { return std::chrono::steady_clock::now() >= focused; }, std::chrono::seconds(1));
        runs.clear();
        for (int i = 0; i < 21 && status == 0; ++i) {
            auto sent = dorima::paste_text(input.clipboard.get(), input.keys.get(), "Проверка чтения " + std::to_string(i));
            std::optional<dorima::TargetRead> read;
            if (sent && *sent)
                input.clipboard->watch_target_read(std::chrono::seconds(2), std::chrono::milliseconds(20),
                                                   [&](dorima::TargetRead r) { read = r; });
            if (!pump_until([&] { return read.has_value(); }, std::chrono::seconds(5)) || !*read) {
                std::fprintf(stderr, "wayland paste bench: the window did not read the text (run %d, %s)\n", i,
                             !read ? "no answer" : "not confirmed");
                status = 1;
                break;
            }
            runs.push_back(static_cast<double>((*read)->count()));
            // The window inserts the text before the next run.
            const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
            pump_until([&] { return std::chrono::steady_clock::now() >= settled; }, std::chrono::seconds(1));
        }
        if (status == 0) std::printf("wayland_chord_to_target_read: %.0f ms\n", median(runs));
    } else {
        std::fprintf(stderr, "wayland paste bench: the target window did not come up\n");
        status = 1;
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
    return status;
}
