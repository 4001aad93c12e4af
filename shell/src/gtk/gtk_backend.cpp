// The Linux backend: GTK 3 windows holding WebKitGTK views, pages served from memory under
// the app:// scheme, and the bridge over WebKit's script-message handler with replies.
#include "../bridge.h"
#include "../page_policy.h"
#include "../paths.h"
#include "../update/install.h"
#include "../update/updater.h"
#include "desktop_x11.h"
#include "file_manager.h"
#include "request_body.h"
#include "single_instance.h"
#include "tray_linux.h"

#include <shell/assets.h>
#include <shell/setup.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <gdk/gdkkeysyms.h>
#include <gio/gunixfdlist.h>
#include <malloc.h>
#include <iostream>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace shell {
namespace {

constexpr const char* scheme = "app";
constexpr const char* origin = "app://localhost/";
constexpr const char* own_pages_pattern = "app://localhost/*";
constexpr const char* handler_name = "dorima";

std::string extension_directory();

struct PageWindow {
    WindowConfig config;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool ready = false;
    std::vector<std::string> queued; // event scripts waiting for the page's bridge
};

struct PendingMessage {
    std::string window;
    std::string text;
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

class GtkApp;

struct HandlerData {
    GtkApp* app;
    std::string label;
};

class GtkApp final : public App {
public:
    explicit GtkApp(Setup setup) : setup_(std::move(setup)) {}
    // The windows' signal handlers point into this object: the windows go with it.
    ~GtkApp() override {
        if (sweep_source_) g_source_remove(sweep_source_);
        *alive_ = false;
        if (trim_source_) g_source_remove(trim_source_);
        if (first_view_)
            g_object_remove_weak_pointer(G_OBJECT(first_view_), reinterpret_cast<gpointer*>(&first_view_));
        if (settings_) g_object_unref(settings_);
        auto windows = std::move(windows_);
        windows_.clear();
        for (auto& [label, w] : windows) gtk_widget_destroy(w.window);
    }

    const AppConfig& config() const override { return setup_.config; }

    void emit(const std::string& event, const Json& payload) override {
        std::string script = event_script(event, payload);
        post([this, script] {
            for (auto& [label, _] : windows_) deliver(label, script);
        });
    }

    void emit_to(const std::string& label, const std::string& event, const Json& payload) override {
        std::string script = event_script(event, payload);
        post([this, label, script] { deliver(label, script); });
    }

    void post(std::function<void()> fn) override { post_to_main_loop(std::move(fn)); }

    // Needs no application object: background work may finish after it has gone.
    static void post_to_main_loop(std::function<void()> fn) {
        auto* boxed = new std::function<void()>(std::move(fn));
        // Always queued, even on the main thread: callers rely on it running later.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    std::expected<void, std::string> create_window(const WindowConfig& cfg) override;

    bool has_window(const std::string& label) const override { return windows_.contains(label); }

    bool show_window(const std::string& label) override {
        auto* w = find(label);
        if (!w) return false;
        gtk_widget_show_all(w->window);
        return true;
    }
    bool hide_window(const std::string& label) override {
        auto* w = find(label);
        if (!w) return false;
        gtk_widget_hide(w->window);
        return true;
    }
    bool is_window_visible(const std::string& label) const override {
        auto it = windows_.find(label);
        if (it == windows_.end() || !gtk_widget_get_visible(it->second.window))
            return false;
        // A minimised window is not on screen: a tray click must bring it back, not hide it.
        GdkWindow* gdk = gtk_widget_get_window(it->second.window);
        return !gdk || !(gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
    }
    bool unminimize_window(const std::string& label) override {
        auto* w = find(label);
        if (!w) return false;
        gtk_window_deiconify(GTK_WINDOW(w->window));
        return true;
    }
    bool focus_window(const std::string& label) override {
        auto* w = find(label);
        if (!w) return false;
        gtk_window_present(GTK_WINDOW(w->window));
        return true;
    }
    bool set_window_position(const std::string& label, int x, int y) override {
        auto* w = find(label);
        if (!w) return false;
        gtk_window_move(GTK_WINDOW(w->window), x, y);
        return true;
    }

    std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override {
        return shortcuts().add(shortcut);
    }
    std::expected<void, std::string> unregister_shortcut(const Shortcut& shortcut) override {
        return shortcuts().remove(shortcut);
    }
    std::expected<Monitor, std::string> primary_monitor() override { return x11::primary_monitor(); }
    std::expected<PanelReport, std::string> apply_panel(const std::string& label, PanelContent content) override {
        auto* w = find(label);
        if (!w) return std::unexpected("window not found: " + label);
        return x11::apply_panel(w->window, content);
    }
    x11::GlobalShortcuts& shortcuts() {
        if (!shortcuts_)
            shortcuts_ = std::make_unique<x11::GlobalShortcuts>([this](const Shortcut& s, ShortcutState state) {
                if (setup_.on_shortcut) setup_.on_shortcut(*this, s, state);
            });
        return *shortcuts_;
    }

    std::filesystem::path data_dir() const override {
        return detail::user_data_dir(setup_.config.identifier);
    }

    std::expected<void, std::string> open_url(const std::string& url) override {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
            std::string text = error ? error->message : "unknown error";
            g_clear_error(&error);
            return std::unexpected("open " + url + ": " + text);
        }
        return {};
    }

    std::expected<void, std::string> reveal_path(const std::filesystem::path& path) override {
        return detail::reveal_in_file_manager(path);
    }

    std::vector<std::string> launch_links() const override { return launch_links_; }

    void exit(int status) override {
        exit_status_ = status;
        if (gtk_main_level() > 0) gtk_main_quit();
    }

    std::expected<void, std::string> restart() override {
        auto program = update::program_to_restart(update::running_executable());
        // Tried before anything ends: past this point a failed exec could only end the process.
        if (auto runs = update::can_execute(program); !runs)
            return std::unexpected("restart: " + runs.error());
        restart_program_ = program;
        exit(0);
        return {};
    }
    // Set once a restart ended the loop: what the backend starts in this process's place.
    const std::filesystem::path& restart_program() const { return restart_program_; }

    void run_script(const std::string& label, const std::string& body, ScriptDone done) override;

    std::expected<void, std::string> create_tray(const TraySpec& tray_spec, TrayHandlers handlers) override {
        tray_handlers_ = std::move(handlers);
        GdkPixbuf* icon = icon_pixbuf("icons/128x128.png");
        auto tray = detail::create_linux_tray(
            tray_spec, icon,
            {[this](const TrayEvent& e) {
                 if (tray_handlers_.on_event) tray_handlers_.on_event(*this, e);
             },
             [this](const std::string& id) {
                 if (tray_handlers_.on_menu) tray_handlers_.on_menu(*this, id);
             }});
        if (icon) g_object_unref(icon);
        if (!tray) return std::unexpected(tray.error());
        tray_ = std::move(*tray);
        return {};
    }

    void on_open_urls(UrlsHandler handler) override {
        urls_handler_ = std::move(handler);
        if (!unhandled_urls_.empty()) {
            auto urls = std::move(unhandled_urls_);
            unhandled_urls_.clear();
            urls_handler_(*this, urls);
        }
    }

    // Arguments of a launch that name a URL of one of our schemes.
    std::vector<std::string> links_in(const std::vector<std::string>& args) const {
        std::vector<std::string> urls;
        for (const auto& arg : args)
            for (const auto& scheme : setup_.config.deep_link_schemes)
                if (arg.starts_with(scheme + ":")) urls.push_back(arg);
        return urls;
    }
    void take_urls(const std::vector<std::string>& args) {
        auto urls = links_in(args);
        if (urls.empty()) return;
        if (urls_handler_) urls_handler_(*this, urls);
        else unhandled_urls_.insert(unhandled_urls_.end(), urls.begin(), urls.end());
    }

    void second_launch(const detail::Handover& handover) {
        bool any_visible = false;
        for (auto& [label, w] : windows_) any_visible = any_visible || gtk_widget_get_visible(w.window);
        RunEvent reopen{RunEventKind::Reopen};
        reopen.has_visible_windows = any_visible;
        fire(reopen);
        if (setup_.on_second_instance) setup_.on_second_instance(*this, handover.args, handover.cwd);
        take_urls(handover.args);
    }

    int run(const detail::Handover& launch);

private:
    PageWindow* find(const std::string& label) {
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : &it->second;
    }

    static std::string event_script(const std::string& event, const Json& payload) {
        std::string message =
            Json{{"event", event}, {"payload", payload}}.dump(-1, ' ', false,
                                                              Json::error_handler_t::replace);
        return "window.__dorimaEvent&&window.__dorimaEvent(" + message + ")";
    }

    void deliver(const std::string& label, const std::string& script) {
        auto* w = find(label);
        if (!w) return;
        if (!w->ready) {
            w->queued.push_back(script);
            return;
        }
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    void page_ready(const std::string& label) {
        auto* w = find(label);
        if (!w) return;
        w->ready = true;
        auto queued = std::move(w->queued);
        w->queued.clear();
        for (auto& script : queued) deliver(label, script);
    }

    void handle(const std::string& label, const std::string& text, WebKitScriptMessageReply* reply,
                JSCContext* context) {
        detail::BridgeHooks hooks{[this](const std::string& w) { page_ready(w); },
                                  std::to_string(webkit_get_major_version()) + "." +
                                      std::to_string(webkit_get_minor_version()) + "." +
                                      std::to_string(webkit_get_micro_version()),
                                  "gtk"};
        // Network and disk work of the facilities runs on a thread of its own; its answer comes
        // back on the main loop, unless the application has gone by then.
        hooks.background = [this](std::function<CommandResult()> work,
                                  std::function<void(CommandResult)> done) {
            std::thread([alive = alive_, work = std::move(work), done = std::move(done)]() mutable {
                auto result = std::make_shared<CommandResult>(work());
                post_to_main_loop([alive, done = std::move(done), result] {
                    if (*alive)
                        done(std::move(*result));
                });
            }).detach();
        };
        blobs_.of(label).take_fresh();
        webkit_script_message_reply_ref(reply);
        g_object_ref(context);
        detail::handle_message_async(setup_, *this, blobs_, hooks, label, text,
                                     [this, label, reply, context](std::string answer) {
                                         answer_message(label, answer, reply, context);
                                         webkit_script_message_reply_unref(reply);
                                         g_object_unref(context);
                                     });
    }

    // The bytes ride in a memory file: the message itself stays a few bytes.
    static void send_bytes(WebKitWebView* view, const std::string& id,
                           const detail::BlobStore::Bytes& bytes) {
        int fd = memfd_create("dorima-bytes", MFD_CLOEXEC);
        if (fd < 0)
            return;
        for (std::size_t done = 0; done < bytes.size();) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                close(fd);
                return;
            }
            done += static_cast<std::size_t>(n);
        }
        GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1); // takes the descriptor
        WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
            "dorima-bytes", g_variant_new("(sh)", id.c_str(), 0), fds);
        g_object_unref(fds);
        webkit_web_view_send_message_to_page(view, message, nullptr, nullptr, nullptr);
    }

    void answer_message(const std::string& label, const std::string& answer,
                        WebKitScriptMessageReply* reply, JSCContext* context) {
        // Large byte arrays go ahead of the reply as user messages where the page can take them.
        if (extension_loaded_) {
            if (auto* w = find(label)) {
                detail::BlobStore& blobs = blobs_.of(label);
                auto fresh = blobs.take_fresh();
                if (!fresh.empty()) release_heap_later();
                for (const auto& id : fresh) {
                    auto bytes = blobs.take(id);
                    if (!bytes) continue;
                    send_bytes(w->view, id, *bytes);
                    // Sent back unchanged, the page refers to this copy instead of uploading it;
                    // a message that failed leaves the page to fetch it from here.
                    blobs.hold(id, std::move(*bytes));
                    sweep_blobs_later();
                }
            }
        }
        JSCValue* value = jsc_value_new_string(context, answer.c_str());
        if (value) {
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(reply, "bridge: no script context");
        }
    }

    static void configure_settings(WebKitSettings* settings);
    void release_heap_later();
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer data);
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data);
    // The label of the window showing `view`, if it is one of ours.
    const std::string* label_of(WebKitWebView* view) const {
        auto it = std::ranges::find_if(windows_, [&](const auto& w) { return w.second.view == view; });
        return it == windows_.end() ? nullptr : &it->first;
    }
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);

    void serve(WebKitURISchemeRequest* request);
    // Uploads that no message claims, and copies the page never refers to, are dropped once
    // their lifetime is over (looked at as often as the shorter lifetime asks).
    void sweep_blobs_later() {
        if (sweep_source_) return;
        sweep_source_ = g_timeout_add_seconds(
            static_cast<guint>(std::min(detail::blob_lifetime, detail::held_lifetime).count()) + 1,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<GtkApp*>(data);
                self->sweep_source_ = 0;
                self->blobs_.drop_expired();
                if (self->blobs_.size() > 0)
                    self->sweep_blobs_later();
                return G_SOURCE_REMOVE;
            },
            this);
    }
    void set_default_icons();
    void fire(RunEvent& event) {
        if (setup_.on_run_event) setup_.on_run_event(*this, event);
    }

    GdkPixbuf* icon_pixbuf(const std::string& path);
    static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data);
    void request_close(const std::string& label);

    Setup setup_;
    std::map<std::string, PageWindow> windows_;
    TrayHandlers tray_handlers_;
    std::unique_ptr<detail::LinuxTray> tray_;
    UrlsHandler urls_handler_;
    std::vector<std::string> unhandled_urls_;
    std::vector<std::unique_ptr<HandlerData>> handler_data_;
    WebKitWebContext* context_ = nullptr;
    WebKitWebView* first_view_ = nullptr; // the view later ones are related to
    WebKitSettings* settings_ = nullptr;   // shared by every view
    guint trim_source_ = 0;
    detail::BlobStores blobs_;
    const std::string page_key_ = detail::new_page_key();
    std::string content_policy_;
    guint sweep_source_ = 0;
    bool started_ = false;
    bool extension_loaded_ = false;
    std::deque<PendingMessage> early_;
    int exit_status_ = 0;
    std::unique_ptr<x11::GlobalShortcuts> shortcuts_;
    std::vector<std::string> launch_links_;
    std::filesystem::path restart_program_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

gboolean GtkApp::on_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data) {
    auto* hd = static_cast<HandlerData*>(data);
    if (!jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, "bridge: expected a JSON text");
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    auto keyed = detail::strip_page_key(text, hd->app->page_key_);
    std::string message(keyed.value_or(""));
    g_free(text);
    // A frame that is not our top-level page (a frame of another origin) gets nothing.
    if (!keyed) {
        std::cerr << "[shell] bridge message from a foreign frame refused\n";
        webkit_script_message_reply_return_error_message(reply, "not allowed");
        return TRUE;
    }
    // Commands wait until the start-up hook has returned.
    if (!hd->app->started_) {
        hd->app->early_.push_back({hd->label, std::move(message), webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
        return TRUE;
    }
    hd->app->handle(hd->label, message, reply, jsc_value_get_context(value));
    return TRUE;
}

void GtkApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<GtkApp*>(data)->serve(request);
}

namespace {
using Headers = std::vector<std::pair<std::string, std::string>>;

// A byte array of the bridge holds whatever a page uploaded: served as bytes that no page may
// run as a script, sniff into a type, or show as a document of our origin.
const Headers opaque_bytes_headers = {{"X-Content-Type-Options", "nosniff"},
                                      {"Content-Disposition", "attachment"},
                                      {"Content-Security-Policy", "sandbox; default-src 'none'"}};

// The body is a text, or a byte array of the bridge (answered without a copy).
template <typename Body>
void finish(WebKitURISchemeRequest* request, Body body, const std::string& mime, int status,
            const Headers& extra) {
    auto* owned = new Body(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<Body*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // Also as a header: without it a response of ours shows pages no type at all.
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    for (const auto& [name, value] : extra)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

} // namespace

void GtkApp::serve(WebKitURISchemeRequest* request) {
    auto answer = [&](std::string body, const std::string& mime, int status) {
        finish(request, std::move(body), mime, status,
               Headers{{"Content-Security-Policy", content_policy_}});
    };
    release_heap_later();
    std::string path = webkit_uri_scheme_request_get_path(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (path.empty() || path == "/") path = "/index.html";
    // Byte arrays of the bridge: uploaded by POST, fetched once by GET, by our pages only, each
    // view from its own store.
    if (path == "/__blob" || path.starts_with("/__blob/")) {
        auto bytes_answer = [&](auto body, int status) {
            finish(request, std::move(body), "application/octet-stream", status,
                   opaque_bytes_headers);
        };
        SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
        const char* request_origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
        const std::string* label = label_of(webkit_uri_scheme_request_get_web_view(request));
        if (!label || !detail::blob_caller_allowed(request_origin ? request_origin : "")) {
            bytes_answer(std::string("forbidden"), 403);
            return;
        }
        detail::BlobStore& blobs = blobs_.of(*label);
        if (path == "/__blob" && method && std::string(method) == "POST") {
            GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
            auto bytes = body ? detail::read_body(body, detail::blob_size_limit) : std::string();
            if (body) g_object_unref(body);
            if (!bytes) {
                std::cerr << "[shell] byte array upload refused: " << bytes.error().text << "\n";
                bytes_answer(bytes.error().text, bytes.error().status);
                return;
            }
            auto id = blobs.upload(detail::BlobStore::Bytes(bytes->begin(), bytes->end()));
            if (!id) {
                std::cerr << "[shell] byte array upload refused: too many unclaimed\n";
                bytes_answer(std::string("too many unclaimed byte arrays"), 429);
                return;
            }
            bytes_answer(std::move(*id), 200);
            sweep_blobs_later();
            return;
        }
        const std::string id = path.starts_with("/__blob/") ? path.substr(8) : std::string();
        if (auto bytes = blobs.take(id)) {
            blobs.hold(id, *bytes);
            sweep_blobs_later();
            bytes_answer(std::move(*bytes), 200);
        } else if (auto sent = blobs.take_held(id)) {
            // Sent as a message that did not reach the page: the kept copy it is, once.
            bytes_answer(std::move(*sent), 200);
        } else
            bytes_answer(std::string("not found"), 404);
        return;
    }
    if (auto asset = load_asset(path)) {
        answer(std::move(asset->bytes), asset->mime, 200);
        return;
    }
    answer("not found", "text/plain", 404);
}

// Our pages stay ours: other navigations, in the top frame or a subframe, and new windows are
// refused, whether a script, a link or a drop asked for them.
gboolean GtkApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && detail::is_own_page(uri)) return FALSE;
    }
    // The scheme only: a refused address may carry a token.
    std::cerr << "[shell] " << (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "new window" : "navigation")
              << " refused\n";
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean GtkApp::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* hd = static_cast<HandlerData*>(data);
    RunEvent event{RunEventKind::CloseRequested, hd->label};
    hd->app->fire(event);
    if (event.prevent) return TRUE;
    hd->app->windows_.erase(hd->label);
    return FALSE; // let GTK destroy it
}

void GtkApp::request_close(const std::string& label) {
    auto* w = find(label);
    if (!w) return;
    RunEvent event{RunEventKind::CloseRequested, label};
    fire(event);
    if (event.prevent) return;
    GtkWidget* window = w->window;
    windows_.erase(label);
    gtk_widget_destroy(window);
}

// The standard window shortcuts: Ctrl+W asks to close the window, Ctrl+Q quits at once.
gboolean GtkApp::on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* hd = static_cast<HandlerData*>(data);
    if ((event->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return FALSE;
    guint key = gdk_keyval_to_lower(event->keyval);
    if (key == GDK_KEY_w) {
        hd->app->request_close(hd->label);
        return TRUE;
    }
    if (key == GDK_KEY_q) {
        hd->app->exit(0);
        return TRUE;
    }
    return FALSE;
}

void GtkApp::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* hd = static_cast<HandlerData*>(data);
    // A new document has no bridge yet: hold events until it says it is ready.
    if (event == WEBKIT_LOAD_STARTED) {
        if (auto* w = hd->app->find(hd->label)) w->ready = false;
    }
}

// Pages, uploads and a take's bytes pass through this process in large buffers. Once they have
// gone, the heap they grew goes back to the system, so the process returns to its resting size.
void GtkApp::release_heap_later() {
    if (trim_source_) return;
    trim_source_ = g_timeout_add_seconds(
        2,
        [](gpointer self) -> gboolean {
            static_cast<GtkApp*>(self)->trim_source_ = 0;
            malloc_trim(0);
            return G_SOURCE_REMOVE;
        },
        this);
}

void GtkApp::configure_settings(WebKitSettings* settings) {
    // The pages' console lines ("[dorima] ...") belong in the process's output.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    // Two small pages of our own: software painting costs ~90 MB less than the GPU paths.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

std::expected<void, std::string> GtkApp::create_window(const WindowConfig& cfg) {
    if (windows_.contains(cfg.label))
        return std::unexpected("a window with label `" + cfg.label + "` already exists");
    auto hd = std::make_unique<HandlerData>(HandlerData{this, cfg.label});

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name,
                                                                           nullptr);
    // Only the top frame of our own pages learns the key that the bridge asks for.
    const char* const own_pages[] = {own_pages_pattern, nullptr};
    std::string key_script = detail::page_key_script(page_key_);
    WebKitUserScript* key = webkit_user_script_new(
        key_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
    webkit_user_content_manager_add_script(content, key);
    webkit_user_script_unref(key);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + handler_name).c_str(),
                     G_CALLBACK(on_message), hd.get());

    // Every later view is related to the first: all pages share one web process (~100 MB each
    // otherwise). Related views are made with the same settings object from the start.
    if (!settings_) {
        settings_ = webkit_settings_new();
        configure_settings(settings_);
    }
    auto* view = WEBKIT_WEB_VIEW(
        first_view_ ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first_view_, "settings", settings_,
                                   "user-content-manager", content, nullptr)
                    : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings_,
                                   "user-content-manager", content, nullptr));
    g_object_unref(content);
    if (!first_view_) {
        first_view_ = view;
        g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&first_view_));
    }
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), hd.get());
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), hd.get());

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), cfg.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), cfg.width, cfg.height);
    gtk_window_set_resizable(GTK_WINDOW(window), cfg.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), cfg.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(window), cfg.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), cfg.skip_taskbar);
    gtk_window_set_position(GTK_WINDOW(window), cfg.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
    if (cfg.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window);
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen); rgba && gdk_screen_is_composited(screen))
            gtk_widget_set_visual(window, rgba);
        gtk_widget_set_app_paintable(window, TRUE);
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), hd.get());
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), hd.get());

    windows_.emplace(cfg.label, PageWindow{cfg, window, view, false, {}});
    handler_data_.push_back(std::move(hd));

    std::string url = std::string(origin) + (cfg.url.starts_with("/") ? cfg.url.substr(1) : cfg.url);
    webkit_web_view_load_uri(view, url.c_str());
    gtk_widget_show(GTK_WIDGET(view));
    if (cfg.visible) {
        gtk_widget_show_all(window);
        if (cfg.focus) gtk_window_present(GTK_WINDOW(window));
    } else {
        gtk_widget_realize(window);
    }
    return {};
}

void GtkApp::run_script(const std::string& label, const std::string& body, ScriptDone done) {
    auto* w = find(label);
    if (!w) {
        done(std::unexpected("window not found: " + label));
        return;
    }
    auto* boxed = new ScriptDone(std::move(done));
    webkit_web_view_call_async_javascript_function(
        w->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<ScriptDone> cb(static_cast<ScriptDone*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                std::string text = error ? error->message : "script failed";
                g_clear_error(&error);
                (*cb)(std::unexpected(text));
                return;
            }
            std::string json = "null";
            if (!jsc_value_is_undefined(value)) {
                char* s = jsc_value_to_json(value, 0);
                if (s) json = s;
                g_free(s);
            }
            g_object_unref(value);
            (*cb)(json);
        },
        boxed);
}

GdkPixbuf* GtkApp::icon_pixbuf(const std::string& path) {
    auto asset = load_asset("/" + path);
    if (!asset) return nullptr;
    GdkPixbuf* pixbuf = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(asset->bytes.data()),
                                asset->bytes.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* loaded = gdk_pixbuf_loader_get_pixbuf(loader)) pixbuf = GDK_PIXBUF(g_object_ref(loaded));
    }
    g_object_unref(loader);
    return pixbuf;
}

void GtkApp::set_default_icons() {
    GList* icons = nullptr;
    for (const auto& path : setup_.config.icons)
        if (path.ends_with(".png"))
            if (GdkPixbuf* pixbuf = icon_pixbuf(path)) icons = g_list_append(icons, pixbuf);
    if (icons) gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
}

int GtkApp::run(const detail::Handover& launch) {
    const std::string id = setup_.config.identifier;
    std::string data = (detail::user_data_dir(id) / "webview").string();
    std::string cache = detail::user_cache_dir(id).string();
    // Made before WebKit's data manager, which would make them readable by everyone.
    for (const auto& dir : {detail::user_data_dir(id).string(), data, cache})
        if (auto made = detail::create_private_dir(dir); !made)
            std::cerr << "[shell] " << made.error() << "\n";
    content_policy_ = detail::content_security_policy(setup_.config.service_url);
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // Pages served from memory: no page cache or large memory caches to keep.
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    if (auto dir = extension_directory(); !dir.empty()) {
        webkit_web_context_set_web_extensions_directory(context_, dir.c_str());
        extension_loaded_ = true;
    }
    webkit_web_context_register_uri_scheme(context_, scheme, on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);

    g_set_prgname(id.c_str());
    g_set_application_name(setup_.config.product_name.c_str());
    set_default_icons();

    for (const auto& w : setup_.config.windows) {
        if (auto made = create_window(w); !made) {
            std::cerr << "[dorima] cannot create window " << w.label << ": " << made.error() << "\n";
            return 1;
        }
    }

    launch_links_ = links_in(launch.args);
    take_urls(launch.args);

    bool failed = false;
    auto start = [&] {
        if (setup_.startup) {
            if (auto ok = setup_.startup(*this); !ok) {
                std::cerr << "[dorima] start-up failed: " << ok.error() << "\n";
                failed = true;
                exit(1);
                return;
            }
        }
        started_ = true;
        while (!early_.empty()) {
            PendingMessage m = std::move(early_.front());
            early_.pop_front();
            handle(m.window, m.text, m.reply, m.context);
            webkit_script_message_reply_unref(m.reply);
            g_object_unref(m.context);
        }
    };
    std::function<void()> start_fn = start;
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer d) -> gboolean {
            (*static_cast<std::function<void()>*>(d))();
            return G_SOURCE_REMOVE;
        },
        &start_fn, nullptr);

    gtk_main();
    if (!failed) {
        RunEvent event{RunEventKind::Exit, {}, exit_status_};
        fire(event);
    }
    return failed ? 1 : exit_status_;
}

// Beside the executable: lib/web-extensions in the build tree, lib/dorima/web-extensions
// when installed. Without it the pages fetch large byte arrays through the app:// scheme.
std::string extension_directory() {
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    for (const char* relative : {"../lib/web-extensions", "../lib/dorima/web-extensions"}) {
        auto dir = exe.parent_path() / relative;
        if (std::filesystem::exists(dir / "libdorima-bytes.so", error)) return dir.lexically_normal().string();
    }
    return {};
}

std::vector<std::string> launch_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    if (!args.empty()) args.erase(args.begin());
    return args;
}

class GtkBackend final : public Backend {
public:
    int run(Setup setup) override {
        detail::settle_session_bus_address();
        detail::Handover launch{launch_arguments(), {}};
        // Copied now; other users may read the arguments for as long as the process lives.
        detail::wipe_launch_links(setup.config.deep_link_schemes);
        if (char* cwd = g_get_current_dir()) {
            launch.cwd = cwd;
            g_free(cwd);
        }
        // A later launch only hands its arguments over to the running instance.
        GtkApp* running = nullptr;
        auto guard = detail::claim_single_instance(
            setup.config.identifier, launch, [&running](detail::Handover handover) {
                if (running) running->second_launch(handover);
            });
        if (guard && !*guard) return 0;
        if (!guard) std::cerr << "[lifecycle] single instance unavailable: " << guard.error() << "\n";

        // Global keys, synthetic input and the clipboard are X11 facilities.
        gdk_set_allowed_backends("x11");
        if (!gtk_init_check(nullptr, nullptr)) {
            std::cerr << "[dorima] cannot open the X11 display\n";
            return 1;
        }
        std::filesystem::path restart_program;
        int status;
        {
            GtkApp app(std::move(setup));
            running = &app;
            status = app.run(launch);
            running = nullptr;
            restart_program = app.restart_program();
            // A sign-in link of this launch was handled once; the new start must not replay it.
            std::erase_if(launch.args, [&](const std::string& arg) {
                return std::ranges::any_of(app.config().deep_link_schemes,
                                           [&](const std::string& s) { return arg.starts_with(s + ":"); });
            });
        }
        if (restart_program.empty())
            return status;
        // The instance is given up first, so the program started in our place claims it.
        guard = {};
        std::vector<std::string> args{restart_program.string()};
        args.insert(args.end(), launch.args.begin(), launch.args.end());
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::cerr << "[lifecycle] restarting: " << restart_program.string() << "\n";
        ::execv(argv[0], argv.data());
        std::cerr << "[lifecycle] restart failed: " << std::strerror(errno) << "\n";
        return 1;
    }
};

} // namespace

std::unique_ptr<Backend> make_gtk_backend() { return std::make_unique<GtkBackend>(); }

} // namespace shell
