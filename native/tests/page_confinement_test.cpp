// The real web views keep to our pages: links, drops, scripts and frames cannot take them
// elsewhere, only the top frame of our own pages reaches the bridge, and the pages' security
// policy lets through what they use. Also: the directories the shell makes are private.
// GoogleTest first: X11 defines None and Bool as macros.
#include <gtest/gtest.h>

#include "gtk_harness.h"
#include "../../shell/src/bridge.h"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace dorima;
using namespace dorima::testing;
using shell::Json;

namespace {

// A web server of somebody else on the loopback: counts who reaches it and answers with a page
// that tries the bridge.
class ForeignServer {
  public:
    // Port 0 lets the system choose a free one, which getsockname then reads back for url(). If
    // any of these calls fails, no thread is started and the port stays 0.
    ForeignServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ForeignServer() {
        // The order matters: the flag ends the loop, join waits for it, and only then is the
        // descriptor closed that the thread was polling. After a failed set-up there is no thread
        // to join.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Written by the server thread and read by the test, hence atomic; the text in seen_ needs the
    // mutex for the same reason.
    int requests() const { return requests_; }
    // The first line of each request.
    std::string seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    // Serves one client at a time on its own thread, because the test's thread is busy running the
    // GTK loop.
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short timeout is there to look at the stop flag again; a blocking accept would
            // keep the destructor waiting for a client that never comes.
            if (poll(&p, 1, 50) <= 0)
                continue;
            int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            char buffer[4096];
            pollfd c{client, POLLIN, 0};
            // Gives a client one second to send something. A single read is enough, since just the
            // first line of the request is used.
            ssize_t n = poll(&c, 1, 1000) > 0 ? read(client, buffer, sizeof buffer) : 0;
            // WebKit may open a connection ahead of a navigation it then refuses; only a
            // request that was sent counts.
            if (n <= 0) {
                close(client);
                continue;
            }
            ++requests_;
            {
                std::lock_guard lock(mutex_);
                // The buffer has no terminating zero, so the string is built from the length that
                // was read.
                std::string request(buffer, static_cast<std::size_t>(n));
                seen_ += "[" + request.substr(0, request.find('\r')) + "]";
            }
            // If a web view ever ran this page with the bridge in reach, the test's own command
            // would count it.
            const std::string page = "<script>webkit.messageHandlers.dorima.postMessage("
                                     "'{\"cmd\":\"test_record\",\"args\":{}}')</script>";
            // Every origin is allowed to read the answer, so a fetch that fails in our page was
            // stopped by the page's policy and not by this server's headers.
            std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nAccess-Control-Allow-Origin: *\r\n"
                "Content-Length: " +
                std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
            (void)!write(client, answer.data(), answer.size());
            close(client);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_ = false;
    std::atomic<int> requests_ = 0;
    mutable std::mutex mutex_;
    std::string seen_;
    std::thread thread_;
};

// The web views of all windows; the main window's is the decorated one.
std::vector<WebKitWebView*> views(bool main_only = false) {
    // Finds the views through GTK's list of top-level windows, so a window that a page managed to
    // open is counted too, not just those the shell knows of.
    std::vector<WebKitWebView*> found;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
        if (child && WEBKIT_IS_WEB_VIEW(child) &&
            (!main_only || gtk_window_get_decorated(GTK_WINDOW(l->data))))
            found.push_back(WEBKIT_WEB_VIEW(child));
    }
    // Frees the list nodes only; the windows in it belong to GTK.
    g_list_free(all);
    return found;
}

// Null unless exactly one decorated window has a web view, so a test cannot pick the wrong one
// unnoticed.
WebKitWebView* main_view() {
    auto found = views(true);
    return found.size() == 1 ? found[0] : nullptr;
}

int view_count() {
    return static_cast<int>(views().size());
}

// The condition is never true, so the full time passes while the GTK loop keeps running. A plain
// sleep would hold up the very events the tests wait for.
void pump(int ms) {
    wait_until([] { return false; }, std::chrono::milliseconds(ms));
}

// The address of every navigation WebKit asked about, whoever decided it.
std::vector<std::string> navigations;
// Runs as an emission hook on the signal of every web view. The values are the signal's arguments:
// the view at 0, the decision at 1 and its type at 2.
gboolean record_navigation(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2]));
    // A response decision is an object of another class, so the cast below would not fit it.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return TRUE;
    auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(decision);
    navigations.emplace_back(
        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    // TRUE keeps the hook installed; FALSE would remove it after the first navigation.
    return TRUE;
}

// Called when the drop target asks for the data. The list of addresses has to end with a null
// pointer.
void give_uri(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uri) {
    gchar* uris[] = {static_cast<std::string*>(uri)->data(), nullptr};
    gtk_selection_data_set_uris(data, uris);
}

// Drags `uri` from a window of the test's own onto the view with the X pointer, as a user drops
// a link or a file from another application.
void drop_onto(WebKitWebView* view, const std::string& uri) {
    // The drag needs a source widget in this process. It is placed away from the view so that the
    // pointer really has to travel from one window to the other.
    GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(source), 120, 120);
    gtk_window_move(GTK_WINDOW(source), 1200, 200);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(source), box);
    GtkTargetEntry targets[] = {{const_cast<char*>("text/uri-list"), 0, 0}};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1,
                        GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_LINK));
    // Lives on the heap and belongs to the signal connection, which deletes it when the source is
    // destroyed at the end. The data may be requested at any time until then.
    auto* text = new std::string(uri);
    g_signal_connect_data(
        box, "drag-data-get", G_CALLBACK(give_uri), text,
        [](gpointer u, GClosure*) { delete static_cast<std::string*>(u); }, GConnectFlags(0));
    gtk_widget_show_all(source);
    wait_until([&] { return gtk_widget_get_mapped(box); });
    pump(500);

    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    auto move = [&](int x, int y) {
        XTestFakeMotionEvent(display, -1, x, y, 0);
        XFlush(display);
        pump(50);
    };
    int target_x = 0, target_y = 0;
    // XTest moves the pointer in screen coordinates, so the view's position on the screen has to
    // be added to the point inside it.
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &target_x, &target_y);
    target_x += 300;
    target_y += 250;
    // The middle of the source window, which was placed at 1200, 200 with a size of 120 by 120.
    move(1260, 260);
    XTestFakeButtonEvent(display, 1, True, 0);
    XFlush(display);
    pump(300);
    // Moves in 20 steps because a drag begins only after some movement with the button held.
    // Multiplying before dividing makes the last step exact: with a target of 400 the first stop
    // is 1260 - 860/20 = 1217 and the twentieth is 400.
    for (int i = 1; i <= 20; ++i)
        move(1260 + (target_x - 1260) * i / 20, 260 + (target_y - 260) * i / 20);
    // A few more movements over the view let it answer the drag before the button is released.
    for (int i = 0; i < 5; ++i)
        move(target_x + i, target_y);
    XTestFakeButtonEvent(display, 1, False, 0);
    XFlush(display);
    // Returns early once WebKit asks about the address. Running into the limit is no failure here;
    // the caller looks at the list and may try again.
    wait_until([&] { return std::ranges::find(navigations, uri) != navigations.end(); },
               std::chrono::seconds(3));
    pump(500);
    gtk_widget_destroy(source);
}

// Puts two test commands in front of the product's router. The product router is copied into the
// new one, but the counter is held by reference and must outlive the shell run.
void add_recorder(shell::Setup& setup, int& recorded) {
    auto product = setup.router;
    setup.router = [product, &recorded](shell::App& app, const shell::Caller& caller,
                                        const std::string& name,
                                        const Json& args) -> std::optional<shell::CommandResult> {
        if (name == "test_record") {
            ++recorded;
            return shell::CommandResult(Json(nullptr));
        }
        // Returns its arguments unchanged, so a byte array sent up with a call comes back down
        // with the reply.
        if (name == "test_echo")
            return shell::CommandResult(args);
        return product(app, caller, name, args);
    };
}

Json eval_ok(shell::App& app, const std::string& body, const std::string& label = "main") {
    // The error text is read only when the check fails. After a failure the caller gets a JSON
    // null, so its own comparison usually points to the same spot.
    auto result = eval_js(app, label, body);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : Json();
}

// A bridge message as the page's top frame posts it, markers written by hand; the parsed reply.
const std::string raw_post = R"(
const post = async (message) =>
  JSON.parse(String(await webkit.messageHandlers.dorima.postMessage(JSON.stringify(message))));
)";

} // namespace

TEST(PageConfinement, ViewsStayOnOurPagesAndOnlyOurTopFrameReachesTheBridge) {
    ForeignServer foreign;
    int recorded = 0;
    int status = run_real_shell(
        Platform{}, startup_steps(),
        [&](shell::App& app) {
            ASSERT_TRUE(wait_for_page(app, "main"));
            WebKitWebView* view = main_view();
            ASSERT_TRUE(view);
            const std::string home = "app://localhost/index.html";
            // The hook merely watches; the decision stays with the product's handler. Its id is
            // kept, as the hook would otherwise outlast this test.
            gulong hook =
                g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW),
                                           0, record_navigation, nullptr, nullptr);
            // The marker lives in the page's window object, so it vanishes on any reload or
            // navigation, even one that ends at the same address. The listener gathers what the
            // security policy blocks, for the check further down.
            eval_ok(app, R"(
            window.__stay = 'here';
            window.__blocked = [];
            document.addEventListener('securitypolicyviolation',
              (e) => __blocked.push(e.effectiveDirective + ' ' + e.blockedURI));
            return null;)");
            // Taken before the first attempt, as the number that has to stay the same.
            const int windows = view_count();
            // Three separate signs: the address is unchanged, the document was not reloaded, and
            // no further window with a web view appeared.
            auto still_home = [&](const std::string& what) {
                SCOPED_TRACE(what);
                EXPECT_EQ(webkit_web_view_get_uri(view), home);
                EXPECT_EQ(eval_ok(app, "return window.__stay ?? 'gone';"), "here");
                EXPECT_EQ(view_count(), windows);
            };

            // Dropped links and files.
            for (const std::string& uri :
                 {foreign.url("/dropped"), std::string("file:///etc/hostname")}) {
                // Emptied for each address, so that the search finds this drop and not an earlier
                // navigation.
                navigations.clear();
                // A synthetic drag on a busy machine is sometimes lost before it reaches the
                // view; the check is about what a drop that arrives does, so try again.
                for (int attempt = 0; attempt < 3 && std::ranges::find(navigations, uri) == navigations.end();
                     ++attempt)
                    drop_onto(view, uri);
                // Without this, a drag that never reached the view would pass as a page that
                // stayed put.
                EXPECT_NE(std::ranges::find(navigations, uri), navigations.end())
                    << "the drop reached WebKit's navigation";
                still_home("drop " + uri);
            }
            // Scripts sending the page elsewhere or opening windows.
            const std::string scripts[] = {
                "location.href = '" + foreign.url("/top") + "';",
                "location.href = 'file:///etc/hostname';",
                "location.href = "
                "'data:text/html,<script>webkit.messageHandlers.dorima.postMessage(1)</script>';",
                "window.open('" + foreign.url("/popup") + "');",
                "window.open('/index.html');",
                "const a = document.createElement('a'); a.href = '" + foreign.url("/blank") +
                    "'; a.target = '_blank'; document.body.append(a); a.click(); a.remove();",
                "const f = document.createElement('iframe'); f.src = '" + foreign.url("/frame") +
                    "'; document.body.append(f);",
            };
            for (const auto& script : scripts) {
                eval_ok(app, script + " return null;");
                // A navigation or a new window does not happen within the script call itself, so
                // give it a second before looking. Requests that went out are counted at the end.
                pump(1000);
                still_home(script);
            }
            // A frame inside our page, even of our origin, gets nothing from the bridge.
            EXPECT_EQ(eval_ok(app, R"(
            const f = document.createElement('iframe');
            f.src = '/no-such-page';
            document.body.append(f);
            await new Promise((resolve) => { f.onload = resolve; setTimeout(resolve, 3000); });
            try {
              await f.contentWindow.webkit.messageHandlers.dorima.postMessage('{"cmd":"test_record","args":{}}');
              return 'answered';
            } catch (reason) {
              return `${reason}`;
            })"),
                      "Error: not allowed");

            // The security policy: our own files load, the service is reachable, nothing else.
            std::string service = app.config().service_url;
            // Failed fetches are swallowed, because the service need not answer during a test; a
            // network error is not a policy violation. What counts is the list of blocked
            // connections, which must hold the foreign address and not the service. The short wait
            // lets the violation event arrive.
            EXPECT_EQ(eval_ok(app, R"(
            await document.fonts.load('16px Inter');
            const picture = document.querySelector('img.brand');
            await picture.decode().catch(() => {});
            const tried = async (url) => { try { await fetch(url); } catch {} };
            await tried(')" + foreign.url("/fetch") +
                                       R"(');
            await tried(')" + service + R"(/health');
            await new Promise((resolve) => setTimeout(resolve, 100));
            return [document.fonts.check('16px Inter'), picture.naturalWidth > 0,
                    __blocked.filter((b) => b.startsWith('connect-src'))];)"),
                      (Json{true, true, {"connect-src " + foreign.url("/fetch")}}));

            // The bridge still answers our own page at the end, so the refusals above were not
            // caused by a broken bridge.
            EXPECT_EQ(
                eval_ok(app, "return await window.__dorimaBridge.invoke('test_echo', {a: 1});"),
                (Json{{"a", 1}}));
            g_signal_remove_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW),
                                          hook);
        },
        [&](shell::Setup& setup) { add_recorder(setup, recorded); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(recorded, 0) << "a foreign page reached the bridge";
    EXPECT_EQ(foreign.requests(), 0) << "a request left our pages: " << foreign.seen();
}

TEST(PageConfinement, EachViewClaimsAndReadsOnlyItsOwnByteArrays) {
    int recorded = 0;
    int status = run_real_shell(
        Platform{}, startup_steps(),
        [&](shell::App& app) {
            ASSERT_TRUE(wait_for_page(app, "main"));
            ASSERT_TRUE(wait_for_page(app, "overlay"));
            // The main page uploads a take-sized array for its next call.
            Json uploaded = eval_ok(app, R"(
            window.__sent = new Uint8Array(100000).map((_, i) => (i * 131 + 7) & 255);
            window.__same = (a) => !!a && a.length === __sent.length && a.every((v, i) => v === __sent[i]);
            const answer = await fetch('/__blob', {method: 'POST', body: __sent});
            return [answer.status, await answer.text()];)");
            ASSERT_EQ(uploaded.at(0), 200) << uploaded.dump();
            // The id under which the shell holds the upload until a call of the same view claims
            // it.
            const std::string upload = uploaded.at(1);

            // The overlay's own call, its read and its claim of that id come to nothing.
            EXPECT_EQ(eval_ok(app, raw_post + R"(
            const plain = await post({cmd: 'test_echo', args: {a: 1}});
            const read = (await fetch('/__blob/)" + upload + R"(')).status;
            const claimed = await post({cmd: 'test_echo', args: {b: {$blob: ')" + upload + R"('}}});
            return [plain.ok, read, claimed.error ?? 'claimed'];)",
                              "overlay"),
                      (Json{true, 404, "invalid args `b`: unknown byte array for command `test_echo`"}));

            // The main page's call goes through; the bytes come back down to it alone.
            Json echoed = eval_ok(app, raw_post + R"(
            const reply = await post({cmd: 'test_echo', args: {b: {$blob: ')" + upload + R"('}}});
            if (!reply.ok) return reply.error;
            const down = reply.value.b.$blob;
            return [__same(__dorimaBytes.get(down)), down];)");
            ASSERT_TRUE(echoed.is_array()) << echoed.dump();
            EXPECT_EQ(echoed.at(0), true);
            const std::string held = echoed.at(1);

            // The copy the shell keeps for the main page is out of the overlay's reach.
            EXPECT_EQ(eval_ok(app, raw_post + R"(
            const referred = await post({cmd: 'test_echo', args: {b: {$held: ')" + held + R"('}}});
            const read = (await fetch('/__blob/)" + held + R"(')).status;
            return [referred.error ?? 'referred', read];)",
                              "overlay"),
                      (Json{"invalid args `b`: held byte array gone for command `test_echo`", 404}));
            // The main page names the held array instead of uploading it again. That it still
            // works shows that the overlay's attempt did not remove the copy.
            EXPECT_EQ(eval_ok(app, raw_post + R"(
            const again = await post({cmd: 'test_echo', args: {b: {$held: ')" + held + R"('}}});
            return again.ok ? __same(__dorimaBytes.get(again.value.b.$blob)) : again.error;)"),
                      true);

            // Unclaimed uploads are counted per view: the main page's pile does not stop the overlay.
            const std::string upload_one = R"(
            const upload = async (i) => (await fetch('/__blob', {method: 'POST', body: new Uint8Array([i])})).status;
            )";
            // The loop runs one time more than the limit; with a limit of 3 the statuses would be
            // 200, 200, 200, 429. The upload from the beginning was claimed and so does not count.
            Json statuses = eval_ok(app, upload_one + R"(
            const statuses = [];
            for (let i = 0; i <= )" + std::to_string(shell::detail::unclaimed_upload_limit) +
                                             R"(; i++) statuses.push(await upload(i));
            return statuses;)");
            Json expected(std::vector<int>(shell::detail::unclaimed_upload_limit, 200));
            expected.push_back(429);
            EXPECT_EQ(statuses, expected);
            EXPECT_EQ(eval_ok(app, upload_one + "return await upload(1);", "overlay"), 200);
        },
        [&](shell::Setup& setup) { add_recorder(setup, recorded); });
    EXPECT_EQ(status, 0);
}

TEST(PageConfinement, ByteArraysAreServedAsBytesNoPageRuns) {
    int status = run_real_shell(Platform{}, startup_steps(), [&](shell::App& app) {
        ASSERT_TRUE(wait_for_page(app, "main"));
        // Valid script text with a visible effect, so that running it once or twice would show in
        // the counter.
        const std::string code = "window.__blobRan = (window.__blobRan ?? 0) + 1;";
        // Tries the bytes as a classic script, as a module and as plain data, each from a fresh
        // upload. The content type together with nosniff is what makes the browser refuse the
        // first two, while fetch still gets the text unchanged. The counter at 0 confirms that
        // nothing ran before a refusal.
        EXPECT_EQ(eval_ok(app, R"(
        const code = ')" + code + R"(';
        const up = async () =>
          (await fetch('/__blob', {method: 'POST', body: new TextEncoder().encode(code)})).text();
        const script = document.createElement('script');
        script.src = '/__blob/' + await up();
        const classic = await new Promise((resolve) => {
          script.onload = () => resolve('ran');
          script.onerror = () => resolve('refused');
          document.head.append(script);
        });
        const module = await import('/__blob/' + await up()).then(() => 'ran', () => 'refused');
        const own = await fetch('/__blob/' + await up());
        return [classic, module, window.__blobRan ?? 0, own.status, own.headers.get('Content-Type'),
                own.headers.get('X-Content-Type-Options'), await own.text()];)"),
                  (Json{"refused", "refused", 0, 200, "application/octet-stream", "nosniff", code}));
    });
    EXPECT_EQ(status, 0);
}

TEST(PageConfinement, DirectoriesOfOursArePrivateFromTheFirstStart) {
    // An array and not a pointer to a literal, because mkdtemp writes the generated name into it.
    char pattern[] = "/tmp/dorima-fresh-home-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::filesystem::path home = pattern;
    // nullopt stands for a variable that was not set, which is not the same as an empty one and
    // has to be restored differently.
    std::map<std::string, std::optional<std::string>> saved;
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        const char* value = std::getenv(name);
        // Copied into a string at once, as the pointer from getenv may no longer hold after the
        // setenv calls below.
        saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    setenv("HOME", home.c_str(), 1);
    // With both unset, the data and cache directories fall back to their places under HOME, which
    // are the paths checked below.
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CACHE_HOME");
    int status = run_real_shell(Platform{}, startup_steps(), [](shell::App& app) {
        ASSERT_TRUE(wait_for_page(app, "main"));
        // Make WebKit store something of its own.
        eval_ok(app, "localStorage.setItem('probe', '1'); return null;");
        // Time for WebKit to write the stored item to disk, so that its own directories exist
        // before the check.
        pump(500);
    });
    // The environment is restored before the checks, since an ASSERT that leaves the test early
    // would otherwise pass the temporary home on to later tests.
    for (const auto& [name, value] : saved)
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    EXPECT_EQ(status, 0);

    // Ours: the data directory and every directory in it (WebKit's base folder among them),
    // and the cache directory. What WebKit makes deeper down lies behind these.
    const auto data = home / ".local/share/app.dorima";
    const auto cache = home / ".cache/app.dorima";
    std::vector<std::filesystem::path> ours = {data, cache};
    // Looks one level deep only. Links are left out because is_directory follows them, and the
    // mode read would then be that of the target.
    for (const auto& entry : std::filesystem::directory_iterator(data))
        if (entry.is_directory() && !entry.is_symlink())
            ours.push_back(entry.path());
    // Makes sure that the folder handed to WebKit was found; if it did not exist, the loop below
    // would pass without having looked at it.
    EXPECT_NE(std::ranges::find(ours, data / "webview"), ours.end());
    for (const auto& dir : ours) {
        struct stat info {};
        ASSERT_EQ(stat(dir.c_str(), &info), 0) << dir;
        // The mask drops the file type bits, leaving the permissions: everything for the owner and
        // nothing for group and others.
        EXPECT_EQ(info.st_mode & 0777, 0700u) << dir;
    }
    std::filesystem::remove_all(home);
}
