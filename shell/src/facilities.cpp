// The facility commands the shell runs itself for a page (app, event, window, opener, process,
// updater), and which window may call which; bridge.cpp only decodes and routes to them.
#include "facilities.h"

#include "update/updater.h"

#include <algorithm>
#include <filesystem>

namespace shell::detail {
namespace {

// Facility commands the shell knows; those outside the capability are refused by name.
constexpr const char* known_facilities[] = {
    "app:name",
    "app:version",
    "app:identifier",
    "app:shell_version",
    "app:bundle_type",
    "event:emit",
    "event:emit_to",
    "window:show",
    "window:hide",
    "window:is_visible",
    "window:list",
    "window:close",
    "window:create",
    "window:set_position",
    "window:set_size",
    "window:destroy",
    "opener:open_url",
    "opener:open_path",
    "process:exit",
    "process:restart",
    "global_shortcut:register",
    "deep_link:register",
    "deep_link:get_current",
    "shell:ready",
    "opener:reveal_item_in_dir",
    "updater:check",
    "updater:download",
    "updater:install",
    "updater:download_and_install",
};

// Checks presence and type before reading, so a bad argument from the page comes back as an error
// naming the key and the command instead of as a JSON exception.
std::expected<std::string, std::string> string_arg(const Json& args, const char* key,
                                                   const std::string& cmd) {
    if (!args.contains(key) || !args.at(key).is_string())
        return std::unexpected("invalid args `" + std::string(key) + "` for command `" + cmd +
                               "`: expected a text");
    return args.at(key).get<std::string>();
}

// A handle is the number that updater:check returned as "rid". Only its type is checked here;
// updater_work finds out whether it still stands for a release.
std::expected<int, std::string> handle_arg(const Json& args, const std::string& cmd) {
    if (!args.contains("rid") || !args.at("rid").is_number_integer())
        return std::unexpected("invalid args `rid` for command `" + cmd +
                               "`: expected an update handle");
    return args.at("rid").get<int>();
}

// Builds the answer to a successful check. Empty notes or an empty date become null in "body" and
// "date", but are left out of "rawJson" altogether: a release with only version 2.0 gives a null
// body and a rawJson holding just the version.
Json update_description(const update::Release& release, const std::string& current, int handle) {
    auto text_or_null = [](const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); };
    // Rebuilt from the kept fields: the server's own JSON is never handed on.
    Json raw{{"version", release.version}};
    if (!release.notes.empty()) raw["notes"] = release.notes;
    if (!release.pub_date.empty()) raw["pub_date"] = release.pub_date;
    return Json{{"rid", handle},
                {"version", release.version},
                {"currentVersion", current},
                {"date", text_or_null(release.pub_date)},
                {"body", text_or_null(release.notes)},
                {"rawJson", std::move(raw)}};
}

} // namespace

// An exact, case-sensitive comparison. A name being known does not mean run_facility carries it
// out: "opener:open_path", for one, is listed but ends in its final refusal.
bool known_facility(const std::string& name) {
    return std::ranges::any_of(known_facilities, [&](const char* n) { return name == n; });
}

// The updater's steps, as work for a background thread.
std::expected<std::function<CommandResult()>, std::string> updater_work(const AppConfig& cfg,
                                                                        const BridgeHooks& hooks,
                                                                        const std::string& name,
                                                                        const Json& args) {
    // A check needs no handle, so it is dealt with before the argument is read; the other steps
    // work on a release that an earlier check remembered.
    if (name == "updater:check") {
        update::UpdaterSettings settings{cfg.updater_endpoint, cfg.updater_pubkey, cfg.version,
                                         hooks.bundle_type};
        // The settings are captured by value because the work runs later on another thread, when
        // the references passed to updater_work may no longer be valid.
        return [settings]() -> CommandResult {
            auto found = update::check(settings);
            if (!found)
                return std::unexpected(found.error());
            // Two levels of result: the outer one fails when the check itself fails, the inner one
            // is empty when there is no release to offer. The page gets an error for the first and
            // null for the second.
            if (!*found)
                return Json(nullptr);
            const update::Release& release = **found;
            return update_description(release, settings.current_version, update::remember(release));
        };
    }
    // The handle is resolved now, on the caller's thread, so a malformed or unknown one is refused
    // before any background work starts.
    auto handle = handle_arg(args, name);
    if (!handle)
        return std::unexpected(handle.error());
    auto release = update::release_of(*handle);
    if (!release)
        return std::unexpected("unknown update handle: " + std::to_string(*handle));
    // Three commands share one job through two flags: download sets only fetch, install sets only
    // put_in_place, and download_and_install sets both.
    const bool fetch = name == "updater:download" || name == "updater:download_and_install";
    const bool put_in_place = name == "updater:install" || name == "updater:download_and_install";
    // Release, key and running version are copied into the job, so it depends on neither the
    // configuration object nor the page's arguments once it has been handed over.
    return [handle = *handle, release = *release, pubkey = cfg.updater_pubkey,
            running = cfg.version, fetch, put_in_place]() -> CommandResult {
        std::unique_ptr<update::Download> archive;
        if (fetch) {
            auto fetched = update::download(release, pubkey);
            if (!fetched)
                return std::unexpected(fetched.error());
            archive = std::move(*fetched);
        }
        // For a plain download the archive is stored under the handle, where a later
        // updater:install with the same "rid" takes it up.
        if (!put_in_place) {
            update::keep_download(handle, std::move(archive));
            return Json(nullptr);
        }
        // Empty here means this job fetched nothing, so the archive has to come from an earlier
        // download. With download_and_install the freshly fetched one is used and the store is not
        // consulted.
        if (!archive)
            archive = update::take_download(handle);
        if (!archive)
            return std::unexpected(std::string("the update has not been downloaded yet"));
        // The archive's file goes with `archive` whether the install succeeds or not.
        if (auto installed =
                update::install(release, *archive, update::running_executable(), running);
            !installed)
            return std::unexpected(installed.error());
        return Json(nullptr);
    };
}

// Compares the name with one command after another and returns from the first that fits. It makes
// no permission check of its own apart from the URL patterns, so facility_allowed has to be asked
// before it is called.
CommandResult run_facility(Setup& setup, App& app, const BridgeHooks& hooks,
                           const std::string& window, const std::string& name, const Json& args) {
    const AppConfig& cfg = setup.config;
    if (name == "shell:ready") {
        if (hooks.ready) hooks.ready(window);
        return Json(nullptr);
    }
    if (name == "app:name") return Json(cfg.product_name);
    if (name == "app:version") return Json(cfg.version);
    if (name == "app:identifier") return Json(cfg.identifier);
    if (name == "app:shell_version") return Json(hooks.shell_version);
    if (name == "app:bundle_type") return Json(hooks.bundle_type);
    if (name == "event:emit" || name == "event:emit_to") {
        auto event = string_arg(args, "event", name);
        if (!event) return std::unexpected(event.error());
        // A missing payload is sent as null, so an event without data is still delivered.
        Json payload = args.contains("payload") ? args.at("payload") : Json(nullptr);
        if (name == "event:emit") {
            app.emit(*event, payload);
        } else {
            auto label = string_arg(args, "label", name);
            if (!label) return std::unexpected(label.error());
            app.emit_to(*label, *event, payload);
        }
        return Json(nullptr);
    }
    if (name == "window:list") {
        Json labels = Json::array();
        for (const auto& w : {std::string("main"), std::string("overlay")})
            if (app.has_window(w)) labels.push_back(w);
        return labels;
    }
    // The three commands share the label and existence checks, so the App calls below are made
    // only for a window that exists.
    if (name == "window:show" || name == "window:hide" || name == "window:is_visible") {
        auto label = string_arg(args, "label", name);
        if (!label) return std::unexpected(label.error());
        if (!app.has_window(*label)) return std::unexpected("window not found: " + *label);
        if (name == "window:is_visible") return Json(app.is_window_visible(*label));
        if (name == "window:show") app.show_window(*label);
        else app.hide_window(*label);
        return Json(nullptr);
    }
    if (name == "opener:open_url") {
        auto url = string_arg(args, "url", name);
        if (!url) return std::unexpected(url.error());
        // A second check on top of the capability: being allowed to call opener:open_url is not
        // enough, the URL must also fit one of the configured patterns. With no patterns, every
        // URL is refused.
        bool allowed = std::ranges::any_of(cfg.capability.opener_patterns,
                                           [&](const std::string& p) { return url_matches(*url, p); });
        if (!allowed) return std::unexpected("not allowed to open url: " + *url);
        auto opened = app.open_url(*url);
        if (!opened) return std::unexpected(opened.error());
        return Json(nullptr);
    }
    if (name == "opener:reveal_item_in_dir") {
        auto path = string_arg(args, "path", name);
        if (!path)
            return std::unexpected(path.error());
        std::error_code error;
        // A relative path is refused because its meaning would depend on the process's working
        // directory. The error_code overload of exists reports a failed lookup as false instead of
        // throwing.
        if (!std::filesystem::path(*path).is_absolute() || !std::filesystem::exists(*path, error))
            return std::unexpected("no such file to reveal: " + *path);
        auto shown = app.reveal_path(*path);
        if (!shown)
            return std::unexpected(shown.error());
        return Json(nullptr);
    }
    if (name == "deep_link:get_current") {
        auto links = app.launch_links();
        return links.empty() ? Json(nullptr) : Json(links);
    }
    if (name == "process:restart") {
        auto restarted = app.restart();
        if (!restarted)
            return std::unexpected(restarted.error());
        return Json(nullptr);
    }
    if (name == "process:exit") {
        // A missing or non-integer code means status 0: a code of 3 exits with 3, while the text
        // "3" exits with 0.
        int status = args.contains("code") && args.at("code").is_number_integer()
                         ? args.at("code").get<int>()
                         : 0;
        app.exit(status);
        return Json(nullptr);
    }
    // Reached by names that no branch above handles, including known ones such as "window:create".
    return std::unexpected("not supported by this shell: " + name);
}

bool facility_allowed(const Capability& capability, const std::string& window,
                      const std::string& name) {
    // Exempt from the capability, so any window can report that it is ready, even one the
    // configuration does not cover.
    if (name == "shell:ready") return true;
    bool window_covered = std::ranges::find(capability.windows, window) != capability.windows.end();
    // Both lists must match exactly, with no wildcards. They are independent of each other: every
    // window listed may call every facility listed, and an empty list on either side refuses
    // everything but shell:ready.
    return window_covered &&
           std::ranges::find(capability.facilities, name) != capability.facilities.end();
}

} // namespace shell::detail
