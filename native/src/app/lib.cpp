#include "app/lib.h"

#include "commands/commands.h"
#include "desktop/hotkey.h"
#include "desktop/key_flags.h"
#include "desktop/lifecycle.h"

#include <cstdlib>
#include <iostream>

namespace dorima {

extern const char embedded_app_json[];

shell::AppConfig embedded_config() {
    auto config = shell::parse_config(embedded_app_json);
    if (!config) {
        std::cerr << "[dorima] " << config.error() << "\n";
        std::exit(1);
    }
    return *config;
}

int run_with(Platform platform, shell::Backend& backend, std::vector<StartupStep> steps,
             std::function<void(shell::Setup&)> adjust) {
    auto core = std::make_shared<Core>();
    core->platform = std::move(platform);

    shell::Setup setup;
    setup.facilities = {shell::Facility::SingleInstance, shell::Facility::DeepLink,
                        shell::Facility::Opener,         shell::Facility::Updater,
                        shell::Facility::Process,        shell::Facility::GlobalShortcut};
    setup.state = core;
    setup.on_shortcut = handle_hotkey_event;
    setup.router = [core](shell::App& app, const shell::Caller&, const std::string& name,
                          const Json& args) {
        CommandContext ctx{app, *core};
        return route_command(command_table(), ctx, name, args);
    };
    setup.startup = [core, steps = std::move(steps)](shell::App& app) {
        // Only the running instance gets here; a later launch hands over and ends at once.
        if (core->platform.audio_host)
            core->platform.audio_host->prepare();
        auto started = run_startup(steps, app, *core);
        // The shell ends without an exit event then: the threads go now, while the app lives.
        if (!started)
            core->workers.stop_all();
        return started;
    };
    setup.on_run_event = [core](shell::App& app, shell::RunEvent& event) {
        // The loop has ended and the application is about to go: so must every thread using it.
        if (event.kind == shell::RunEventKind::Exit)
            core->workers.stop_all();
        on_run_event(app, event);
    };
    // A second launch raises the running instance, as the tray's "Открыть ДОРИМА" does.
    setup.on_second_instance = [](shell::App& app, const std::vector<std::string>&, const std::string&) {
        bring_main_to_front(app);
    };
    // A compositor's key binding (`dorima --toggle`) is the hotkey, not a reopening.
    setup.on_remote_command = [](shell::App& app, const std::vector<std::string>& args) {
        auto flag = key_flag(args);
        if (flag == KeyFlag::Cancel) handle_cancel_event(app);
        else if (flag) handle_hotkey_event(app, Hotkey{}, flag == KeyFlag::Press ? shell::ShortcutState::Pressed
                                                                                 : shell::ShortcutState::Released);
        return flag.has_value();
    };
    setup.config = embedded_config();
    if (adjust) adjust(setup);
    return backend.run(std::move(setup));
}


} // namespace dorima
