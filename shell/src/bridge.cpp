#include "bridge.h"

#include "base64.h"
#include "random_id.h"
#include "update/updater.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <utility>

namespace shell::detail {

std::string BlobStore::put(Bytes bytes) {
    std::lock_guard lock(mutex_);
    drop_expired_locked();
    std::string id = random_hex_id();
    blobs_.insert_or_assign(id, Blob{std::move(bytes), now_()});
    fresh_.push_back(id);
    return id;
}

// Not fresh: an upload waits for the page's own message, never for whichever reply comes next.
std::optional<std::string> BlobStore::upload(Bytes bytes) {
    std::lock_guard lock(mutex_);
    drop_expired_locked();
    if (std::ranges::count_if(blobs_, [](const auto& entry) { return entry.second.uploaded; }) >=
        static_cast<std::ptrdiff_t>(unclaimed_upload_limit))
        return std::nullopt;
    std::string id = random_hex_id();
    blobs_.insert_or_assign(id, Blob{std::move(bytes), now_(), 0, true});
    return id;
}

BlobStore& BlobStores::of(const std::string& window) {
    std::lock_guard lock(mutex_);
    return stores_.try_emplace(window, now_).first->second;
}

void BlobStores::drop_expired() {
    std::lock_guard lock(mutex_);
    for (auto& [_, store] : stores_)
        store.drop_expired();
}

std::size_t BlobStores::size() const {
    std::lock_guard lock(mutex_);
    std::size_t total = 0;
    for (const auto& [_, store] : stores_)
        total += store.size();
    return total;
}

void BlobStore::drop_expired() {
    std::lock_guard lock(mutex_);
    drop_expired_locked();
}

void BlobStore::drop_expired_locked() {
    auto oldest = now_() - blob_lifetime;
    std::erase_if(blobs_, [&](const auto& entry) { return entry.second.made <= oldest; });
    auto oldest_held = now_() - held_lifetime;
    std::erase_if(held_, [&](const auto& entry) { return entry.second.made <= oldest_held; });
}

void BlobStore::hold(const std::string& id, Bytes bytes) {
    std::lock_guard lock(mutex_);
    drop_expired_locked();
    held_.insert_or_assign(id, Blob{std::move(bytes), now_(), ++held_serial_});
    while (held_.size() > held_limit)
        held_.erase(std::ranges::min_element(
            held_, {}, [](const auto& entry) { return entry.second.serial; }));
}

std::optional<BlobStore::Bytes> BlobStore::take_held(const std::string& id) {
    std::lock_guard lock(mutex_);
    drop_expired_locked();
    auto it = held_.find(id);
    if (it == held_.end())
        return std::nullopt;
    Bytes bytes = std::move(it->second.bytes);
    held_.erase(it);
    return bytes;
}

std::vector<std::string> BlobStore::take_fresh() {
    std::lock_guard lock(mutex_);
    return std::exchange(fresh_, {});
}

std::optional<BlobStore::Bytes> BlobStore::take(const std::string& id) {
    std::lock_guard lock(mutex_);
    drop_expired_locked();
    auto it = blobs_.find(id);
    if (it == blobs_.end()) return std::nullopt;
    Bytes bytes = std::move(it->second.bytes);
    blobs_.erase(it);
    return bytes;
}

std::size_t BlobStore::size() const {
    std::lock_guard lock(mutex_);
    return blobs_.size() + held_.size();
}

namespace {

Json binary_of(const std::string& bytes) {
    return Json::binary(BlobStore::Bytes(bytes.begin(), bytes.end()));
}

bool is_marker(const Json& value, const char* key) {
    return value.is_object() && value.size() == 1 && value.contains(key) &&
           value.at(key).is_string();
}

// Large binary values move out of `value` into the store: a take's WAV is not copied here.
void encode_value(Json& value, BlobStore& blobs, std::string& out) {
    if (value.is_binary()) {
        BlobStore::Bytes& bytes = value.get_binary();
        if (bytes.size() <= inline_bytes_limit) {
            out += R"({"$bytes":")";
            out += base64_encode(
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        } else {
            out += R"({"$blob":")";
            out += blobs.put(std::move(bytes));
        }
        out += "\"}";
    } else if (value.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ',';
            first = false;
            out += Json(it.key()).dump();
            out += ':';
            encode_value(it.value(), blobs, out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i) out += ',';
            encode_value(value[i], blobs, out);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

std::string error_reply(const std::string& text) {
    return Json{{"ok", false}, {"error", text}}.dump(-1, ' ', false,
                                                    Json::error_handler_t::replace);
}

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

bool known_facility(const std::string& name) {
    return std::ranges::any_of(known_facilities, [&](const char* n) { return name == n; });
}

std::expected<std::string, std::string> string_arg(const Json& args, const char* key,
                                                   const std::string& cmd) {
    if (!args.contains(key) || !args.at(key).is_string())
        return std::unexpected("invalid args `" + std::string(key) + "` for command `" + cmd +
                               "`: expected a text");
    return args.at(key).get<std::string>();
}

std::expected<int, std::string> handle_arg(const Json& args, const std::string& cmd) {
    if (!args.contains("rid") || !args.at("rid").is_number_integer())
        return std::unexpected("invalid args `rid` for command `" + cmd +
                               "`: expected an update handle");
    return args.at("rid").get<int>();
}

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

// The updater's steps, as work for a background thread.
std::expected<std::function<CommandResult()>, std::string> updater_work(const AppConfig& cfg,
                                                                        const BridgeHooks& hooks,
                                                                        const std::string& name,
                                                                        const Json& args) {
    if (name == "updater:check") {
        update::UpdaterSettings settings{cfg.updater_endpoint, cfg.updater_pubkey, cfg.version,
                                         hooks.bundle_type};
        return [settings]() -> CommandResult {
            auto found = update::check(settings);
            if (!found)
                return std::unexpected(found.error());
            if (!*found)
                return Json(nullptr);
            const update::Release& release = **found;
            return update_description(release, settings.current_version, update::remember(release));
        };
    }
    auto handle = handle_arg(args, name);
    if (!handle)
        return std::unexpected(handle.error());
    auto release = update::release_of(*handle);
    if (!release)
        return std::unexpected("unknown update handle: " + std::to_string(*handle));
    const bool fetch = name == "updater:download" || name == "updater:download_and_install";
    const bool put_in_place = name == "updater:install" || name == "updater:download_and_install";
    return [handle = *handle, release = *release, pubkey = cfg.updater_pubkey,
            running = cfg.version, fetch, put_in_place]() -> CommandResult {
        std::unique_ptr<update::Download> archive;
        if (fetch) {
            auto fetched = update::download(release, pubkey);
            if (!fetched)
                return std::unexpected(fetched.error());
            archive = std::move(*fetched);
        }
        if (!put_in_place) {
            update::keep_download(handle, std::move(archive));
            return Json(nullptr);
        }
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
        int status = args.contains("code") && args.at("code").is_number_integer()
                         ? args.at("code").get<int>()
                         : 0;
        app.exit(status);
        return Json(nullptr);
    }
    return std::unexpected("not supported by this shell: " + name);
}

} // namespace

std::expected<Json, std::string> decode_bytes(const Json& value, BlobStore& blobs) {
    if (is_marker(value, "$bytes")) {
        auto bytes = base64_decode(value.at("$bytes").get_ref<const std::string&>());
        if (!bytes) return std::unexpected(std::string("malformed byte array"));
        return binary_of(*bytes);
    }
    if (is_marker(value, "$blob")) {
        auto bytes = blobs.take(value.at("$blob").get<std::string>());
        if (!bytes) return std::unexpected(std::string("unknown byte array"));
        return Json::binary(std::move(*bytes));
    }
    if (is_marker(value, "$held")) {
        auto bytes = blobs.take_held(value.at("$held").get<std::string>());
        if (!bytes)
            return std::unexpected(std::string(held_bytes_gone));
        return Json::binary(std::move(*bytes));
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            auto decoded = decode_bytes(it.value(), blobs);
            if (!decoded) return std::unexpected("`" + it.key() + "`: " + decoded.error());
            out[it.key()] = std::move(*decoded);
        }
        return out;
    }
    return value;
}

std::string encode_reply(CommandResult result, BlobStore& blobs) {
    if (!result) return error_reply(result.error());
    std::string out = R"({"ok":true,"value":)";
    encode_value(*result, blobs, out);
    out += '}';
    return out;
}

bool facility_allowed(const Capability& capability, const std::string& window,
                      const std::string& name) {
    if (name == "shell:ready") return true;
    bool window_covered = std::ranges::find(capability.windows, window) != capability.windows.end();
    return window_covered &&
           std::ranges::find(capability.facilities, name) != capability.facilities.end();
}

std::expected<Json, std::string> parse_message(std::string_view text) {
    bool too_deep = false;
    // The parser itself does not recurse; copying, decoding and serialising the value would.
    // Discarding what lies below the limit keeps memory bounded while the rest is read.
    Json request = Json::parse(
        text,
        [&](int depth, Json::parse_event_t, Json&) {
            if (depth > message_depth_limit) too_deep = true;
            return !too_deep;
        },
        false);
    if (too_deep)
        return std::unexpected("malformed bridge message: nested deeper than " +
                               std::to_string(message_depth_limit) + " levels");
    if (request.is_discarded()) return std::unexpected(std::string("malformed bridge message"));
    return request;
}

namespace {

// What a message comes to: a reply now, or work whose result is the reply.
struct Dispatched {
    std::string reply;
    std::function<CommandResult()> work;
};

Dispatched dispatch(Setup& setup, App& app, BlobStore& blobs, const BridgeHooks& hooks,
                    const std::string& window, std::string_view text) {
    auto parsed = parse_message(text);
    if (!parsed) return {error_reply(parsed.error())};
    const Json& request = *parsed;
    if (!request.is_object() || !request.contains("cmd") || !request.at("cmd").is_string())
        return {error_reply("malformed bridge message")};
    const std::string name = request.at("cmd").get<std::string>();
    Json raw_args = request.contains("args") ? request.at("args") : Json::object();
    if (!raw_args.is_object())
        return {error_reply("invalid args for command `" + name + "`: expected an object")};
    auto args = decode_bytes(raw_args, blobs);
    if (!args)
        return {error_reply("invalid args " + args.error() + " for command `" + name + "`")};

    try {
        if (name.find(':') != std::string::npos) {
            if (!known_facility(name))
                return {error_reply("unknown facility command: " + name)};
            if (!facility_allowed(setup.config.capability, window, name))
                return {error_reply("not allowed: " + name)};
            if (name.starts_with("updater:")) {
                auto work = updater_work(setup.config, hooks, name, *args);
                if (!work)
                    return {error_reply(work.error())};
                // No exception may leave the background thread either.
                return {{}, [name, work = std::move(*work)]() -> CommandResult {
                            try {
                                return work();
                            } catch (const std::exception& e) {
                                return std::unexpected(name + ": " + e.what());
                            }
                        }};
            }
            return {encode_reply(run_facility(setup, app, hooks, window, name, *args), blobs)};
        }
        if (!setup.router)
            return {error_reply("command " + name + " not found")};
        auto result = setup.router(app, Caller{window}, name, *args);
        if (!result)
            return {error_reply("command " + name + " not found")};
        return {encode_reply(std::move(*result), blobs)};
    } catch (const std::exception& e) {
        // The one place a stray exception becomes a reply instead of ending the process.
        return {error_reply(name + ": " + e.what())};
    }
}

} // namespace

std::string handle_message(Setup& setup, App& app, BlobStores& stores, const BridgeHooks& hooks,
                           const std::string& window, std::string_view text) {
    BlobStore& blobs = stores.of(window);
    Dispatched d = dispatch(setup, app, blobs, hooks, window, text);
    return d.work ? encode_reply(d.work(), blobs) : d.reply;
}

void handle_message_async(Setup& setup, App& app, BlobStores& stores, const BridgeHooks& hooks,
                          const std::string& window, std::string_view text,
                          std::function<void(std::string)> reply) {
    BlobStore& blobs = stores.of(window);
    Dispatched d = dispatch(setup, app, blobs, hooks, window, text);
    if (!d.work)
        return reply(d.reply);
    if (!hooks.background)
        return reply(encode_reply(d.work(), blobs));
    hooks.background(std::move(d.work), [&blobs, reply = std::move(reply)](CommandResult result) {
        reply(encode_reply(std::move(result), blobs));
    });
}

} // namespace shell::detail
