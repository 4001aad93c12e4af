// The Linux backend's loop and windows: GTK 3 windows holding WebKitGTK views, the bridge over
// WebKit's script-message handler with replies, keys, icons, and the backend object.
#include "gtk_app.h"

#include <shell/assets.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <gdk/gdkkeysyms.h>
#include <malloc.h>
#include <iostream>
#include <unistd.h>

namespace shell {
namespace {

constexpr const char* scheme = "app";
constexpr const char* origin = "app://localhost/";
constexpr const char* own_pages_pattern = "app://localhost/*";
constexpr const char* handler_name = "dorima";

std::string extension_directory();

// WebKit draws each blink of a field's caret as a whole frame and keeps its frame clock running
// between blinks: a focused field alone kept both processes awake (~7,000 wake-ups a minute at
// the sign-in screen). Blinking off (gtk-cursor-blink false) is worse: WebKit then draws every
// frame. GTK's own way, blinking for some seconds and then standing still, cannot be had: WebKit
// takes a new blink time only at its next blink and may stop with the caret hidden. So the caret
// is steady from the start: blinking on, with a period no session lasts.
void keep_caret_steady() {
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time",
                 G_MAXINT, nullptr);
}

} // namespace

namespace detail {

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
    keep_caret_steady();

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

} // namespace detail

namespace {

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
        detail::GtkApp* running = nullptr;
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
            detail::GtkApp app(std::move(setup));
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
