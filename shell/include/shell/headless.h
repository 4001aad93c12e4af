#pragma once
// An in-process backend with no display: windows are records, events are recorded, and a
// test drives it by calling commands as a page would and by running posted work.
#include <shell/setup.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace shell {

struct DeliveredEvent {
    std::string window;
    std::string event;
    Json payload;
};

class HeadlessApp;

class HeadlessBackend : public Backend {
public:
    HeadlessBackend();
    ~HeadlessBackend() override;
    // Builds the windows, runs the start-up hook, then runs posted work until idle or exit.
    int run(Setup setup) override;
    HeadlessApp& app();

private:
    std::unique_ptr<HeadlessApp> app_;
};

class HeadlessApp : public App {
public:
    explicit HeadlessApp(Setup setup);
    ~HeadlessApp() override;

    const AppConfig& config() const override { return setup_.config; }
    void emit(const std::string& event, const Json& payload) override;
    void emit_to(const std::string& label, const std::string& event, const Json& payload) override;
    void post(std::function<void()> fn) override;
    std::expected<void, std::string> create_window(const WindowConfig& window) override;
    bool has_window(const std::string& label) const override;
    bool show_window(const std::string& label) override;
    bool hide_window(const std::string& label) override;
    bool is_window_visible(const std::string& label) const override;
    bool unminimize_window(const std::string& label) override;
    bool focus_window(const std::string& label) override;
    bool set_window_position(const std::string& label, int x, int y) override;
    std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override;
    std::expected<void, std::string> unregister_shortcut(const Shortcut& shortcut) override;
    std::expected<Monitor, std::string> primary_monitor() override;
    std::expected<PanelReport, std::string> apply_panel(const std::string& label,
                                                        PanelContent content) override;
    std::filesystem::path data_dir() const override;
    std::expected<void, std::string> open_url(const std::string& url) override;
    std::expected<void, std::string> reveal_path(const std::filesystem::path& path) override;
    std::vector<std::string> launch_links() const override;
    void exit(int status) override;
    std::expected<void, std::string> restart() override;
    void run_script(const std::string& label, const std::string& body, ScriptDone done) override;
    std::expected<void, std::string> create_tray(const TraySpec& tray_spec, TrayHandlers handlers) override;
    void set_tray_look(const TrayLook& look) override;
    void on_open_urls(UrlsHandler handler) override;

    // Test driving. invoke() posts a bridge message as the page of `window` would and
    // returns the decoded reply: the value, or the error text.
    CommandResult invoke(const std::string& window, const std::string& cmd, const Json& args);
    std::string post_message(const std::string& window, const std::string& text);
    void page_ready(const std::string& window);
    // Runs posted work; with a timeout, waits up to that long for work to arrive first.
    std::size_t pump(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    std::vector<DeliveredEvent> events() const;
    std::vector<std::string> opened_urls() const;
    std::optional<int> exit_status() const;
    // Paths the file manager was asked to show; restarts asked for; the launch's own links.
    std::vector<std::filesystem::path> revealed_paths() const;
    int restart_requests() const;
    void set_launch_links(std::vector<std::string> links);
    // Fires a run event as the real loop would (a close request, a re-open...).
    RunEvent fire(RunEvent event);
    void set_data_dir(std::filesystem::path dir);
    // Global shortcuts: the registered ones; a combination another application holds (its
    // registration fails); a key press or release as the keyboard delivers it, answering
    // whether a registration caught it (the handler then ran).
    std::vector<Shortcut> shortcuts() const;
    void hold_elsewhere(const Shortcut& shortcut, bool held = true);
    bool key_event(const Shortcut& shortcut, ShortcutState state);
    // The primary monitor reported; nullopt: none can be found.
    void set_primary_monitor(std::optional<Monitor> monitor);
    // Every apply_panel, in order: the window and the content it was told of.
    std::vector<std::pair<std::string, PanelContent>> panel_applications() const;
    // The outside world, as the real backend reports it.
    void tray_event(const TrayEvent& event);
    void tray_menu(const std::string& id);
    std::optional<TraySpec> tray() const;
    // Every look the tray icon was given, in order.
    std::vector<TrayLook> tray_looks() const;
    void fail_tray(std::string error) { tray_failure_ = std::move(error); }
    void open_urls(const std::vector<std::string>& urls);
    void second_launch(const std::vector<std::string>& args, const std::string& cwd);
    Setup& setup() { return setup_; }

    struct Window {
        WindowConfig config;
        bool visible = false;
        bool focused = false;
        bool ready = false;
        int x = 0, y = 0;
        std::vector<std::pair<std::string, Json>> queued;
    };
    std::optional<Window> window(const std::string& label) const;

private:
    void deliver(const std::string& label, const std::string& event, const Json& payload);

    Setup setup_;
    mutable std::mutex mutex_;
    std::condition_variable work_cv_;
    std::deque<std::function<void()>> work_;
    std::map<std::string, Window> windows_;
    std::vector<DeliveredEvent> delivered_;
    std::vector<std::string> opened_;
    std::optional<int> exit_status_;
    std::vector<std::filesystem::path> revealed_;
    int restarts_ = 0;
    std::vector<std::string> launch_links_;
    std::filesystem::path data_dir_;
    std::vector<Shortcut> shortcuts_;
    std::vector<Shortcut> held_elsewhere_;
    std::optional<Monitor> monitor_ = Monitor{1920, 1080, 1};
    std::vector<std::pair<std::string, PanelContent>> panels_;
    std::optional<TraySpec> tray_;
    TrayHandlers tray_handlers_;
    std::string tray_failure_;
    std::vector<TrayLook> tray_looks_;
    UrlsHandler urls_handler_;
    std::vector<std::string> unhandled_urls_;
    struct BlobHolder;
    std::shared_ptr<BlobHolder> blobs_;
};

} // namespace shell
