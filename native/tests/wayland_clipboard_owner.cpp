// Another Wayland client for the clipboard tests, owning the clipboard with several kinds at
// once (wl-copy offers one): our data-control client in a process of its own.
//   wayland_clipboard_owner READY_FILE TYPE=FILE…
// Offers each TYPE with FILE's bytes, in this order, then writes READY_FILE; ends when another
// client takes the clipboard or on SIGTERM.
#include "desktop/wayland_input.h"

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: wayland_clipboard_owner READY_FILE TYPE=FILE…\n");
        return 2;
    }
    dorima::ClipboardContents contents;
    for (int i = 2; i < argc; ++i) {
        std::string argument = argv[i];
        auto equals = argument.rfind('='); // MIME types may hold one ("charset=utf-8")
        if (equals == std::string::npos) return 2;
        std::ifstream in(argument.substr(equals + 1), std::ios::binary);
        contents.push_back({argument.substr(0, equals), std::string(std::istreambuf_iterator<char>(in), {})});
    }
    auto clipboard = dorima::make_wayland_input().clipboard;
    if (!clipboard || !clipboard->set_contents(contents)) return 1;
    // The snapshot waits for the compositor to take our selection in.
    if (clipboard->snapshot(clipboard->now() + std::chrono::seconds(5)) != contents) return 1;
    std::ofstream(argv[1]) << "ready\n";
    static dorima::Clipboard* owned = clipboard.get();
    static GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add(50, [](gpointer) -> gboolean {
        if (owned->holds_ours()) return G_SOURCE_CONTINUE;
        g_main_loop_quit(loop);
        return G_SOURCE_REMOVE;
    }, nullptr);
    g_main_loop_run(loop);
    return 0;
}
