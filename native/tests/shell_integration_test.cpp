// The real GTK/WebKitGTK shell with the real embedded pages, under a private X display.
#include "gtk_harness.h"

#include <gtk/gtk.h>

#include <gtest/gtest.h>
// After GoogleTest: X11 defines None and Bool as macros.
#include <gdk/gdkx.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

using namespace dorima;
using namespace dorima::testing;
using shell::Json;

namespace {

// Test commands in front of the product's own router.
void add_test_commands(shell::Setup& setup) {
    // The current router is copied before it is replaced. A lambda that looked up setup.router
    // when called would find itself and recurse without end.
    auto product = setup.router;
    setup.router = [product](shell::App& app, const shell::Caller& caller, const std::string& name,
                             const Json& args) -> std::optional<shell::CommandResult> {
        // Echoing the arguments sends a value through both conversions, page to core and back.
        if (name == "test_echo") return shell::CommandResult(args);
        if (name == "test_fail") return shell::CommandResult(std::unexpected(std::string("запись не удалась: it failed")));
        return product(app, caller, name, args);
    };
}

// Runs a script in the main page. A failed script fails the test but does not stop it: the caller
// gets a null Json, so its own comparison normally fails too and nothing reads an empty result.
Json eval_ok(shell::App& app, const std::string& body) {
    auto result = eval_js(app, "main", body);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : Json();
}

// WebKit's web processes this process started.
int web_processes() {
    // Counts direct children of this process by reading /proc/<pid>/stat, which begins with the
    // pid, the name in parentheses, the state and the parent's pid.
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        // Entries that are not all digits, such as /proc/meminfo, are not processes.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // A process name may itself hold spaces or parentheses, so the fields are counted from the
        // last ")". If the process has gone since the listing, the text is empty and the entry is
        // skipped. The kernel cuts names to 15 characters, hence "WebKitWebProces".
        auto close = text.rfind(')');
        if (close == std::string::npos || !text.starts_with(pid + " (WebKitWebProces"))
            continue;
        // Skips the parenthesis and the space: "812 (WebKitWebProces) S 800 ..." leaves "S 800
        // ...", so the state is S and the parent 800.
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        // A zombie has ended and just waits to be reaped, so it is not counted.
        if (rest >> state >> parent && parent == getpid() && state != "Z") ++count;
    }
    return count;
}

} // namespace

TEST(RealShell, MainWindowOpensWithItsTitleAndSize) {
    // Filled in while the shell runs and compared after it has ended. If the page never comes up,
    // the ASSERT leaves the lambda alone, and the untouched values then fail the checks below.
    std::string title;
    int width = 0, height = 0;
    bool visible = false;
    int status = run_real_shell(Platform{}, startup_steps(), [&](shell::App& app) {
        ASSERT_TRUE(wait_for_page(app, "main"));
        // The overlay may carry the same title; the main window is the decorated one.
        for (GList* l = gtk_window_list_toplevels(); l; l = l->next) {
            GtkWindow* w = GTK_WINDOW(l->data);
            // The title is tested first because GTK returns null for a window without one, which
            // could not be assigned to a string.
            if (!gtk_window_get_title(w) || !gtk_window_get_decorated(w)) continue;
            title = gtk_window_get_title(w);
            gtk_window_get_size(w, &width, &height);
            visible = gtk_widget_get_visible(GTK_WIDGET(w));
        }
        EXPECT_TRUE(app.is_window_visible("main"));
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(title, "ДОРИМА");
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 560);
    EXPECT_TRUE(visible);
}

TEST(RealShell, PageCallsCommandsAndRejectionsCarryTheExactText) {
    int status = run_real_shell(Platform{}, startup_steps(), [](shell::App& app) {
        ASSERT_TRUE(wait_for_page(app, "main"));
        // The JSON library reads a braced pair that starts with a string as an object member, so
        // the expected value is {"a": [1, "б"]}. The extra parentheses keep the commas away from
        // the macro.
        EXPECT_EQ(eval_ok(app, "return await window.__dorimaBridge.invoke('test_echo', {a: [1, 'б']});"),
                  (Json{{"a", {1, "б"}}}));
        // The reason is the text itself, not an Error.
        const char* rejected = R"(
            const calls = [
              ['test_fail', {}],
              ['snapshot_recent', {seconds: 8.5}],
              ['start_recording', {}],
              ['no_such_command', {}],
              ['window:close', {label: 'main'}],
              ['window:create', {label: 'x'}],
              ['opener:open_url', {url: 'file:///etc/passwd'}],
            ];
            const out = [];
            for (const [cmd, args] of calls) {
              try { await window.__dorimaBridge.invoke(cmd, args); out.push('resolved'); }
              catch (reason) { out.push(typeof reason + ':' + `${reason}`); }
            }
            return out;)";
        // One entry per call, in the order of the list. The typeof prefix tells a plain string
        // from an Error, which would give "object:Error: ...", and a call that wrongly succeeds
        // shows up as "resolved" in its place.
        EXPECT_EQ(eval_ok(app, rejected),
                  (Json{"string:запись не удалась: it failed",
                        "string:invalid args `seconds` for command `snapshot_recent`: expected an unsigned 32-bit integer",
                        "string:invalid args `streaming` for command `start_recording`: missing required key `streaming`",
                        "string:command no_such_command not found",
                        "string:not allowed: window:close",
                        "string:not allowed: window:create",
                        "string:not allowed to open url: file:///etc/passwd"}));
        EXPECT_TRUE(app.has_window("main")) << "the refused close did not close";
        EXPECT_EQ(eval_ok(app, "return await window.__dorimaBridge.app.getVersion();"), "2.0.0-45");
    }, add_test_commands);
    EXPECT_EQ(status, 0);
}

TEST(RealShell, EventsReachThePageFromOtherThreadsAndBeforeItIsReady) {
    int status = run_real_shell(
        Platform{}, startup_steps(),
        [](shell::App& app) {
            ASSERT_TRUE(wait_for_page(app, "main"));
            // Sent by the start-up hook below, long before the overlay page had a bridge: it
            // waits for the page, whose listener shows it.
            ASSERT_TRUE(wait_for_page(app, "overlay"));
            // An event may still be on its way when the page is ready, so the text is polled. A
            // script that fails counts as not there yet.
            EXPECT_TRUE(wait_until([&] {
                auto chip = eval_js(app, "overlay", "return document.getElementById('quota').textContent;");
                return chip && *chip == "sent early";
            }, std::chrono::seconds(3)));
            // Listen first, then broadcast from a thread that is not the main thread.
            eval_ok(app, R"(
                window.__got = [];
                await window.__dorimaBridge.listen('test-thread', (e) => window.__got.push(e.payload));
                return null;)");
            // join() blocks this thread while the other one sends, so emit must not wait for work
            // on the blocked thread, or the test would hang. The text mixes a line separator, both
            // quotes and a closing script tag, which would break a payload pasted unescaped into a
            // script.
            std::thread([&app] {
                for (int i = 0; i < 3; ++i) app.emit("test-thread", Json{{"n", i}, {"text", "ü\u2028\"'</script>"}});
            }).join();
            // Delivery is asynchronous: the number of events is awaited first, then contents and
            // order are compared in one go.
            ASSERT_TRUE(wait_until([&] {
                auto got = eval_js(app, "main", "return window.__got.length;");
                return got && *got == 3;
            }));
            EXPECT_EQ(eval_ok(app, "return window.__got;"),
                      (Json{{{"n", 0}, {"text", "ü\u2028\"'</script>"}},
                            {{"n", 1}, {"text", "ü\u2028\"'</script>"}},
                            {{"n", 2}, {"text", "ü\u2028\"'</script>"}}}));
        },
        [](shell::Setup& setup) {
            // Keeps the product's start-up and runs it first. Its result is returned unchanged, so
            // a failed start is still reported as one.
            auto startup = setup.startup;
            setup.startup = [startup](shell::App& app) {
                auto started = startup(app);
                app.emit("overlay-quota", Json{{"label", "sent early"}, {"tone", "ok"}});
                return started;
            };
        });
    EXPECT_EQ(status, 0);
}

TEST(RealShell, ByteArraysRoundTripUnchanged) {
    int status = run_real_shell(Platform{}, startup_steps(), [](shell::App& app) {
        ASSERT_TRUE(wait_for_page(app, "main"));
        // The sizes cover the empty array, both sides of 64 KiB and several megabytes. The pattern
        // starts 7, 138, 13; since 131 is odd, it runs through all 256 byte values before
        // repeating, so a lost, shifted or re-encoded byte shows. The result must also be a
        // Uint8Array, even when empty.
        const char* script = R"(
            const results = [];
            for (const n of [0, 5, 65536, 65537, 5760044]) {
              const bytes = new Uint8Array(n);
              for (let i = 0; i < n; i++) bytes[i] = (i * 131 + 7) & 255;
              const back = (await window.__dorimaBridge.invoke('test_echo', {wav: bytes})).wav;
              let same = back instanceof Uint8Array && back.length === n;
              for (let i = 0; same && i < n; i++) same = back[i] === bytes[i];
              results.push(same);
            }
            // Plain arrays of numbers are still accepted.
            const plain = (await window.__dorimaBridge.invoke('test_echo', {wav: [0, 255, 7]})).wav;
            results.push(Array.from(plain).join(','));
            return results;)";
        EXPECT_EQ(eval_ok(app, script), (Json{true, true, true, true, true, "0,255,7"}));
    }, [](shell::Setup& setup) {
        // This has to come first: the router taken as inner below must already know the test
        // commands, because test_echo without a wav argument is passed on to it.
        add_test_commands(setup);
        // Bytes come back as binary so they travel the compact way.
        auto inner = setup.router;
        setup.router = [inner](shell::App& app, const shell::Caller& caller, const std::string& name,
                               const Json& args) -> std::optional<shell::CommandResult> {
            if (name != "test_echo" || !args.contains("wav")) return inner(app, caller, name, args);
            // The checked arguments are echoed, not the raw ones, so the plain array of numbers
            // also passes through the check for a bytes argument. A failed check becomes the
            // call's rejection.
            auto checked = check_args(CommandSpec{"test_echo", {{"wav", ArgType::Bytes}}, nullptr}, args);
            if (!checked) return std::unexpected(checked.error());
            return shell::CommandResult(*checked);
        };
    });
    EXPECT_EQ(status, 0);
}

namespace {

// A file manager on the session bus, on a thread and connection of its own (the shell's call
// blocks its main loop): answers ShowItems and keeps the URIs it was given.
class FakeFileManager {
  public:
    FakeFileManager() {
        // Started in the body, when all members are initialised. In an initialiser list the thread
        // could use the mutex and the flag, declared after it, before they exist.
        thread_ = std::thread([this] { serve(); });
        // Waits at most 200 times 10 ms, about two seconds, for the bus name. Running out of time
        // raises nothing here; the test asks owned().
        for (int i = 0; i < 200 && !owned_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The loop is told to quit through its own context, since the serving thread is blocked inside
    // it. The callback captures nothing so that it can become a C function pointer, and gets the
    // loop as its data argument.
    ~FakeFileManager() {
        if (context_)
            g_main_context_invoke(
                context_,
                [](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop_);
        // The thread uses the members, so it must have ended before they are destroyed.
        thread_.join();
    }
    bool owned() const { return owned_; }
    // Returns a copy made under the lock, because the serving thread may be adding to the list.
    std::vector<std::string> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

  private:
    void serve() {
        context_ = g_main_context_new();
        // GDBus delivers method calls to the context that is the thread's default when the object
        // is registered. Without this push they would go to the main loop, which is blocked
        // waiting for the answer.
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // A connection of its own instead of the process-wide shared one, so that on the bus this
        // is a separate peer from the shell in the same process.
        GDBusConnection* bus =
            address ? g_dbus_connection_new_for_address_sync(
                          address,
                          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                          nullptr, nullptr, nullptr)
                    : nullptr;
        g_free(address);
        if (bus) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
                "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
                "<arg type='as' direction='in'/><arg type='s' "
                "direction='in'/></method></interface></node>",
                nullptr);
            static const GDBusInterfaceVTable vtable = {
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
                    auto* self = static_cast<FakeFileManager*>(data);
                    GVariantIter* uris = nullptr;
                    const gchar* startup = nullptr;
                    // The format reads as a tuple of an array of strings and one string; the array
                    // comes back as an iterator that has to be freed.
                    g_variant_get(parameters, "(ass)", &uris, &startup);
                    const gchar* uri = nullptr;
                    // "&s" lends a pointer into the message without copying; push_back makes the
                    // copy that outlives the call.
                    while (g_variant_iter_next(uris, "&s", &uri)) {
                        std::lock_guard lock(self->mutex_);
                        self->shown_.push_back(uri);
                    }
                    g_variant_iter_free(uris);
                    // An empty reply, as the method has no output. The caller waits for it, so it
                    // is sent after the URIs are stored.
                    g_dbus_method_invocation_return_value(invocation, nullptr);
                },
                nullptr,
                nullptr,
                {}};
            // The object is registered before the name is requested, so whoever sees the name on
            // the bus also finds the object behind it.
            g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                              node->interfaces[0], &vtable, this, nullptr, nullptr);
            g_dbus_node_info_unref(node);
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName",
                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u /* do not queue */),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                // The bus answers 1 when the caller became the primary owner. Another value means
                // that the name is held elsewhere and calls would not arrive here.
                owned_ = result == 1;
                g_variant_unref(reply);
            }
            // Runs even when the name was refused, and returns once the destructor's callback
            // quits it.
            g_main_loop_run(loop_);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        } else {
            owned_ = false;
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
    }

    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    // Atomic because the constructor polls it while the serving thread sets it.
    std::atomic<bool> owned_{false};
    std::mutex mutex_;
    std::vector<std::string> shown_;
};

} // namespace

TEST(RealShell, ALargeArraySentBackGoesUpAsAReferenceAndArrivesIntact) {
    // The cast keeps the low eight bits. The seed shifts every byte: seed 0 starts 7, 138 and seed
    // 1 starts 8, 139, so a mixed-up copy is noticed even though the lengths are equal.
    auto pattern_of = [](std::size_t n, std::size_t seed) {
        Json::binary_t::container_type bytes(n);
        for (std::size_t i = 0; i < n; ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 131 + 7 + seed);
        return bytes;
    };
    int status = run_real_shell(
        Platform{}, startup_steps(),
        [](shell::App& app) {
            ASSERT_TRUE(wait_for_page(app, "main"));
            // Uploads counted at the page's fetch; the core says whether the bytes it got are the
            // ones it sent.
            const char* script = R"(
            const b = window.__dorimaBridge;
            const realFetch = window.fetch;
            let uploads = 0;
            window.fetch = (url, init) => {
              if (String(url).startsWith('/__blob') && init?.method === 'POST') uploads++;
              return realFetch(url, init);
            };
            try {
              const out = [];
              const wav = await b.invoke('test_take', {n: 5760044, seed: 0});
              out.push(await b.invoke('test_check', {wav, n: 5760044, seed: 0}), uploads);
              // The copy was used up: the same array again goes up as bytes.
              out.push(await b.invoke('test_check', {wav, n: 5760044, seed: 0}), uploads);
              // Only the newest few copies are kept: the oldest of five is gone, and its
              // reference falls back to an upload.
              const takes = [];
              for (let seed = 1; seed <= 5; seed++) takes.push(await b.invoke('test_take', {n: 70000, seed}));
              out.push(await b.invoke('test_check', {wav: takes[0], n: 70000, seed: 1}), uploads);
              out.push(await b.invoke('test_check', {wav: takes[4], n: 70000, seed: 5}), uploads);
              return out;
            } finally {
              window.fetch = realFetch;
            })";
            // Each number is the running total of uploads after the check before it: none for the
            // first use, one when the same array is sent again, two after the oldest of the five,
            // and still two after the newest, which went up as a reference.
            EXPECT_EQ(eval_ok(app, script),
                      (Json{"intact", 0, "intact", 1, "intact", 2, "intact", 2}));
        },
        [&](shell::Setup& setup) {
            auto inner = setup.router;
            setup.router = [inner,
                            pattern_of](shell::App& app, const shell::Caller& caller,
                                        const std::string& name,
                                        const Json& args) -> std::optional<shell::CommandResult> {
                // Read before the name is known, so the defaults serve commands that carry neither
                // key.
                auto n = args.value("n", std::size_t{0});
                auto seed = args.value("seed", std::size_t{0});
                if (name == "test_take")
                    return shell::CommandResult(Json::binary(pattern_of(n, seed)));
                if (name == "test_check") {
                    const Json& wav = args.at("wav");
                    // The type is tested first, since get_binary throws on anything else. The cast
                    // compares the bytes alone, because the library's own comparison of binary
                    // values also looks at their subtype.
                    bool intact =
                        wav.is_binary() && static_cast<const Json::binary_t::container_type&>(
                                               wav.get_binary()) == pattern_of(n, seed);
                    return shell::CommandResult(Json(intact ? "intact" : "changed"));
                }
                return inner(app, caller, name, args);
            };
        });
    EXPECT_EQ(status, 0);
}

TEST(RealShell, APageRevealsAFileThroughTheFileManager) {
    // The fake has to own a well-known bus name, which on a user's own session bus may belong to
    // the real file manager.
    if (!std::getenv("DORIMA_TEST_ENV"))
        GTEST_SKIP() << "needs scripts/test-env (a private session bus)";
    FakeFileManager file_manager;
    ASSERT_TRUE(file_manager.owned());
    // The spaces in the name are there to be percent-encoded in the URI.
    const std::string file =
        (std::filesystem::temp_directory_path() / "dorima reveal test.wav").string();
    // The unnamed stream is closed at the end of the statement, so the file is complete before the
    // shell looks for it.
    std::ofstream(file) << "x";
    int status = run_real_shell(Platform{}, startup_steps(), [&](shell::App& app) {
        ASSERT_TRUE(wait_for_page(app, "main"));
        // dump() turns the path into a quoted and escaped literal for the script. A rejection is
        // caught and returned as text, so it appears in the comparison below instead of as a
        // failed script.
        Json answer = eval_ok(
            app,
            "try { return await window.__dorimaBridge.invoke('opener:reveal_item_in_dir', {path: " +
                Json(file).dump() + "}); } catch (e) { return 'failed: ' + e; }");
        EXPECT_EQ(answer, nullptr);
        Json missing =
            eval_ok(app, "try { await window.__dorimaBridge.invoke('opener:reveal_item_in_dir', "
                         "{path: '/no/such/file'}); return 'shown'; } catch (e) { return e; }");
        EXPECT_EQ(missing, "no such file to reveal: /no/such/file");
    });
    EXPECT_EQ(status, 0);
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    // Exactly one URI: the request for the missing path was turned down without reaching the file
    // manager.
    EXPECT_EQ(file_manager.shown(), std::vector<std::string>{uri});
    EXPECT_NE(std::string(uri).find("dorima%20reveal%20test.wav"), std::string::npos);
    g_free(uri);
    std::filesystem::remove(file);
}

// Each web process costs ~100 MB: the overlay's page lives in the main page's process.
TEST(RealShell, BothPagesLiveInOneWebProcess) {
    int processes = 0;
    int status = run_real_shell(Platform{}, startup_steps(), [&](shell::App& app) {
        ASSERT_TRUE(app.has_window("overlay"));
        // Both pages must be up before the count, since a single process could otherwise just mean
        // that the second had not started yet.
        ASSERT_TRUE(wait_for_page(app, "main"));
        ASSERT_TRUE(wait_for_page(app, "overlay"));
        // Both pages answer scripts and the bridge, each in its own window.
        EXPECT_EQ(eval_ok(app, "return location.pathname;"), "/index.html");
        // Asked through eval_js, because eval_ok always talks to the main page.
        auto overlay = eval_js(app, "overlay", "return [location.pathname, typeof window.__dorimaBridge];");
        ASSERT_TRUE(overlay) << overlay.error();
        EXPECT_EQ(*overlay, Json::array({"/overlay.html", "object"}));
        // Counted while the shell is still running, as its web processes need not outlive it.
        processes = web_processes();
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(processes, 1);
}

// A focused field shows its caret all the time: the shell keeps it steady, since WebKit draws a
// blinking one as whole frames that keep the product awake at rest.
TEST(RealShell, AFocusedFieldsCaretStaysDrawn) {
    std::vector<int> caret_pixels;
    int status = run_real_shell(Platform{}, startup_steps(), [&](shell::App& app) {
        ASSERT_TRUE(wait_for_page(app, "main"));
        // Signed out: the sign-in screen, its e-mail field focused (empty: the caret at its start).
        ASSERT_TRUE(wait_until(
            [&] { return eval_ok(app, "return document.activeElement.id;") == "auth-email"; },
            std::chrono::seconds(15)));
        GtkWindow* main = nullptr;
        for (GList* l = gtk_window_list_toplevels(); l; l = l->next)
            if (gtk_window_get_decorated(GTK_WINDOW(l->data)))
                main = GTK_WINDOW(l->data);
        ASSERT_NE(main, nullptr);
        GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(main));
        // Gives the window the real X input focus by its id, because a page draws a caret just
        // while its window has the focus.
        const std::string focus =
            "xdotool windowfocus --sync " + std::to_string(gdk_x11_window_get_xid(window));
        ASSERT_EQ(std::system(focus.c_str()), 0);
        // The X server has moved the focus by now, but GTK learns of it from an event that still
        // has to be handled.
        ASSERT_TRUE(wait_until([&] { return gtk_window_is_active(main); }));
        // An empty field has its caret at the left edge of the content: the box's left side plus
        // border and padding, at half the height. These page coordinates are used as window
        // coordinates, which fits a page that starts in the window's corner at scale 1.
        Json caret = eval_ok(app, R"(
            const field = document.getElementById('auth-email');
            const box = field.getBoundingClientRect(), style = getComputedStyle(field);
            return [Math.round(box.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft)),
                    Math.round(box.top + box.height / 2)];)");
        ASSERT_TRUE(caret.is_array() && caret.size() == 2) << caret.dump();
        const int x = caret[0], y = caret[1];
        // Light pixels (the text colour) a few pixels around the caret's place; the placeholder,
        // the border and the focus ring are all darker. Sampled through more than a blink's cycle.
        for (int sample = 0; sample < 10; ++sample) {
            // Ten samples 250 ms apart cover about two and a half seconds, so a blinking caret
            // would be caught switched off.
            settle(std::chrono::milliseconds(250));
            // Seven columns from x - 3 to x + 3 and twelve rows from y - 6 to y + 5, which leaves
            // room for rounding and for the caret's width.
            GdkPixbuf* strip = gdk_pixbuf_get_from_window(window, x - 3, y - 6, 7, 12);
            ASSERT_NE(strip, nullptr);
            const guchar* pixels = gdk_pixbuf_get_pixels(strip);
            const int stride = gdk_pixbuf_get_rowstride(strip),
                      channels = gdk_pixbuf_get_n_channels(strip);
            int light = 0;
            for (int row = 0; row < gdk_pixbuf_get_height(strip); ++row)
                for (int column = 0; column < gdk_pixbuf_get_width(strip); ++column) {
                    // Rows can be padded, so the stride is used and not width times channels. With
                    // 3 channels and a stride of 24, row 1, column 2 starts at byte 24 + 6 = 30.
                    const guchar* p = pixels + row * stride + column * channels;
                    // Adds 1 when red, green and blue are all above 0xc0, otherwise 0.
                    light += p[0] > 0xc0 && p[1] > 0xc0 && p[2] > 0xc0;
                }
            g_object_unref(strip);
            caret_pixels.push_back(light);
        }
    });
    EXPECT_EQ(status, 0);
    // Without this an early ASSERT in the lambda would leave few samples or none, and the loop
    // below would pass having checked nothing.
    ASSERT_EQ(caret_pixels.size(), 10u);
    // Six light pixels are half the strip's height for a caret one pixel wide. One sample below
    // that fails, and the message prints all ten.
    for (int light : caret_pixels)
        EXPECT_GE(light, 6) << ::testing::PrintToString(caret_pixels);
}
