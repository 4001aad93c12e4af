// Moves a 60-second 48 kHz take (5.76 MB) through the real WebKitGTK bridge in both
// directions and prints the median times as seen by the page.
#include "gtk_harness.h"

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace dorima;
using shell::Json;

int main() {
    // A 44-byte header plus 60 s of 48000 two-byte samples. The script below checks the same
    // number, so the two must change together.
    constexpr std::size_t take_bytes = 5'760'044;
    constexpr int runs = 9;
    Json::binary_t::container_type wav(take_bytes);
    // The factor is odd, so every 256 bytes in a row hold each byte value once (7, 138, 13, …),
    // zeros and values above 127 included.
    for (std::size_t i = 0; i < wav.size(); ++i) wav[i] = static_cast<std::uint8_t>(i * 131 + 7);

    std::vector<double> to_page, to_native;
    int status = testing::run_real_shell(
        Platform{}, startup_steps(),
        [&](shell::App& app) {
            if (!testing::wait_for_page(app, "main")) return;
            // The array that bench_take returned is the one handed to bench_keep, so both
            // directions carry the same bytes. The length check waits until both times are taken.
            const char* script = R"(
                const b = window.__dorimaBridge;
                const t0 = performance.now();
                const bytes = await b.invoke('bench_take');
                const t1 = performance.now();
                await b.invoke('bench_keep', {wav: bytes});
                const t2 = performance.now();
                if (bytes.length !== 5760044) throw 'wrong size ' + bytes.length;
                return [t1 - t0, t2 - t1];)";
            for (int i = 0; i < runs; ++i) {
                auto r = testing::eval_js(app, "main", script);
                if (!r) {
                    std::fprintf(stderr, "bench failed: %s\n", r.error().c_str());
                    return;
                }
                to_page.push_back((*r)[0].get<double>());
                to_native.push_back((*r)[1].get<double>());
            }
        },
        [&](shell::Setup& setup) {
            auto product = setup.router;
            // The product's router is captured by value because the local ends with this callback,
            // while the wrapper is called later. The page's own commands must still reach it, or
            // the page could not start.
            setup.router = [&, product](shell::App& app, const shell::Caller& caller, const std::string& name,
                                        const Json& args) -> std::optional<shell::CommandResult> {
                if (name == "bench_take") return shell::CommandResult(Json::binary(wav));
                if (name == "bench_keep") {
                    // Goes through argument checking with a Bytes argument and answers with just
                    // the size, so the way back adds next to nothing to the page-to-native time.
                    auto checked = check_args(CommandSpec{"bench_keep", {{"wav", ArgType::Bytes}}, nullptr}, args);
                    if (!checked) return std::unexpected(checked.error());
                    return shell::CommandResult(Json(checked->at("wav").get_binary().size()));
                }
                return product(app, caller, name, args);
            };
        });
    // All 9 runs or nothing: a partial set prints no figure. It also means the median below never
    // sees an empty list.
    if (status != 0 || to_page.size() != runs) return 1;
    auto median = [](std::vector<double> v) {
        std::ranges::sort(v);
        return v[v.size() / 2];
    };
    std::printf("bridge_bytes_native_to_page_5_76MB: %.1f ms\n", median(to_page));
    std::printf("bridge_bytes_page_to_native_5_76MB: %.1f ms\n", median(to_native));
    return 0;
}
