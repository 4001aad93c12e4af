// The cost of the real product at rest, on every screen a user may leave it on: the CPU share
// of one core and the wake-ups per minute of the product's process and every process it started
// (the WebKit processes), over 30 s with nothing happening. First the screens, driven in the
// real shell and pages: the sign-in steps (e-mail, password, code, each with its field focused),
// the signed-in window shown and its panels (support, tickets, password). Then the real binary
// waiting in the tray, signed in with the main window hidden: PSS per kind of process and the
// rest figures after start-up and again a minute after ten dictations through the stand-in
// service; and that window shown again with the ten texts in its history.
// cpp-httplib before the X11 headers, whose macros (Success, None…) clash with its names.
#include <httplib.h>

#include "gtk_harness.h"
#include "stand_in_service.h"
#include "x11_test_support.h"

#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace dorima;
using namespace dorima::testing;
using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Fields of /proc/<pid>/stat after the command name (which may hold spaces): field 3 is [0].
std::vector<std::string> stat_fields(const fs::path& stat) {
    std::string text = read_text(stat);
    std::vector<std::string> fields;
    auto close = text.rfind(')');
    if (close == std::string::npos)
        return fields;
    std::istringstream rest(text.substr(close + 1));
    for (std::string field; rest >> field;)
        fields.push_back(field);
    return fields;
}

// The product's process and all its descendants. When the product runs inside the bench, the
// stand-in service is the bench's child too: it is left out with whatever it started.
std::set<pid_t> process_tree(pid_t root) {
    std::map<pid_t, pid_t> parent;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        if (read_text(entry.path() / "comm").starts_with("dorima-devserv"))
            continue;
        auto fields = stat_fields(entry.path() / "stat");
        if (fields.size() > 1)
            parent[std::stoi(name)] = std::stoi(fields[1]);
    }
    std::set<pid_t> tree{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (auto [pid, ppid] : parent)
            if (tree.contains(ppid) && tree.insert(pid).second)
                grew = true;
    }
    return tree;
}

// Names in the figures: the core process, WebKit's web and network processes.
std::string kind_of(pid_t pid, pid_t root) {
    if (pid == root)
        return "core";
    std::string comm = read_text(fs::path("/proc") / std::to_string(pid) / "comm");
    if (comm.starts_with("WebKitWebProces"))
        return "web";
    if (comm.starts_with("WebKitNetworkPr"))
        return "network";
    std::string name;
    for (char c : comm)
        if (std::isalnum(static_cast<unsigned char>(c)))
            name += static_cast<char>(std::tolower(c));
    return name.empty() ? "other" : name;
}

struct Usage {
    long ticks = 0;                 // user + system CPU time of the process
    std::map<pid_t, long> switches; // context switches per thread: each a wake-up or a preemption
    std::map<pid_t, std::string> names; // of the threads, for the diagnostic lines
};

Usage usage_of(pid_t pid) {
    Usage usage;
    const fs::path dir = fs::path("/proc") / std::to_string(pid);
    auto fields = stat_fields(dir / "stat");
    if (fields.size() > 12)
        usage.ticks = std::stol(fields[11]) + std::stol(fields[12]);
    std::error_code error;
    for (const auto& task : fs::directory_iterator(dir / "task", error)) {
        std::ifstream in(task.path() / "status");
        long n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("voluntary_ctxt_switches:") ||
                line.starts_with("nonvoluntary_ctxt_switches:"))
                n += std::stol(line.substr(line.find(':') + 1));
        const pid_t thread = std::stoi(task.path().filename());
        usage.switches[thread] = n;
        std::string name = read_text(task.path() / "comm");
        usage.names[thread] = name.substr(0, name.find('\n'));
    }
    return usage;
}

// Memory of a process: PSS (shared pages split among all their users, on the whole machine)
// and USS (pages of its own alone, which other programs running meanwhile do not change).
struct Memory {
    double pss = 0, uss = 0; // MB
};

Memory memory_of(pid_t pid) {
    Memory memory;
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "smaps_rollup");
    for (std::string line; std::getline(in, line);) {
        const double mb = line.find(':') == std::string::npos
                              ? 0
                              : std::atof(line.c_str() + line.find(':') + 1) / 1024;
        if (line.starts_with("Pss:"))
            memory.pss = mb;
        if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:"))
            memory.uss += mb;
    }
    return memory;
}

double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v.empty() ? -1 : v[v.size() / 2];
}

// PSS per kind of process (medians of a few samples) and in total, and the total USS, in MB.
void print_memory(const std::string& when, pid_t root) {
    std::map<std::string, std::vector<double>> samples;
    std::vector<double> totals, private_totals;
    std::size_t processes = 0;
    for (int i = 0; i < 3; ++i) {
        if (i)
            std::this_thread::sleep_for(1s);
        std::map<std::string, double> sum;
        double total = 0, private_total = 0;
        auto tree = process_tree(root);
        processes = tree.size();
        for (pid_t pid : tree) {
            Memory memory = memory_of(pid);
            sum[kind_of(pid, root)] += memory.pss;
            total += memory.pss;
            private_total += memory.uss;
        }
        for (auto& [kind, mb] : sum)
            samples[kind].push_back(mb);
        totals.push_back(total);
        private_totals.push_back(private_total);
    }
    std::printf("rest_%s_pss_total: %.1f MB\n", when.c_str(), median(totals));
    for (auto& [kind, values] : samples)
        std::printf("rest_%s_pss_%s: %.1f MB\n", when.c_str(), kind.c_str(), median(values));
    std::printf("rest_%s_uss_total: %.1f MB\n", when.c_str(), median(private_totals));
    std::printf("rest_%s_processes: %zu count\n", when.c_str(), processes);
}

// How the bench waits while it measures: asleep when the product is another process, running
// the main loop (asleep until something is due, as the product's own) when it runs inside.
using Wait = std::function<void(std::chrono::seconds)>;

void sleep_for(std::chrono::seconds span) {
    std::this_thread::sleep_for(span);
}

void run_main_loop_for(std::chrono::seconds span) {
    bool due = false;
    g_timeout_add(
        static_cast<guint>(std::chrono::milliseconds(span).count()),
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &due);
    while (!due)
        g_main_context_iteration(nullptr, TRUE);
}

// CPU share of one core and wake-ups per minute, summed over every process, over `span`; on
// standard error, the threads that woke most, to tell what keeps the product awake.
void print_cpu(const std::string& when, pid_t root, std::chrono::seconds span,
               const Wait& wait = sleep_for) {
    std::map<pid_t, Usage> before;
    for (pid_t pid : process_tree(root))
        before[pid] = usage_of(pid);
    const auto began = std::chrono::steady_clock::now();
    wait(span);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    long ticks = 0, switches = 0;
    std::map<std::string, long> switches_by_kind;
    std::vector<std::pair<long, std::string>> threads;
    for (pid_t pid : process_tree(root)) {
        Usage now = usage_of(pid);
        Usage was = before.contains(pid) ? before[pid] : Usage{};
        ticks += now.ticks - was.ticks;
        // Threads that ended meanwhile are not counted; those that began count from zero.
        for (auto [thread, n] : now.switches) {
            const long woke = n - (was.switches.contains(thread) ? was.switches[thread] : 0);
            switches += woke;
            switches_by_kind[kind_of(pid, root)] += woke;
            threads.emplace_back(woke, kind_of(pid, root) + "/" + now.names[thread]);
        }
    }
    std::printf("%s_cpu: %.3f %%\n", when.c_str(), 100.0 * ticks / sysconf(_SC_CLK_TCK) / seconds);
    std::printf("%s_wakeups: %.0f /min\n", when.c_str(), switches * 60.0 / seconds);
    for (auto& [kind, n] : switches_by_kind)
        std::printf("%s_wakeups_%s: %.0f /min\n", when.c_str(), kind.c_str(), n * 60.0 / seconds);
    std::ranges::sort(threads, std::greater{});
    std::string busiest;
    for (std::size_t i = 0; i < std::min<std::size_t>(4, threads.size()); ++i)
        busiest += " " + threads[i].second + " " +
                   std::to_string(std::lround(threads[i].first * 60.0 / seconds));
    std::fprintf(stderr, "%s: busiest threads (wake-ups/min):%s\n", when.c_str(), busiest.c_str());
    std::fflush(stdout);
}

// The product's biggest viewable top-level window: the main window (the overlay is smaller).
Window main_window(Display* display, pid_t pid) {
    Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    Window root_return, parent_return, *children = nullptr, found = 0;
    unsigned count = 0;
    long best = 0;
    XQueryTree(display, DefaultRootWindow(display), &root_return, &parent_return, &children,
               &count);
    for (unsigned i = 0; i < count; ++i) {
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        bool ours = XGetWindowProperty(display, children[i], net_wm_pid, 0, 1, False, XA_CARDINAL,
                                       &type, &format, &n, &after, &data) == Success &&
                    data && n == 1 &&
                    static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
        if (data)
            XFree(data);
        XWindowAttributes attributes;
        if (!ours || !XGetWindowAttributes(display, children[i], &attributes) ||
            attributes.map_state != IsViewable)
            continue;
        if (long area = long(attributes.width) * attributes.height; area > best) {
            best = area;
            found = children[i];
        }
    }
    if (children)
        XFree(children);
    return found;
}

void press(Display* display, KeySym key) {
    KeyCode code = XKeysymToKeycode(display, key);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XFlush(display);
}

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The main page of the product running inside the bench, driven by element ids.
struct MainPage {
    shell::App& app;

    Json run(const std::string& body) {
        auto result = eval_js(app, "main", body);
        if (!result)
            std::fprintf(stderr, "page script failed: %s\n", result.error().c_str());
        return result ? *result : Json();
    }
    bool shown(const std::string& id) {
        return wait_until(
            [&] {
                return run("const e = document.getElementById(" + Json(id).dump() +
                           "); return !!e && !e.hidden && e.offsetParent !== null;") == true;
            },
            15s);
    }
    void click(const std::string& id) {
        run("document.getElementById(" + Json(id).dump() + ").click(); return null;");
    }
    // Types a value as the user would have, then presses the form's button.
    void submit(const std::string& input, const std::string& value, const std::string& button) {
        run("const i = document.getElementById(" + Json(input).dump() +
            "); i.value = " + Json(value).dump() +
            "; i.dispatchEvent(new Event('input', {bubbles: true})); return null;");
        click(button);
    }
};

// The sign-in code the stand-in "mailed" to an address.
std::string mailed_code(const std::string& email) {
    httplib::Client service("127.0.0.1", 8787);
    auto answer = service.Get("/dev/last-code?email=" + email);
    if (!answer || answer->status != 200)
        return {};
    auto code = Json::parse(answer->body, nullptr, false)["code"];
    return code.is_string() ? code.get<std::string>() : std::string();
}

// Every screen of the main window, in the real shell and pages running inside the bench: its
// rest figures once it has settled. False when a screen could not be reached.
bool measure_screens(Display* display, const std::string& password_email,
                     const std::string& code_email) {
    bool reached = true;
    // A screen settles first: a change of the page's height makes WebKit show and fade its
    // overlay scrollbar for a few seconds.
    auto measure = [](const std::string& screen, std::chrono::seconds settle) {
        run_main_loop_for(settle);
        print_cpu("rest_" + screen, getpid(), 30s, run_main_loop_for);
    };
    run_real_shell(linux_platform(), startup_steps(), [&](shell::App& app) {
        MainPage page{app};
        auto reach = [&](const std::string& id) {
            if (!page.shown(id)) {
                std::fprintf(stderr, "#%s was not shown\n", id.c_str());
                reached = false;
            }
            return reached;
        };
        if (!wait_for_page(app, "main") || !reach("auth-step-email"))
            return;
        // The user brings the window to the front; the step's field has the focus.
        sh("xdotool windowfocus --sync " + std::to_string(main_window(display, getpid())));
        measure("signin_email", 10s);

        page.submit("auth-email", password_email, "auth-email-submit");
        if (!reach("auth-step-password"))
            return;
        measure("signin_password", 10s);

        page.click("auth-back-from-password");
        if (!reach("auth-step-email"))
            return;
        page.submit("auth-email", code_email, "auth-email-submit");
        if (!reach("auth-step-code"))
            return;
        measure("signin_code", 10s);

        page.submit("auth-code", mailed_code(code_email), "auth-code-submit");
        if (!reach("app-main") || !reach("billing-row"))
            return;
        // The first seconds after a sign-in are busy (the signed-in start-up, its drawing).
        measure("main_shown", 20s);

        page.click("support-btn");
        if (!reach("support-panel"))
            return;
        measure("main_support", 10s);
        page.click("support-cancel");

        page.click("support-tickets-btn");
        if (!reach("support-tickets-panel"))
            return;
        measure("main_tickets", 10s);
        page.click("support-tickets-btn");

        page.click("set-password-btn");
        if (!reach("set-password-panel"))
            return;
        measure("main_set_password", 10s);
        page.click("set-password-cancel");
    });
    return reached;
}

} // namespace

int main() {
    if (!std::getenv("DORIMA_TEST_ENV")) {
        std::fprintf(stderr, "run under scripts/test-env\n");
        return 1;
    }
    const fs::path dir =
        fs::temp_directory_path() / ("dorima-bench-rest-" + std::to_string(getpid()));
    fs::create_directories(dir / "screens" / "app.dorima");
    fs::create_directories(dir / "data" / "app.dorima");
    StandInService service({"--stream-interval-ms", "0"});
    if (!service.started())
        return 1;
    // An account with a password, whose sign-in asks for it; the other gets a code.
    const std::string password_email = "password@dorima.app";
    httplib::Client client("127.0.0.1", 8787);
    auto password_set =
        client.Post("/auth/set-password",
                    {{"Authorization", "Bearer " + StandInService::session_token(password_email)}},
                    Json{{"newPassword", "rest-bench-password"}}.dump(), "application/json");
    auto session =
        client.Post("/dev/session", R"({"email":"rest@dorima.app"})", "application/json");
    if (!password_set || password_set->status != 200 || !session || session->status != 200)
        return 1;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 1;
    std::error_code ignored;

    // Signed out at first: nothing stored yet, in the secret store either.
    setenv("XDG_DATA_HOME", (dir / "screens").c_str(), 1);
    if (!measure_screens(display, password_email, "rest@dorima.app")) {
        XCloseDisplay(display);
        fs::remove_all(dir, ignored);
        return 1;
    }

    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    std::ofstream(dir / "data" / "app.dorima" / "settings.json") << Json{
        {"hotkey", "F5"},
        {"style", "clean"},
        {"auth_token", Json::parse(session->body)["token"]},
        {"auth_email", "rest@dorima.app"}}.dump(2);
    const std::string tone = (dir / "tone.wav").string();
    sh("sox -n -r 48000 -c 1 " + tone + " synth 2 sine 440 vol 0.5");

    int status = 1;
    {
        Child target({PASTE_TARGET}, true);
        Child product({DORIMA_BIN});
        const pid_t root = product.pid();
        const auto started = std::chrono::steady_clock::now();
        Window main = 0;
        poll_until([&] { return (main = main_window(display, root)) != 0; }, 20s);
        // The user closes the main window; the product stays in the tray.
        std::this_thread::sleep_for(5s);
        sh("xdotool windowfocus --sync " + std::to_string(main) + " key ctrl+w");
        XWindowAttributes attributes{};
        if (!main || !poll_until(
                         [&] {
                             return !XGetWindowAttributes(display, main, &attributes) ||
                                    attributes.map_state != IsViewable;
                         },
                         5s)) {
            std::fprintf(stderr, "the main window did not hide\n");
        } else {
            std::this_thread::sleep_until(started + 20s);
            print_memory("startup", root);
            print_cpu("rest_startup", root, 30s);

            // Ten dictations into another application, each until its text arrived.
            auto id = target.last("window ");
            sh("xdotool windowfocus --sync " + (id ? *id : std::string("0")));
            int delivered = 0;
            for (int i = 0; i < 10; ++i) {
                const std::size_t texts = std::ranges::count_if(
                    target.lines(), [](auto& l) { return l.starts_with("text "); });
                press(display, XK_F5);
                std::this_thread::sleep_for(1s);
                sh("paplay -d vmic_sink " + tone);
                press(display, XK_F5);
                if (poll_until(
                        [&] {
                            return std::size_t(std::ranges::count_if(target.lines(), [](auto& l) {
                                       return l.starts_with("text ");
                                   })) > texts;
                        },
                        20s))
                    ++delivered;
                std::this_thread::sleep_for(1s);
            }
            if (delivered == 10) {
                // Back at rest for a minute: what a take held is given back by then.
                std::this_thread::sleep_for(60s);
                print_memory("after_dictations", root);
                print_cpu("rest_after_dictations", root, 30s);
                // Launched again, the running instance shows its window: the ten texts listed.
                Child again({DORIMA_BIN});
                if (poll_until([&] { return (main = main_window(display, root)) != 0; }, 10s)) {
                    sh("xdotool windowfocus --sync " + std::to_string(main));
                    std::this_thread::sleep_for(5s);
                    print_cpu("rest_main_history", root, 30s);
                    status = 0;
                } else {
                    std::fprintf(stderr, "a second launch did not show the main window\n");
                }
            } else {
                std::fprintf(stderr, "%d of 10 dictations delivered\n", delivered);
            }
        }
    }
    XCloseDisplay(display);
    // What the product's processes still write as they end may come in meanwhile: left behind.
    fs::remove_all(dir, ignored);
    return status;
}
