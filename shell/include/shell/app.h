#pragma once
// The application handle every core handler is given, whatever the backend.
#include <shell/config.h>
#include <shell/global_shortcut.h>
#include <shell/panel.h>
#include <shell/tray.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace shell {

using Json = nlohmann::json;

class App {
public:
    virtual ~App() = default;

    virtual const AppConfig& config() const = 0;

    // Thread-safe: may be called from any thread; delivery happens on the main thread.
    // Events for a page that has not said it is ready are queued until it does.
    virtual void emit(const std::string& event, const Json& payload) = 0;
    virtual void emit_to(const std::string& label, const std::string& event,
                         const Json& payload) = 0;
    // Thread-safe: runs fn on the main thread.
    virtual void post(std::function<void()> fn) = 0;

    // Main thread only. Unknown labels answer false / an error.
    virtual std::expected<void, std::string> create_window(const WindowConfig& window) = 0;
    virtual bool has_window(const std::string& label) const = 0;
    virtual bool show_window(const std::string& label) = 0;
    virtual bool hide_window(const std::string& label) = 0;
    virtual bool is_window_visible(const std::string& label) const = 0;
    virtual bool unminimize_window(const std::string& label) = 0;
    virtual bool focus_window(const std::string& label) = 0;
    virtual bool set_window_position(const std::string& label, int x, int y) = 0;

    // Main thread. System-wide key combinations; presses and releases go to the setup's
    // shortcut handler. Registering a combination another application holds fails.
    virtual std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) = 0;
    virtual std::expected<void, std::string> unregister_shortcut(const Shortcut& shortcut) = 0;

    // Main thread. The primary monitor, or why it cannot be told.
    virtual std::expected<Monitor, std::string> primary_monitor() = 0;
    // Main thread. Makes a window a non-activating floating panel (above all, on every
    // workspace, never focused, without decorations, only its rounded panel seen) and raises
    // it without focusing it; answers the values read back.
    virtual std::expected<PanelReport, std::string> apply_panel(const std::string& label,
                                                                PanelContent content) = 0;

    // Per-user data directory named after the identifier (not created here).
    virtual std::filesystem::path data_dir() const = 0;

    // Opens a URL in the user's default application.
    virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
    // Main thread. Shows a file in the file manager, selected in its folder where the file
    // manager offers that, else opens the folder that holds it.
    virtual std::expected<void, std::string> reveal_path(const std::filesystem::path& path) = 0;

    // Links of the application's own schemes that this process was launched with.
    virtual std::vector<std::string> launch_links() const = 0;

    // Main thread. Creates the tray icon with the application's icon; where no tray host runs,
    // it logs that and succeeds (the application keeps running without one).
    virtual std::expected<void, std::string> create_tray(const TraySpec& tray_spec, TrayHandlers handlers) = 0;
    // Main thread. Changes the tray icon's look at once; without a tray icon it does nothing.
    virtual void set_tray_look(const TrayLook& look) = 0;

    // Main thread. Hands URLs of the application's own scheme to `handler`, those opened before
    // it was attached (the launch's own link) first.
    using UrlsHandler = std::function<void(App&, const std::vector<std::string>& urls)>;
    virtual void on_open_urls(UrlsHandler handler) = 0;

    // Ends the event loop; the backend's run() returns this status.
    virtual void exit(int status) = 0;
    // Main thread. Ends the event loop, then starts the installed program again in place of
    // this process (after an update, the new version). Fails, ending nothing, when that program
    // cannot be started.
    virtual std::expected<void, std::string> restart() = 0;

    // Evaluates a script in a window's page and hands back its JSON-encoded result,
    // awaiting a returned promise. For tests, benchmarks and diagnostics; pages cannot reach it.
    using ScriptDone = std::function<void(std::expected<std::string, std::string>)>;
    virtual void run_script(const std::string& label, const std::string& body, ScriptDone done) = 0;
};

} // namespace shell
