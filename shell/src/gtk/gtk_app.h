/*
 * Runs the application on one GTK main loop, passing events from the program to its web pages and
 * requests from the pages back to it. `run` prepares WebKit, creates the configured windows and
 * enters the loop, whose first work includes the start-up hook. Page requests that arrive before
 * the hook succeeds wait in `early_`; events for a page whose bridge is not up wait in that
 * window's own queue. `windows_` has no lock, so work from other threads reaches it through
 * `post`. Signal handlers get a `HandlerData` and look their window up by label, since it may have
 * closed.
 */
#pragma once
// The GTK backend's application object, declared once for the files that define its members:
// the loop and windows, the app:// scheme and its byte transport, and navigation policy.
#include "../bridge.h"
#include "../page_policy.h"
#include "../paths.h"
#include "../update/install.h"
#include "../update/updater.h"
#include "desktop_x11.h"
#include "file_manager.h"
#include "single_instance.h"
#include "tray_linux.h"

#include <shell/setup.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace shell::detail {

// One entry of `windows_`. The pointers hold no reference of their own: the toplevel keeps the
// view as its child, and the entry is erased when the window is about to be destroyed.
struct PageWindow {
    WindowConfig config;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // Set by `page_ready` and cleared at every load start, so a reload sends events back to the
    // queue.
    bool ready = false;
    std::vector<std::string> queued; // event messages (JSON texts) waiting for the page's bridge
};

// A request held until start-up is done. `reply` and `context` each carry a reference taken in
// `on_message`; the start-up step in `run` drops them after `handle` has taken its own.
struct PendingMessage {
    std::string window;
    std::string text;
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

class GtkApp;

// User data of a window's signal handlers. It carries the label and not a `PageWindow` pointer,
// which would dangle once the entry is erased.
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
        // The timeout holds a bare `this`, so it must not outlive the object. Its callback zeroes
        // the id before it ends, so a non-zero id still names a live source.
        if (trim_source_) g_source_remove(trim_source_);
        // GObject writes null into `first_view_` when that view goes. The registration has to end
        // while the member still exists, or the write would land in freed memory.
        if (first_view_)
            g_object_remove_weak_pointer(G_OBJECT(first_view_), reinterpret_cast<gpointer*>(&first_view_));
        if (settings_) g_object_unref(settings_);
        // The map is emptied before the widgets go, so a handler that runs during destruction
        // finds no label and returns early.
        auto windows = std::move(windows_);
        windows_.clear();
        for (auto& [label, w] : windows) gtk_widget_destroy(w.window);
    }

    const AppConfig& config() const override { return setup_.config; }

    // The text is built once, on the calling thread; the list of windows is read later on the main
    // loop, so a window closed in between is left out.
    void emit(const std::string& event, const Json& payload) override {
        std::string message = event_message(event, payload);
        post([this, message] {
            for (auto& [label, _] : windows_) deliver(label, message);
        });
    }

    void emit_to(const std::string& label, const std::string& event, const Json& payload) override {
        std::string message = event_message(event, payload);
        post([this, label, message] { deliver(label, message); });
    }

    void post(std::function<void()> fn) override { post_to_main_loop(std::move(fn)); }

    // Needs no application object: background work may finish after it has gone.
    static void post_to_main_loop(std::function<void()> fn) {
        // The idle source owns the boxed function. Its destroy notify deletes it after the call,
        // and also if the source is removed without having run.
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

    // Here and in the similar methods below, false means that no window has this label.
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
        // A widget without a `GdkWindow` has not been realized, so it cannot be minimised and the
        // visible flag alone decides.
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
    // Built at the first register or unregister call. The hook is looked up at each key event, so
    // a setup without one ignores the keys.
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
            // The text is copied out first, because clearing the error frees its message.
            std::string text = error ? error->message : "unknown error";
            g_clear_error(&error);
            return std::unexpected("open " + url + ": " + text);
        }
        return {};
    }

    std::expected<void, std::string> reveal_path(const std::filesystem::path& path) override {
        return detail::reveal_in_file_manager(path);
    }

    // Filled by `run` before the start-up hook is called. The same links also go through
    // `take_urls`.
    std::vector<std::string> launch_links() const override { return launch_links_; }

    // The status is stored first, as `run` returns it once the loop ends. `gtk_main_quit` is valid
    // only inside a running loop, hence the level check.
    void exit(int status) override {
        exit_status_ = status;
        if (gtk_main_level() > 0) gtk_main_quit();
    }

    // Success means only that the restart is under way: the loop still has to end and `run` to
    // fire its Exit event before the backend replaces the process. When the check fails,
    // `restart_program_` stays as it was and the application carries on.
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

    // Runs `body` as the body of an async function and reports its result as JSON text: `return 1
    // + 1` gives `2`, and an undefined result gives `null`. For an unknown label `done` is called
    // with an error before this returns.
    void run_script(const std::string& label, const std::string& body, ScriptDone done) override;

    std::expected<void, std::string> create_tray(const TraySpec& tray_spec, TrayHandlers handlers) override {
        // Stored in the member before the tray exists, because the callbacks below read the member
        // each time they fire.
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
        // Gives back the reference that `icon_pixbuf` returned; the icon is null if the asset is
        // absent or does not decode.
        if (icon) g_object_unref(icon);
        if (!tray) return std::unexpected(tray.error());
        tray_ = std::move(*tray);
        return {};
    }

    void set_tray_look(const TrayLook& look) override {
        if (tray_) tray_->set_look(look);
    }

    void on_open_urls(UrlsHandler handler) override {
        urls_handler_ = std::move(handler);
        if (!unhandled_urls_.empty()) {
            // Moved out before the call, so these links are delivered once even if the handler
            // calls back into this object.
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
    // Links that come before a handler is set are appended in order and wait for `on_open_urls`.
    void take_urls(const std::vector<std::string>& args) {
        auto urls = links_in(args);
        if (urls.empty()) return;
        if (urls_handler_) urls_handler_(*this, urls);
        else unhandled_urls_.insert(unhandled_urls_.end(), urls.begin(), urls.end());
    }

    void second_launch(const detail::Handover& handover) {
        // A remote command that the hook accepts ends here: no Reopen event, no second-instance
        // hook and no links.
        if (setup_.on_remote_command && setup_.on_remote_command(*this, handover.args)) return;
        bool any_visible = false;
        // This tests only the widget's visible flag, so a minimised window counts as visible here,
        // unlike in `is_window_visible`.
        for (auto& [label, w] : windows_) any_visible = any_visible || gtk_widget_get_visible(w.window);
        RunEvent reopen{RunEventKind::Reopen};
        reopen.has_visible_windows = any_visible;
        fire(reopen);
        if (setup_.on_second_instance) setup_.on_second_instance(*this, handover.args, handover.cwd);
        take_urls(handover.args);
    }

    // Returns the status given to `exit`, or 1 if a window cannot be created or the start-up hook
    // fails; in those two cases no Exit event is fired.
    int run(const detail::Handover& launch);

private:
    // The pointer stays valid while other windows are added, as map nodes do not move, but not
    // after this label is erased.
    PageWindow* find(const std::string& label) {
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : &it->second;
    }

    // Event `saved` with payload 3 becomes `{"event":"saved","payload":3}`. Invalid UTF-8 is
    // replaced, where the default handler would throw.
    static std::string event_message(const std::string& event, const Json& payload) {
        return Json{{"event", event}, {"payload", payload}}.dump(-1, ' ', false,
                                                                 Json::error_handler_t::replace);
    }

    // Every event runs the same script with its message as an argument: the message stays data,
    // and the web process compiles one script instead of keeping a new one for every event (the
    // level bars alone send 14 a second while a take runs).
    void deliver(const std::string& label, const std::string& message) {
        auto* w = find(label);
        if (!w) return;
        if (!w->ready) {
            w->queued.push_back(message);
            return;
        }
        GVariantBuilder arguments;
        g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&arguments, "{sv}", "message", g_variant_new_string(message.c_str()));
        // The builder's result is a floating reference; sinking it makes it ours, which the unref
        // after the call balances.
        GVariant* packed = g_variant_ref_sink(g_variant_builder_end(&arguments));
        webkit_web_view_call_async_javascript_function(
            w->view, "window.__dorimaEvent&&window.__dorimaEvent(JSON.parse(message))", -1, packed,
            nullptr, nullptr, nullptr, nullptr, nullptr);
        g_variant_unref(packed);
    }

    void page_ready(const std::string& label) {
        auto* w = find(label);
        if (!w) return;
        // Set before the flush, or `deliver` would put each message straight back into the queue.
        w->ready = true;
        auto queued = std::move(w->queued);
        w->queued.clear();
        for (auto& message : queued) deliver(label, message);
    }

    // The answer may come long after the signal handler has returned, so this takes references to
    // `reply` and `context`. The answer callback releases them, and so must run only once.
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
            // The worker captures `alive_` by value and not `this`, since it may finish after the
            // object has gone. The flag is cleared and tested on the main thread, so a plain bool
            // is enough.
            std::thread([alive = alive_, work = std::move(work), done = std::move(done)]() mutable {
                // `std::function` needs a copyable closure; the shared pointer lets the result
                // travel in one without being copied.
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

    static void send_bytes(WebKitWebView* view, const std::string& id,
                           const detail::BlobStore::Bytes& bytes);
    void answer_message(const std::string& label, const std::string& answer,
                        WebKitScriptMessageReply* reply, JSCContext* context);

    static void configure_settings(WebKitSettings* settings);
    // Calls made while a timeout is pending fold into it without extending it: calls at 0 and 1.5
    // seconds cause one trim, at about 2 seconds.
    void release_heap_later();
    // Refuses a value that is not a string or lacks the page key. Returning TRUE tells WebKit the
    // message is dealt with, also when its answer follows later.
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer data);
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data);
    // The label of the window showing `view`, if it is one of ours.
    const std::string* label_of(WebKitWebView* view) const {
        // The result points at the map's own key, so it is valid only until that window is erased.
        auto it = std::ranges::find_if(windows_, [&](const auto& w) { return w.second.view == view; });
        return it == windows_.end() ? nullptr : &it->first;
    }
    // Handles a close asked for by the window manager. TRUE keeps the window; otherwise the entry
    // is erased and GTK destroys the widget.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);

    void serve(WebKitURISchemeRequest* request);
    void sweep_blobs_later();
    void set_default_icons();
    // Passed by reference so the hook can set `prevent`, which the close paths read afterwards.
    void fire(RunEvent& event) {
        if (setup_.on_run_event) setup_.on_run_event(*this, event);
    }

    // Takes a path without the leading slash, such as `icons/128x128.png`. Returns a new reference
    // that the caller must release, or null.
    GdkPixbuf* icon_pixbuf(const std::string& path);
    // Matches Ctrl alone, so Ctrl+Shift+W passes through to the page; lowering the key value keeps
    // the shortcuts working with Caps Lock on.
    static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data);
    // `gtk_widget_destroy` does not emit `delete-event`, so CloseRequested is fired here, and only
    // once.
    void request_close(const std::string& label);

    Setup setup_;
    std::map<std::string, PageWindow> windows_;
    TrayHandlers tray_handlers_;
    std::unique_ptr<detail::LinuxTray> tray_;
    UrlsHandler urls_handler_;
    std::vector<std::string> unhandled_urls_;
    // Entries stay until the object goes, even for closed windows, because signal connections hold
    // bare pointers to them.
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
    // Says that the extension's directory was found and given to WebKit, not that a web process
    // has loaded it.
    bool extension_loaded_ = false;
    std::deque<PendingMessage> early_;
    int exit_status_ = 0;
    std::unique_ptr<x11::GlobalShortcuts> shortcuts_;
    std::vector<std::string> launch_links_;
    std::filesystem::path restart_program_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace shell::detail
