// The dictation loop in the real product against the stand-in service (answering at once):
// F5 → microphone live and overlay shown; final text → paste keys posted; second press → text
// pasted, less the time the service took, for 10 s and 60 s takes.
// cpp-httplib before the X11 headers, whose macros (Success, None…) clash with its names.
#include <httplib.h>

#include "gtk_harness.h"
#include "stand_in_service.h"
#include "x11_test_support.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

using namespace dorima;
using namespace dorima::testing;
using shell::Json;
using namespace std::chrono_literals;

namespace {

double epoch_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Json js(shell::App& app, const std::string& body, const std::string& label = "main") {
    auto r = eval_js(app, label, body);
    if (!r) std::fprintf(stderr, "script failed: %s\n", r.error().c_str());
    return r ? *r : Json();
}

void press_f5(Display* d) {
    KeyCode code = XKeysymToKeycode(d, XK_F5);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XFlush(d);
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::ranges::sort(v);
    return v[v.size() / 2];
}

} // namespace

int main() {
    const auto dir = std::filesystem::temp_directory_path() / ("dorima-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "data" / "app.dorima");
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    StandInService service({"--stream-interval-ms", "0"});
    if (!service.started()) return 1;
    httplib::Client client("127.0.0.1", 8787);
    auto session = client.Post("/dev/session", R"({"email":"bench@dorima.app"})", "application/json");
    if (!session || session->status != 200) return 1;
    std::ofstream(dir / "data" / "app.dorima" / "settings.json")
        << Json{{"hotkey", "F5"}, {"style", "clean"}, {"auth_token", Json::parse(session->body)["token"]},
                {"auth_email", "bench@dorima.app"}}
               .dump(2);
    for (int seconds : {10, 60}) {
        std::string tone = (dir / ("tone" + std::to_string(seconds) + ".wav")).string();
        sh("sox -n -r 48000 -c 1 " + tone + " synth " + std::to_string(seconds) + " sine 440 vol 0.5");
    }
    Child target({PASTE_TARGET}, true);

    // Start and end of each command the page sends, on the wall clock the pages use too.
    std::map<std::string, std::pair<double, double>> last_call;
    std::vector<double> mic_live, overlay_shown, text_to_keys;
    std::map<int, std::vector<double>> own_share;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 1;

    int status = run_real_shell(
        linux_platform(), startup_steps(),
        [&](shell::App& app) {
            if (!wait_for_page(app, "main") || !wait_for_page(app, "overlay")) return;
            if (!wait_until([&] { return js(app, "return !document.getElementById('app-main').hidden;") == true; }, 15s))
                return;
            js(app, R"(
                const b = window.__dorimaBridge;
                const now = () => performance.timeOrigin + performance.now();
                await b.listen('hotkey-pressed', async () => {
                    if (window.__waitMic !== true) return;
                    window.__waitMic = false;
                    for (;;) {
                        try { if ((await b.invoke('snapshot_recent', {seconds: 1})).length > 44) break; } catch {}
                    }
                    window.__tMic = now();
                });
                return true;)");
            js(app, R"(
                await window.__dorimaBridge.listen('overlay-visible', (e) => {
                    if (e.payload === true) window.__tShown = performance.timeOrigin + performance.now();
                });
                return true;)",
               "overlay");
            for (int seconds : {10, 60}) {
                for (int run = 0; run < (seconds == 10 ? 5 : 3); ++run) {
                    js(app, "window.__waitMic = true; window.__tMic = null; return null;");
                    js(app, "window.__tShown = null; return null;", "overlay");
                    const double pressed = epoch_ms();
                    press_f5(display);
                    if (!wait_until([&] { return js(app, "return window.__tMic;").is_number(); }, 5s)) return;
                    if (!wait_until([&] { return js(app, "return window.__tShown;", "overlay").is_number(); }, 5s)) return;
                    mic_live.push_back(js(app, "return window.__tMic;").get<double>() - pressed);
                    overlay_shown.push_back(js(app, "return window.__tShown;", "overlay").get<double>() - pressed);
                    sh("paplay -d vmic_sink " + (dir / ("tone" + std::to_string(seconds) + ".wav")).string());
                    const double second = epoch_ms();
                    last_call.erase("paste");
                    press_f5(display);
                    if (!wait_until([&] { return last_call.contains("paste") && last_call["paste"].second > 0; }, 30s))
                        return;
                    Json final_text = js(app, R"(
                        const m = performance.getEntriesByName('dorima:final-text').at(-1);
                        const line = document.getElementById('log').textContent.match(/final transcribed in (\d+)ms/);
                        return [performance.timeOrigin + m.startTime, Number(line[1])];)");
                    const auto [paste_start, paste_end] = last_call["paste"];
                    text_to_keys.push_back(paste_end - final_text[0].get<double>());
                    own_share[seconds].push_back(paste_end - second - final_text[1].get<double>());
                    wait_until([&] { return !app.is_window_visible("overlay"); }, 5s);
                    wait_until([] { return false; }, 300ms);
                }
            }
        },
        [&](shell::Setup& setup) {
            auto product = setup.router;
            setup.router = [&, product](shell::App& app, const shell::Caller& caller, const std::string& name,
                                        const Json& args) -> std::optional<shell::CommandResult> {
                const double began = epoch_ms();
                auto result = product(app, caller, name, args);
                last_call[name] = {began, epoch_ms()};
                return result;
            };
        });
    XCloseDisplay(display);
    std::filesystem::remove_all(dir);
    if (status != 0 || own_share[60].empty()) return 1;
    std::printf("dictation_f5_to_microphone_live: %.1f ms\n", median(mic_live));
    std::printf("dictation_f5_to_overlay_shown: %.1f ms\n", median(overlay_shown));
    std::printf("dictation_final_text_to_paste_keys: %.1f ms\n", median(text_to_keys));
    std::printf("dictation_own_share_10s_take: %.1f ms\n", median(own_share[10]));
    std::printf("dictation_own_share_60s_take: %.1f ms\n", median(own_share[60]));
    return 0;
}
