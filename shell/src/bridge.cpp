/*
 * Turns one JSON message from a page into one JSON reply and keeps the large byte arrays that
 * travel beside it. A message is parsed, its byte markers are swapped for binary values from the
 * window's store, and its name leads it to a facility or to the core's router. The result is
 * serialised with large arrays moved into that same store. Updater commands yield work instead of
 * a reply: the synchronous entry point runs it at once, the other gives it to the background hook
 * where one is set.
 */
#include "bridge.h"

#include "base64.h"
#include "facilities.h"
#include "random_id.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace shell::detail {

std::string BlobStore::put(Bytes bytes) {
    std::lock_guard lock(mutex_);
    drop_expired_locked();
    std::string id = random_hex_id();
    blobs_.insert_or_assign(id, Blob{std::move(bytes), now_()});
    // Listed so that take_fresh() can tell which blobs the next reply refers to.
    fresh_.push_back(id);
    return id;
}

// Not fresh: an upload waits for the page's own message, never for whichever reply comes next.
std::optional<std::string> BlobStore::upload(Bytes bytes) {
    std::lock_guard lock(mutex_);
    drop_expired_locked();
    // Counts uploads only, so blobs waiting for the page to fetch them do not use up its
    // allowance. take() erases an upload and thereby frees its place; with 16 waiting, the next is
    // refused.
    if (std::ranges::count_if(blobs_, [](const auto& entry) { return entry.second.uploaded; }) >=
        static_cast<std::ptrdiff_t>(unclaimed_upload_limit))
        return std::nullopt;
    std::string id = random_hex_id();
    blobs_.insert_or_assign(id, Blob{std::move(bytes), now_(), 0, true});
    return id;
}

BlobStore& BlobStores::of(const std::string& window) {
    std::lock_guard lock(mutex_);
    // Makes the store in place on first use. Map nodes do not move when others are added, so the
    // reference stays valid after the lock is released.
    return stores_.try_emplace(window, now_).first->second;
}

void BlobStores::drop_expired() {
    // Locks are taken in this order, the map's first and then each store's; a store never reaches
    // back for the map's.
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

// The caller holds mutex_, which is not recursive, so this must not call the public methods. An
// entry goes as soon as its age reaches the limit: a blob made exactly 60 seconds ago is dropped.
void BlobStore::drop_expired_locked() {
    auto oldest = now_() - blob_lifetime;
    std::erase_if(blobs_, [&](const auto& entry) { return entry.second.made <= oldest; });
    auto oldest_held = now_() - held_lifetime;
    std::erase_if(held_, [&](const auto& entry) { return entry.second.made <= oldest_held; });
}

void BlobStore::hold(const std::string& id, Bytes bytes) {
    std::lock_guard lock(mutex_);
    drop_expired_locked();
    // Holding an id again gives it a new serial, so it counts as the newest. Serials order the
    // copies even when two share a clock reading.
    held_.insert_or_assign(id, Blob{std::move(bytes), now_(), ++held_serial_});
    // With four copies held, a fifth pushes out the one with the lowest serial.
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
    // The bytes are moved out before the entry is erased; a second call with the same id finds
    // nothing.
    Bytes bytes = std::move(it->second.bytes);
    held_.erase(it);
    return bytes;
}

std::vector<std::string> BlobStore::take_fresh() {
    std::lock_guard lock(mutex_);
    // Leaves the list empty, so each id is reported once. Expiry does not prune this list: an id
    // in it may name a blob that is already gone.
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

// An object with exactly one key and a string under it. {"$blob": "x", "n": 1} is therefore
// ordinary data, not a marker.
bool is_marker(const Json& value, const char* key) {
    return value.is_object() && value.size() == 1 && value.contains(key) &&
           value.at(key).is_string();
}

// Large binary values move out of `value` into the store: a take's WAV is not copied here.
void encode_value(Json& value, BlobStore& blobs, std::string& out) {
    if (value.is_binary()) {
        BlobStore::Bytes& bytes = value.get_binary();
        // The limit itself still goes inline: 65536 bytes become base64 text, 65537 become a blob.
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
            // Dumping the key as a JSON string adds the quotes and escapes it.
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
        // Invalid UTF-8 in a string is replaced; the default handler would throw and lose the
        // whole reply.
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

std::string error_reply(const std::string& text) {
    return Json{{"ok", false}, {"error", text}}.dump(-1, ' ', false,
                                                    Json::error_handler_t::replace);
}

} // namespace

// Markers are tested before plain objects, since a marker is an object too and would otherwise be
// copied through as one. Claiming is one-shot: an array taken here is gone from the store even if
// a later member fails.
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
            // Each level puts its key in front, so a bad id under "audio" reads "`audio`: unknown
            // byte array".
            if (!decoded) return std::unexpected("`" + it.key() + "`: " + decoded.error());
            out[it.key()] = std::move(*decoded);
        }
        return out;
    }
    // Scalars and arrays pass through as they are; markers are looked for in objects and their
    // members only.
    return value;
}

std::string encode_reply(CommandResult result, BlobStore& blobs) {
    if (!result) return error_reply(result.error());
    std::string out = R"({"ok":true,"value":)";
    encode_value(*result, blobs, out);
    out += '}';
    return out;
}

std::expected<Json, std::string> parse_message(std::string_view text) {
    bool too_deep = false;
    // The parser itself does not recurse; copying, decoding and serialising the value would.
    // Discarding what lies below the limit keeps memory bounded while the rest is read.
    Json request = Json::parse(
        text,
        [&](int depth, Json::parse_event_t, Json&) {
            // Once set, the flag stays set, and everything the parser reports afterwards is
            // discarded too.
            if (depth > message_depth_limit) too_deep = true;
            return !too_deep;
        },
        false);
    // Tested before the parse result, so a message that is too deep gets this text even if its
    // JSON breaks further on.
    if (too_deep)
        return std::unexpected("malformed bridge message: nested deeper than " +
                               std::to_string(message_depth_limit) + " levels");
    if (request.is_discarded()) return std::unexpected(std::string("malformed bridge message"));
    return request;
}

namespace {

// What a message comes to: a reply now, or work whose result is the reply.
struct Dispatched {
    // Holds the answer only while `work` is empty; callers test `work` first.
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
    // A missing "args" counts as an empty object, while a null or an array is refused.
    Json raw_args = request.contains("args") ? request.at("args") : Json::object();
    if (!raw_args.is_object())
        return {error_reply("invalid args for command `" + name + "`: expected an object")};
    // This claims the referenced arrays before the name is checked, so a refused command uses them
    // up as well.
    auto args = decode_bytes(raw_args, blobs);
    if (!args)
        return {error_reply("invalid args " + args.error() + " for command `" + name + "`")};

    try {
        if (name.find(':') != std::string::npos) {
            // An unknown name is told apart from a forbidden one, and both checks come before any
            // facility code runs.
            if (!known_facility(name))
                return {error_reply("unknown facility command: " + name)};
            if (!facility_allowed(setup.config.capability, window, name))
                return {error_reply("not allowed: " + name)};
            if (name.starts_with("updater:")) {
                // An error here is answered at once. Otherwise the work goes back unrun, with its
                // own copy of the name because it outlives this call.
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
        // No router and a router that declines the name give the page the same answer.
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
    // Blocks the caller until the work is done.
    return d.work ? encode_reply(d.work(), blobs) : d.reply;
}

void handle_message_async(Setup& setup, App& app, BlobStores& stores, const BridgeHooks& hooks,
                          const std::string& window, std::string_view text,
                          std::function<void(std::string)> reply) {
    BlobStore& blobs = stores.of(window);
    Dispatched d = dispatch(setup, app, blobs, hooks, window, text);
    if (!d.work)
        return reply(d.reply);
    // Without the hook, `reply` is called before this function returns.
    if (!hooks.background)
        return reply(encode_reply(d.work(), blobs));
    // The callback keeps a reference to the window's store, so `stores` must outlive the
    // background work. `text` is only a view and is not needed past dispatch().
    hooks.background(std::move(d.work), [&blobs, reply = std::move(reply)](CommandResult result) {
        reply(encode_reply(std::move(result), blobs));
    });
}

} // namespace shell::detail
