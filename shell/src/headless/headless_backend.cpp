/*
 * Runs the app without a display: windows, shortcuts, the tray and opened links are records in
 * memory that a caller drives and reads back. Emitted events pass through the work queue, which
 * pump runs on the calling thread, and deliver then records them or holds them until the window's
 * page is ready. Messages to the bridge take the same path as a page's text would, through
 * post_message. Window, shortcut and event state is guarded by mutex_, which is released before
 * queued work or a set-up handler is called.
 */
#include <shell/headless.h>

#include "../bridge.h"
#include "../paths.h"

#include <algorithm>
#include <iostream>

namespace shell {

struct HeadlessApp::BlobHolder {
    detail::BlobStores store;
};

HeadlessBackend::HeadlessBackend() = default;
HeadlessBackend::~HeadlessBackend() = default;

// Valid only once run has made the app.
HeadlessApp& HeadlessBackend::app() { return *app_; }

// Windows come first, so the start-up handler can already use them. A failure in either step
// returns 1 before any queued work runs. The app stays alive after the return, so the caller can
// go on driving it.
int HeadlessBackend::run(Setup setup) {
    app_ = std::make_unique<HeadlessApp>(std::move(setup));
    HeadlessApp& app = *app_;
    for (const auto& w : app.config().windows) {
        if (auto made = app.create_window(w); !made) {
            std::cerr << "[dorima] cannot create window " << w.label << ": " << made.error() << "\n";
            return 1;
        }
    }
    if (app.setup().startup) {
        if (auto started = app.setup().startup(app); !started) {
            std::cerr << "[dorima] start-up failed: " << started.error() << "\n";
            return 1;
        }
    }
    // This runs what is queued and returns instead of looping until exit; with no exit status set,
    // the result is 0.
    app.pump();
    return app.exit_status().value_or(0);
}

// The data directory is computed from setup_, not from the moved-from parameter, so setup_ must be
// initialised before data_dir_.
HeadlessApp::HeadlessApp(Setup setup)
    : setup_(std::move(setup)), data_dir_(detail::user_data_dir(setup_.config.identifier)),
      blobs_(std::make_shared<BlobHolder>()) {}

// The core's state and threads go first, while everything they may reach is still here.
HeadlessApp::~HeadlessApp() {
    // The local takes over the handlers and whatever they capture, and is destroyed at the end of
    // this body, before the members are.
    auto setup = std::move(setup_);
}

// The windows are listed when the work runs, not when emit is called, so a window created in
// between gets the event too. The labels are copied out because deliver takes mutex_ itself.
void HeadlessApp::emit(const std::string& event, const Json& payload) {
    post([this, event, payload] {
        std::vector<std::string> labels;
        {
            std::lock_guard lock(mutex_);
            for (auto& [label, _] : windows_) labels.push_back(label);
        }
        for (auto& label : labels) deliver(label, event, payload);
    });
}

void HeadlessApp::emit_to(const std::string& label, const std::string& event, const Json& payload) {
    post([this, label, event, payload] { deliver(label, event, payload); });
}

// An event for an unknown window is dropped. One for a window whose page is not ready waits in
// that window's own queue.
void HeadlessApp::deliver(const std::string& label, const std::string& event, const Json& payload) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    if (!it->second.ready) {
        it->second.queued.emplace_back(event, payload);
        return;
    }
    delivered_.push_back({label, event, payload});
}

void HeadlessApp::page_ready(const std::string& window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return;
    // The flag is set and the queue flushed under one lock, so no newer event can get ahead of the
    // held ones. A second call finds the queue empty and delivers nothing twice.
    it->second.ready = true;
    for (auto& [event, payload] : it->second.queued) delivered_.push_back({window, event, payload});
    it->second.queued.clear();
}

void HeadlessApp::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(fn));
    }
    work_cv_.notify_all();
}

// Waits at most `wait` for the first piece of work, then runs until the queue is empty, including
// work queued by the work itself. One item that posts another therefore gives 2.
std::size_t HeadlessApp::pump(std::chrono::milliseconds wait) {
    std::size_t ran = 0;
    if (wait.count() > 0) {
        std::unique_lock lock(mutex_);
        work_cv_.wait_for(lock, wait, [&] { return !work_.empty(); });
    }
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex_);
            if (work_.empty()) break;
            fn = std::move(work_.front());
            work_.pop_front();
        }
        // Called without the lock, since the work may itself call post or deliver, which both take
        // it.
        fn();
        ++ran;
    }
    return ran;
}

std::expected<void, std::string> HeadlessApp::create_window(const WindowConfig& window) {
    std::lock_guard lock(mutex_);
    // A duplicate label is refused and the existing window stays as it was.
    if (windows_.contains(window.label))
        return std::unexpected("a window with label `" + window.label + "` already exists");
    Window w;
    w.config = window;
    w.visible = window.visible;
    w.focused = window.focus;
    windows_.emplace(window.label, std::move(w));
    return {};
}

bool HeadlessApp::has_window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    return windows_.contains(label);
}

// Supplies a whole function body, returns included: false for an unknown label, true once `body`
// has run under the lock. Statements in `body` are separated by semicolons, as a bare comma would
// split the macro argument.
#define WITH_WINDOW(label, body)                                                                   \
    std::lock_guard lock(mutex_);                                                                  \
    auto it = windows_.find(label);                                                                \
    if (it == windows_.end()) return false;                                                        \
    body;                                                                                          \
    return true;

bool HeadlessApp::show_window(const std::string& label) { WITH_WINDOW(label, it->second.visible = true) }
bool HeadlessApp::hide_window(const std::string& label) {
    // Hiding also drops the focus, and showing the window again does not bring it back.
    WITH_WINDOW(label, it->second.visible = false; it->second.focused = false)
}
// No minimized state is kept, so this only tells whether the window exists.
bool HeadlessApp::unminimize_window(const std::string& label) { WITH_WINDOW(label, (void)0) }
bool HeadlessApp::focus_window(const std::string& label) { WITH_WINDOW(label, it->second.focused = true) }
bool HeadlessApp::set_window_position(const std::string& label, int x, int y) {
    WITH_WINDOW(label, it->second.x = x; it->second.y = y)
}
#undef WITH_WINDOW

bool HeadlessApp::is_window_visible(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    // False for a hidden window and for an unknown label alike.
    return it != windows_.end() && it->second.visible;
}

// Returns a copy taken under the lock, so later changes to the window do not show in it.
std::optional<HeadlessApp::Window> HeadlessApp::window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

std::expected<void, std::string> HeadlessApp::register_shortcut(const Shortcut& shortcut) {
    std::lock_guard lock(mutex_);
    // Checked before our own list, so a shortcut found in both reports the other application.
    if (std::ranges::find(held_elsewhere_, shortcut) != held_elsewhere_.end())
        return std::unexpected(to_string(shortcut) + " is already taken by another application");
    if (std::ranges::find(shortcuts_, shortcut) != shortcuts_.end())
        return std::unexpected(to_string(shortcut) + " is already registered");
    shortcuts_.push_back(shortcut);
    return {};
}

std::expected<void, std::string> HeadlessApp::unregister_shortcut(const Shortcut& shortcut) {
    std::lock_guard lock(mutex_);
    auto it = std::ranges::find(shortcuts_, shortcut);
    if (it == shortcuts_.end()) return std::unexpected(to_string(shortcut) + " is not registered");
    shortcuts_.erase(it);
    return {};
}

std::vector<Shortcut> HeadlessApp::shortcuts() const {
    std::lock_guard lock(mutex_);
    return shortcuts_;
}

void HeadlessApp::hold_elsewhere(const Shortcut& shortcut, bool held) {
    std::lock_guard lock(mutex_);
    // Erasing first keeps at most one entry per shortcut, so a single release undoes repeated
    // holds. A shortcut the app has already registered stays registered.
    std::erase(held_elsewhere_, shortcut);
    if (held) held_elsewhere_.push_back(shortcut);
}

// The result tells whether the shortcut is registered, even when no handler is set. The lock ends
// before the handler runs, so the handler may register or unregister shortcuts.
bool HeadlessApp::key_event(const Shortcut& shortcut, ShortcutState state) {
    {
        std::lock_guard lock(mutex_);
        if (std::ranges::find(shortcuts_, shortcut) == shortcuts_.end()) return false;
    }
    if (setup_.on_shortcut) setup_.on_shortcut(*this, shortcut, state);
    return true;
}

std::expected<Monitor, std::string> HeadlessApp::primary_monitor() {
    std::lock_guard lock(mutex_);
    if (!monitor_) return std::unexpected(std::string("no monitor"));
    return *monitor_;
}

void HeadlessApp::set_primary_monitor(std::optional<Monitor> monitor) {
    std::lock_guard lock(mutex_);
    monitor_ = monitor;
}

// Each application is recorded, repeated ones included, and the window loses its focus. The report
// holds fixed values, as there is no window system to ask.
std::expected<PanelReport, std::string> HeadlessApp::apply_panel(const std::string& label,
                                                                 PanelContent content) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected("window not found: " + label);
    it->second.focused = false;
    panels_.emplace_back(label, content);
    PanelReport report;
    report.window_type = "NOTIFICATION";
    report.states = {"ABOVE", "STICKY", "SKIP_TASKBAR", "SKIP_PAGER"};
    report.accepts_focus = false;
    report.user_time = 0;
    report.decorated = false;
    report.transparency = PanelTransparency::Compositor;
    return report;
}

std::vector<std::pair<std::string, PanelContent>> HeadlessApp::panel_applications() const {
    std::lock_guard lock(mutex_);
    return panels_;
}

std::filesystem::path HeadlessApp::data_dir() const { return data_dir_; }
void HeadlessApp::set_data_dir(std::filesystem::path dir) { data_dir_ = std::move(dir); }

std::expected<void, std::string> HeadlessApp::open_url(const std::string& url) {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    return {};
}

std::expected<void, std::string> HeadlessApp::reveal_path(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    revealed_.push_back(path);
    return {};
}

std::vector<std::string> HeadlessApp::launch_links() const {
    std::lock_guard lock(mutex_);
    return launch_links_;
}

void HeadlessApp::set_launch_links(std::vector<std::string> links) {
    std::lock_guard lock(mutex_);
    launch_links_ = std::move(links);
}

std::vector<std::filesystem::path> HeadlessApp::revealed_paths() const {
    std::lock_guard lock(mutex_);
    return revealed_;
}

int HeadlessApp::restart_requests() const {
    std::lock_guard lock(mutex_);
    return restarts_;
}

// Every request is counted, but an exit status already set is kept: exit(3) followed by restart()
// leaves 3.
std::expected<void, std::string> HeadlessApp::restart() {
    std::lock_guard lock(mutex_);
    ++restarts_;
    if (!exit_status_)
        exit_status_ = 0;
    return {};
}

void HeadlessApp::exit(int status) {
    std::lock_guard lock(mutex_);
    // The first status wins; later calls change nothing.
    if (!exit_status_) exit_status_ = status;
}

void HeadlessApp::run_script(const std::string&, const std::string&, ScriptDone done) {
    // The callback is called before run_script returns, and with an error each time.
    done(std::unexpected(std::string("no pages run in the headless shell")));
}

std::expected<void, std::string> HeadlessApp::create_tray(const TraySpec& tray_spec, TrayHandlers handlers) {
    // A preset failure text is returned as the error, and an earlier tray and its handlers stay in
    // place.
    if (!tray_failure_.empty()) return std::unexpected(tray_failure_);
    tray_ = tray_spec;
    tray_handlers_ = std::move(handlers);
    return {};
}

std::optional<TraySpec> HeadlessApp::tray() const { return tray_; }

void HeadlessApp::set_tray_look(const TrayLook& look) {
    // Looks set while there is no tray are not recorded.
    if (tray_) tray_looks_.push_back(look);
}

std::vector<TrayLook> HeadlessApp::tray_looks() const { return tray_looks_; }

void HeadlessApp::tray_event(const TrayEvent& event) {
    if (tray_ && tray_handlers_.on_event) tray_handlers_.on_event(*this, event);
}

void HeadlessApp::tray_menu(const std::string& id) {
    if (tray_ && tray_handlers_.on_menu) tray_handlers_.on_menu(*this, id);
}

// URLs that arrived before there was a handler are passed on at once, in a single call and in
// their order of arrival.
void HeadlessApp::on_open_urls(UrlsHandler handler) {
    urls_handler_ = std::move(handler);
    if (!unhandled_urls_.empty()) {
        // The list is emptied before the call, so a handler that calls back into this object does
        // not meet the same URLs again.
        auto urls = std::move(unhandled_urls_);
        unhandled_urls_.clear();
        urls_handler_(*this, urls);
    }
}

void HeadlessApp::open_urls(const std::vector<std::string>& urls) {
    if (urls_handler_) urls_handler_(*this, urls);
    else unhandled_urls_.insert(unhandled_urls_.end(), urls.begin(), urls.end());
}

void HeadlessApp::second_launch(const std::vector<std::string>& args, const std::string& cwd) {
    // A remote command handler that returns true consumes the launch. Otherwise the
    // second-instance handler gets the arguments, together with the working directory.
    if (setup_.on_remote_command && setup_.on_remote_command(*this, args)) return;
    if (setup_.on_second_instance) setup_.on_second_instance(*this, args, cwd);
}

std::string HeadlessApp::post_message(const std::string& window, const std::string& text) {
    // The hook lets the bridge mark a window's page as ready, which releases the events held for
    // it.
    detail::BridgeHooks hooks{[this](const std::string& w) { page_ready(w); }, "headless", "none"};
    return detail::handle_message(setup_, *this, blobs_->store, hooks, window, text);
}

// Arguments and result make the full trip through JSON text, and a reply whose `ok` is false
// becomes the error.
CommandResult HeadlessApp::invoke(const std::string& window, const std::string& cmd,
                                  const Json& args) {
    Json reply = Json::parse(post_message(window, Json{{"cmd", cmd}, {"args", args}}.dump()));
    if (!reply.at("ok").get<bool>()) return std::unexpected(reply.at("error").get<std::string>());
    // Byte results come back as markers; hand tests the bytes themselves.
    Json value = reply.at("value");
    // Markers are looked up in the store of the window that made the call.
    auto decoded = detail::decode_bytes(value, blobs_->store.of(window));
    if (!decoded) return std::unexpected(decoded.error());
    return *decoded;
}

std::vector<DeliveredEvent> HeadlessApp::events() const {
    std::lock_guard lock(mutex_);
    return delivered_;
}

std::vector<std::string> HeadlessApp::opened_urls() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::optional<int> HeadlessApp::exit_status() const {
    std::lock_guard lock(mutex_);
    return exit_status_;
}

RunEvent HeadlessApp::fire(RunEvent event) {
    // The handler runs before `prevent` is read. A close request that is not prevented removes the
    // window, and an unknown label removes nothing.
    if (setup_.on_run_event) setup_.on_run_event(*this, event);
    if (event.kind == RunEventKind::CloseRequested && !event.prevent) {
        std::lock_guard lock(mutex_);
        windows_.erase(event.window);
    }
    return event;
}

} // namespace shell
