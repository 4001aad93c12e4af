#pragma once
// The page <-> native message protocol, shared by every backend.
//
// A page posts one JSON text {"cmd": name, "args": {...}} and gets one JSON text back:
// {"ok": true, "value": v} or {"ok": false, "error": "text"}. Byte arrays travel compactly:
// small ones inline as {"$bytes": base64}, large ones as {"$blob": id}, their bytes fetched
// from (or uploaded to) the shell's own scheme, which is far cheaper than JSON numbers. A large
// array that came down in a reply and goes back up unchanged is sent as {"$held": id}: the
// shell kept a copy under the id it was sent with, so a take's WAV does not travel twice.
// Names with a ':' are the shell's facility commands, checked against the capability;
// all other names go to the core's router.
#include <shell/setup.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace shell::detail {

inline constexpr std::size_t inline_bytes_limit = 64 * 1024;
// Far above a 60-minute take's WAV (about 115 MB at 16 kHz mono).
inline constexpr std::size_t blob_size_limit = std::size_t{256} << 20;
// A blob is claimed by the message or reply that follows it at once; later it is litter.
inline constexpr std::chrono::seconds blob_lifetime{60};
// A copy kept for a page is claimed by the page's next steps (milliseconds later) or never:
// preview snapshots go on to the service, not back. Missing it costs an upload, never data.
inline constexpr std::chrono::seconds held_lifetime{10};
inline constexpr std::size_t held_limit = 4;
// Uploads of one view that no message has claimed yet: a page sends one array per call.
inline constexpr std::size_t unclaimed_upload_limit = 16;
// What a reference to a copy that is no longer kept answers; the page then uploads the bytes.
inline constexpr const char* held_bytes_gone = "held byte array gone";
// Commands take flat arguments; deeper nesting is refused before anything recurses over it.
inline constexpr int message_depth_limit = 64;

// One-shot byte buffers handed between the bridge and the scheme handler, under random ids,
// and the copies of large arrays sent down to a page (held under the id they were sent with).
// One store serves one view (see BlobStores). Thread-safe.
class BlobStore {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // The container of a binary value, so bytes move in and out of values without a copy.
    using Bytes = Json::binary_t::container_type;
    explicit BlobStore(Clock now = [] { return std::chrono::steady_clock::now(); })
        : now_(std::move(now)) {}

    // Bytes of a reply, for the page to fetch or to be sent down.
    std::string put(Bytes bytes);
    // Bytes the page sent up for its next call; nothing beyond the limit of unclaimed ones.
    std::optional<std::string> upload(Bytes bytes);
    // Ids handed out by put() since the last call: what a reply is about to refer to.
    std::vector<std::string> take_fresh();
    std::optional<Bytes> take(const std::string& id);
    // Keeps the bytes sent down under `id` for one reference back; the oldest copies beyond
    // the limit go first.
    void hold(const std::string& id, Bytes bytes);
    std::optional<Bytes> take_held(const std::string& id);
    // Forgets blobs and copies older than their lifetime (the calls above do it too).
    void drop_expired();
    // Blobs and held copies together.
    std::size_t size() const;

private:
    struct Blob {
        Bytes bytes;
        std::chrono::steady_clock::time_point made;
        std::uint64_t serial = 0; // the order of holding, for the limit
        bool uploaded = false;
    };
    void drop_expired_locked();

    Clock now_;
    mutable std::mutex mutex_;
    std::map<std::string, Blob> blobs_;
    std::map<std::string, Blob> held_;
    std::vector<std::string> fresh_;
    std::uint64_t held_serial_ = 0;
};

// The byte stores of the views, by window label: a page claims and reads only the arrays it
// uploaded or was sent, never another view's. Thread-safe; a store, once made, stays put.
class BlobStores {
public:
    explicit BlobStores(BlobStore::Clock now = [] { return std::chrono::steady_clock::now(); })
        : now_(std::move(now)) {}
    BlobStore& of(const std::string& window);
    void drop_expired();
    // Over every view.
    std::size_t size() const;

private:
    BlobStore::Clock now_;
    mutable std::mutex mutex_;
    std::map<std::string, BlobStore> stores_;
};

struct BridgeHooks {
    // The page of this window has loaded its bridge and can take events.
    std::function<void(const std::string& window)> ready;
    std::string shell_version;
    std::string bundle_type;
    // Runs slow facility work (network, disk) off the main thread and hands its result to
    // `done` on the main thread. Unset: the work runs at once on the caller's thread.
    std::function<void(std::function<CommandResult()> work,
                       std::function<void(CommandResult)> done)>
        background;
};

// Turns {"$bytes": ...} / {"$blob": ...} / {"$held": ...} markers into binary values; an
// unknown blob or copy, or bad base64, is an error naming the argument.
std::expected<Json, std::string> decode_bytes(const Json& value, BlobStore& blobs);
// Serialises a reply value, replacing binary values by markers; large ones move into `blobs`.
std::string encode_reply(CommandResult result, BlobStore& blobs);

// The message as JSON, or the error text: malformed, or nested deeper than the limit.
std::expected<Json, std::string> parse_message(std::string_view text);

// Byte arrays of the message and its reply go through the store of `window`.
std::string handle_message(Setup& setup, App& app, BlobStores& blobs, const BridgeHooks& hooks,
                           const std::string& window, std::string_view text);
// The same, for backends that can answer later: slow facility commands answer through
// `reply` once their background work is done; all others at once.
void handle_message_async(Setup& setup, App& app, BlobStores& blobs, const BridgeHooks& hooks,
                          const std::string& window, std::string_view text,
                          std::function<void(std::string)> reply);

} // namespace shell::detail
