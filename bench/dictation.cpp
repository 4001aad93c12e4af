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
#include <optional>
#include <regex>

using namespace dorima;
using namespace dorima::testing;
using shell::Json;
using namespace std::chrono_literals;

namespace {

// The wall clock, not a steady one, because these times are subtracted from Date.now() readings
// made in the pages, which run in other processes.
double epoch_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs a script in the page with the given label. A failure is reported and comes back as a null
// Json, so callers' tests such as == true, is_number() or is_array() simply do not hold.
Json js(shell::App& app, const std::string& body, const std::string& label = "main") {
    auto r = eval_js(app, label, body);
    if (!r) std::fprintf(stderr, "script failed: %s\n", r.error().c_str());
    return r ? *r : Json();
}

// Presses and releases the key through the XTest extension, so it arrives as real keyboard input.
// The flush matters: without it the events could sit in Xlib's buffer while the bench is already
// timing.
void press_f5(Display* d) {
    KeyCode code = XKeysymToKeycode(d, XK_F5);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XFlush(d);
}

// An empty list gives -1, which no real duration would, so a figure without samples stands out.
double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::ranges::sort(v);
    return v[v.size() / 2];
}

} // namespace

int main() {
    // DORIMA_BENCH_SHORT=1: the 10 s takes only, for a quick look at the start of a dictation.
    const std::vector<int> take_lengths =
        std::getenv("DORIMA_BENCH_SHORT") ? std::vector<int>{10} : std::vector<int>{10, 60};
    // The process id in the name keeps runs side by side out of each other's settings and tones.
    const auto dir = std::filesystem::temp_directory_path() / ("dorima-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "data" / "app.dorima");
    // Set before the shell starts, so the product finds the settings written below, with F5 as
    // hotkey and a signed-in account, in place of the user's own.
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    StandInService service({"--stream-interval-ms", "0"});
    if (!service.started()) return 1;
    const std::string token = StandInService::session_token("bench@dorima.app");
    if (token.empty()) return 1;
    std::ofstream(dir / "data" / "app.dorima" / "settings.json")
        << Json{{"hotkey", "F5"}, {"style", "clean"}, {"auth_token", token},
                {"auth_email", "bench@dorima.app"}}
               .dump(2);
    // The length of the tone sets the length of the take, since the second press follows its end.
    for (int seconds : {10, 60}) {
        std::string tone = (dir / ("tone" + std::to_string(seconds) + ".wav")).string();
        sh("sox -n -r 48000 -c 1 " + tone + " synth " + std::to_string(seconds) + " sine 440 vol 0.5");
    }
    Child target({PASTE_TARGET}, true);

    // Start and end of each command the page sends, on the wall clock the pages use too.
    std::map<std::string, std::pair<double, double>> last_call;
    // The first style read after the take came back: it splits the bytes' way down from their
    // way back up to be staged.
    std::optional<std::pair<double, double>> style_after_stop;
    std::vector<double> mic_live, overlay_shown, text_to_keys;
    // Keyed by take length in seconds, 10 or 60.
    std::map<int, std::vector<double>> own_share;
    // Where the time goes: each step's own duration, by take length.
    std::map<std::string, std::vector<double>> steps;
    int round = 0;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 1;

    int status = run_real_shell(
        linux_platform(), startup_steps(),
        [&](shell::App& app) {
            if (!wait_for_page(app, "main") || !wait_for_page(app, "overlay")) return;
            // The signed-in view has to be up before the first press; a page that has merely
            // loaded is not enough.
            if (!wait_until([&] { return js(app, "return !document.getElementById('app-main').hidden;") == true; }, 15s))
                return;
            // The poll runs only when a round has armed __waitMic, and disarms it at once so that
            // the second press, which sends the same event, does not start another. A snapshot of
            // 44 bytes is a bare WAV header; anything longer means samples have arrived. Errors
            // are swallowed because the recording may not have begun yet.
            js(app, R"(
                const b = window.__dorimaBridge;
                // The pages' wall clock, the one the benchmark reads: Date.now() is in whole
                // milliseconds, floored, hence the half; timeOrigin + now() can be several
                // milliseconds off it in WebKit.
                const now = () => Date.now() + 0.5;
                await b.listen('hotkey-pressed', async () => {
                    if (window.__waitMic !== true) return;
                    window.__tEvent = now();
                    window.__waitMic = false;
                    for (;;) {
                        try { if ((await b.invoke('snapshot_recent', {seconds: 1})).length > 44) break; } catch {}
                    }
                    window.__tMic = now();
                });
                return true;)");
            // Only a payload of true is noted, so the overlay's hiding does not overwrite the time
            // it was shown.
            js(app, R"(
                await window.__dorimaBridge.listen('overlay-visible', (e) => {
                    if (e.payload === true) window.__tShown = Date.now() + 0.5;
                });
                return true;)",
               "overlay");
            // The overlay's showing on its own, outside a dictation.
            for (int run = 0; run < 5; ++run) {
                Json t = js(app, R"(
                    const b = window.__dorimaBridge;
                    const t0 = performance.now();
                    await b.invoke('window:show', {label: 'overlay'});
                    const t1 = performance.now();
                    await b.invoke('configure_overlay');
                    const t2 = performance.now();
                    await b.invoke('window:hide', {label: 'overlay'});
                    return [t1 - t0, t2 - t1, performance.now() - t2];)");
                if (!t.is_array()) return;
                steps["overlay_window_show"].push_back(t[0].get<double>());
                steps["overlay_configure"].push_back(t[1].get<double>());
                steps["overlay_window_hide"].push_back(t[2].get<double>());
                // A condition that never holds turns wait_until into a plain pause, here to let
                // the overlay settle between rounds.
                wait_until([] { return false; }, 200ms);
            }
            for (int seconds : take_lengths) {
                for (int run = 0; run < (seconds == 10 ? 5 : 3); ++run) {
                    // The microphone poll competes with the start for the main thread: the two
                    // figures come from alternate runs.
                    const bool poll_mic = (++round % 2) == 1;
                    // Cleared before the press: null fails the is_number() tests below, so a time
                    // left from the round before cannot be taken for this one.
                    js(app, std::string("window.__waitMic = ") + (poll_mic ? "true" : "false") +
                                "; window.__tMic = null; return null;");
                    js(app, "window.__tShown = null; return null;", "overlay");
                    const double pressed = epoch_ms();
                    press_f5(display);
                    if (poll_mic && !wait_until([&] { return js(app, "return window.__tMic;").is_number(); }, 5s))
                        return;
                    // Waited for in every round, polled or not, so the tone starts only once the
                    // overlay has come up.
                    if (!wait_until([&] { return js(app, "return window.__tShown;", "overlay").is_number(); }, 5s)) return;
                    if (poll_mic) {
                        mic_live.push_back(js(app, "return window.__tMic;").get<double>() - pressed);
                        steps["hotkey_event_in_page"].push_back(js(app, "return window.__tEvent;").get<double>() - pressed);
                    }
                    // Measured from the key press to the end of the command, so it includes the
                    // hotkey's way to the page as well as the command itself.
                    steps["start_recording_returned"].push_back(last_call["start_recording"].second - pressed);
                    steps["configure_overlay_returned"].push_back(last_call["configure_overlay"].second - pressed);
                    if (!poll_mic) overlay_shown.push_back(js(app, "return window.__tShown;", "overlay").get<double>() - pressed);
                    // Returns when playback is over; the 120 s limit leaves room for the 60 s
                    // tone.
                    play_into_microphone((dir / ("tone" + std::to_string(seconds) + ".wav")).string(),
                                         [](auto done) { return wait_until(done, 120s); });
                    const double second = epoch_ms();
                    // Forgotten before the second press, or the wait below would end at once on
                    // the previous round's paste. With stop_recording gone too, a get_style is
                    // taken as the one after the stop only once this round's stop has been
                    // handled.
                    last_call.erase("paste");
                    last_call.erase("stop_recording");
                    style_after_stop.reset();
                    press_f5(display);
                    if (!wait_until([&] { return last_call.contains("paste") && last_call["paste"].second > 0; }, 30s))
                        return;
                    // A performance mark counts from the page's own time origin, so it is moved to
                    // the wall clock by the present difference of the two. If Date.now() is
                    // 1000000 and performance.now() 4000.5, the difference is 996000 and a mark at
                    // 3900 becomes 999900. The second value is the service time in milliseconds,
                    // read from the page's log line.
                    Json final_text = js(app, R"(
                        const m = performance.getEntriesByName('dorima:final-text').at(-1);
                        const line = document.getElementById('log').textContent.match(/final transcribed in (\d+)ms/);
                        const wall = Date.now() + 0.5 - performance.now();
                        return [wall + m.startTime, Number(line[1])];)");
                    const auto [paste_start, paste_end] = last_call["paste"];
                    text_to_keys.push_back(paste_end - final_text[0].get<double>());
                    // From the second press to the end of the paste, less the service's time: a
                    // paste ending 900 ms after the press with 600 ms in the log leaves 300 ms.
                    own_share[seconds].push_back(paste_end - second - final_text[1].get<double>());
                    const std::string take = "_" + std::to_string(seconds) + "s_take";
                    // The commands' own durations inside the router, without the bridge on either
                    // side.
                    for (const char* step : {"stop_recording", "pending_save", "paste"})
                        steps[step + take].push_back(last_call[step].second - last_call[step].first);
                    steps["stop_recording_called" + take].push_back(last_call["stop_recording"].first - second);
                    // The take's bytes into the page and back out to be staged.
                    steps["stop_to_save" + take].push_back(last_call["pending_save"].first - last_call["stop_recording"].second);
                    // Splits the figure above in two, with the get_style call itself lying
                    // between: the two parts and that call add up to stop_to_save.
                    if (style_after_stop) {
                        steps["stop_to_style" + take].push_back(style_after_stop->first -
                                                                last_call["stop_recording"].second);
                        steps["style_to_save" + take].push_back(last_call["pending_save"].first -
                                                                style_after_stop->second);
                    }
                    // The upload's start is not observed but worked back: the moment of the final
                    // text less the logged duration, which is in whole milliseconds.
                    const double upload_start = final_text[0].get<double>() - final_text[1].get<double>();
                    steps["save_to_upload" + take].push_back(upload_start - last_call["pending_save"].second);
                    steps["final_text_to_paste_call" + take].push_back(paste_start - final_text[0].get<double>());
                    // The next press must find the overlay hidden, or there would be no new
                    // showing to time.
                    wait_until([&] { return !app.is_window_visible("overlay"); }, 5s);
                    wait_until([] { return false; }, 300ms);
                }
            }
        },
        [&](shell::Setup& setup) {
            auto product = setup.router;
            // Wraps the product's router, held by value since the local does not outlive this
            // callback, and passes its answer on unchanged. The clock is read right around the
            // call.
            setup.router = [&, product](shell::App& app, const shell::Caller& caller, const std::string& name,
                                        const Json& args) -> std::optional<shell::CommandResult> {
                const double began = epoch_ms();
                auto result = product(app, caller, name, args);
                // Keeps just the latest call of each name, so the driver has to read an entry
                // before the same command comes round again.
                last_call[name] = {began, epoch_ms()};
                if (name == "get_style" && last_call.contains("stop_recording") &&
                    !style_after_stop)
                    style_after_stop = last_call[name];
                return result;
            };
        });
    XCloseDisplay(display);
    std::filesystem::remove_all(dir);
    // The last length asked for is the last measured, so if it has no results the driver stopped
    // early. In the short run that is the 10 s take.
    if (status != 0 || own_share[take_lengths.back()].empty()) return 1;
    std::printf("dictation_f5_to_microphone_live: %.1f ms\n", median(mic_live));
    std::printf("dictation_f5_to_overlay_shown: %.1f ms\n", median(overlay_shown));
    std::printf("dictation_final_text_to_paste_keys: %.1f ms\n", median(text_to_keys));
    std::printf("dictation_own_share_10s_take: %.1f ms\n", median(own_share[10]));
    // Looking up 60 in a short run creates an empty entry, and the line is left out.
    if (!own_share[60].empty()) std::printf("dictation_own_share_60s_take: %.1f ms\n", median(own_share[60]));
    for (const auto& [step, times] : steps) std::printf("dictation_step_%s: %.1f ms\n", step.c_str(), median(times));
    return 0;
}
