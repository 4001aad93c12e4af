// The clipboard through wlr data-control and the paste chord through a virtual keyboard, on one
// Wayland connection of our own. Events are read from the GLib main loop, and directly while a
// call waits (read_text, snapshot, pause), so our own read-back never needs the main loop.
#include "desktop/wayland_input.h"

#include "virtual-keyboard-unstable-v1-client.h"
#include "wlr-data-control-unstable-v1-client.h"

#include <glib-unix.h>
#include <wayland-client.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <vector>

namespace dorima {
namespace {

// A US keymap of just the keys we press. Sent before every paste: sway re-applies its
// configured layout to every keyboard, ours included, when the user changes it.
constexpr char keymap_text[] = R"xkb(xkb_keymap {
xkb_keycodes "dorima" {
    minimum = 8;
    maximum = 255;
    <RTRN> = 36;
    <LCTL> = 37;
    <LFSH> = 50;
    <AB04> = 55;
    <INS> = 118;
};
xkb_types "dorima" {
    type "ONE_LEVEL" {
        modifiers = none;
        level_name[Level1] = "Any";
    };
    type "TWO_LEVEL" {
        modifiers = Shift;
        map[Shift] = Level2;
        level_name[Level1] = "Base";
        level_name[Level2] = "Shift";
    };
    type "ALPHABETIC" {
        modifiers = Shift+Lock;
        map[Shift] = Level2;
        map[Lock] = Level2;
        level_name[Level1] = "Base";
        level_name[Level2] = "Caps";
    };
};
xkb_compatibility "dorima" {
    interpret Shift_L { action = SetMods(modifiers=Shift); };
    interpret Control_L { action = SetMods(modifiers=Control); };
};
xkb_symbols "dorima" {
    name[Group1] = "English (US)";
    key <RTRN> { [ Return ] };
    key <LCTL> { [ Control_L ] };
    key <LFSH> { [ Shift_L ] };
    key <AB04> { type = "ALPHABETIC", [ v, V ] };
    key <INS> { [ Insert ] };
    modifier_map Shift { <LFSH> };
    modifier_map Control { <LCTL> };
};
};
)xkb";

// Evdev codes (xkb keycode - 8) and the real modifier masks of Shift and Control.
constexpr uint32_t key_left_control = 29;
// The keymap gives <LFSH> keycode 50, so 50 - 8 = 42 goes on the wire. A key added here needs its
// keycode and symbol in keymap_text as well, or the receiver cannot turn the code into a symbol.
constexpr uint32_t key_left_shift = 42;
constexpr uint32_t key_v = 47;
constexpr uint32_t key_insert = 110;
// Bits follow the core modifier order Shift, Lock, Control, so Control is bit 2 (value 4) and
// Ctrl+Shift together is 4 | 1 = 5.
constexpr uint32_t shift_mask = 1u << 0;
constexpr uint32_t control_mask = 1u << 2;
constexpr uint32_t keymap_format_xkb_v1 = 1; // WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1

// What paste_down and paste_up both work from, so that the release mirrors the press. The
// modifiers go down in list order and come up in reverse.
struct ChordKeys {
    std::vector<std::pair<uint32_t, uint32_t>> modifiers; // key, mask; pressed in this order
    uint32_t key;
};

// CtrlV leaves the switch and shares the final return, which therefore also serves a value that
// matches no case.
ChordKeys chord_keys(PasteChord chord) {
    switch (chord) {
    case PasteChord::CtrlShiftV:
        return {{{key_left_control, control_mask}, {key_left_shift, shift_mask}}, key_v};
    case PasteChord::ShiftInsert: return {{{key_left_shift, shift_mask}}, key_insert};
    case PasteChord::CtrlV: break;
    }
    return {{{key_left_control, control_mask}}, key_v};
}

// The order is a preference: selection_text_type takes the first of these that the owner offers.
// The same list is what set_text and set_primary_text offer, and what is_text_type accepts, so a
// change here alters reading, offering and paste confirmation together.
constexpr const char* text_types[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT",
                                      "STRING"};
// A reader that never reads must not pin memory and descriptors forever.
constexpr std::size_t max_pending_writes = 16;
// 64 MiB. receive accepts a text of exactly this size and gives up on the first byte beyond it.
constexpr std::size_t max_read_bytes = 64u << 20;
// A kind larger than this is left out of a snapshot rather than held in memory.
constexpr std::size_t max_snapshot_kind_bytes = 32u << 20;

// The comparison is exact, case included: "text/plain;charset=utf-8" matches, the same type with
// an upper-case charset does not.
bool is_text_type(std::string_view type) {
    return std::ranges::any_of(text_types, [&](const char* each) { return type == each; });
}

// The offered types worth giving back, in the owner's order: each plain-text type among
// text/plain;charset=utf-8, UTF8_STRING, text/plain and STRING (so a restore offers the same),
// rich text, one image (PNG, else JPEG), and copied files.
std::vector<std::string> kinds_to_keep(const std::vector<std::string>& offered) {
    static constexpr std::string_view kept[] = {
        "text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING",
        "text/html", "text/rtf", "application/rtf", "image/png", "text/uri-list",
        "x-special/gnome-copied-files"};
    // Looked up before the loop because the owner may list JPEG ahead of PNG. Offered image/jpeg,
    // image/png, text/html, text/html, the result is image/png, text/html: the JPEG yields to the
    // PNG and the repeated type is kept once.
    const bool has_png = std::ranges::find(offered, "image/png") != offered.end();
    std::vector<std::string> out;
    for (const auto& type : offered) {
        const bool wanted = std::ranges::find(kept, type) != std::end(kept) || (type == "image/jpeg" && !has_png);
        if (wanted && std::ranges::find(out, type) == out.end()) out.push_back(type);
    }
    return out;
}

// Milliseconds for the key events' timestamps. The cast keeps the low 32 bits, so the value wraps
// after about 49.7 days of monotonic time; only differences between nearby stamps mean anything.
uint32_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// write() to a pipe whose reader has gone raises SIGPIPE; block it for this thread and swallow
// the one we caused, so the process's own disposition stays untouched.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_only, old_mask;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // A SIGPIPE that was pending before our write belongs to someone else. It is noted here so
    // that the one swallowed below can only be ours.
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
    ssize_t written = write(fd, data, size);
    // The calls that follow may overwrite errno, and advance decides from it whether to retry,
    // wait or give up, so the write's own value is kept and put back at the end.
    const int saved = errno;
    if (written < 0 && saved == EPIPE && !was_pending) {
        // A zero timeout takes the pending signal without waiting for one. The loop only repeats
        // when another signal interrupts the call.
        timespec zero{};
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    // Must come after the signal was taken: unblocking with our SIGPIPE still pending would
    // deliver it at once.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = saved;
    return written;
}

class WaylandSession;

// The bytes of one kind we offer, shared with the writes still handing them over.
struct ServedKind {
    std::string type;
    // Shared rather than owned, so a new clipboard can replace served_ while an older transfer is
    // still reading these bytes.
    std::shared_ptr<const std::string> bytes;
};
using Served = std::vector<ServedKind>;

// The bytes being handed to one receiver.
struct PendingWrite {
    // Lets the static GLib callback find its way back to the session that owns this entry.
    WaylandSession* session;
    int fd;
    std::shared_ptr<const std::string> data;
    // How much of data the pipe has already taken; the next write starts here.
    std::size_t offset = 0;
    // GLib source id, 0 while there is none. finish needs it to remove the source before the
    // descriptor is closed.
    guint watch = 0;
};

// What one pipe from the clipboard's owner brought.
struct Received {
    // Whole means the pipe reached its end within the cap. NoAnswer is the starting value, so a
    // deadline that passes or a connection that drops needs no assignment of its own; a failed
    // read sets it too.
    enum class Status { Whole, TooLarge, NoAnswer };
    Status status = Status::NoAnswer;
    std::string bytes;
};

// A watch's answer on its way to the main loop.
struct WatchAnswer {
    std::function<void(TargetRead)> done;
    TargetRead read;
};

// One connection behind both interfaces. source_ is non-null while the clipboard is ours,
// selection_ points at the current offer, and lost_ goes from false to true once and stays there.
// Listeners and GLib sources hold a raw `this`, so the object must stay at one address and remove
// its sources before it dies.
class WaylandSession final : public Clipboard, public SyntheticKeys {
public:
    // GLib sources go first, since their callbacks would reach a dead object. The protocol objects
    // follow, and the display is disconnected last because the destroy calls before it still use
    // the connection.
    ~WaylandSession() override {
        if (watch_) {
            if (watch_->limit_timer) g_source_remove(watch_->limit_timer);
            if (watch_->quiet_timer) g_source_remove(watch_->quiet_timer);
        }
        // Transfers still under way are cut off here: closing the descriptor ends the receiver's
        // stream wherever it stands.
        for (auto& write : writes_) {
            if (write->watch) g_source_remove(write->watch);
            close(write->fd);
        }
        if (watch_id_) g_source_remove(watch_id_);
        if (flush_watch_) g_source_remove(flush_watch_);
        if (keymap_fd_ >= 0) close(keymap_fd_);
        for (auto& [offer, types] : offers_) zwlr_data_control_offer_v1_destroy(offer);
        if (source_) zwlr_data_control_source_v1_destroy(source_);
        if (primary_source_) zwlr_data_control_source_v1_destroy(primary_source_);
        if (device_) zwlr_data_control_device_v1_destroy(device_);
        if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
        if (keyboard_manager_) zwp_virtual_keyboard_manager_v1_destroy(keyboard_manager_);
        if (data_manager_) zwlr_data_control_manager_v1_destroy(data_manager_);
        if (seat_) wl_seat_destroy(seat_);
        if (registry_) wl_registry_destroy(registry_);
        if (display_) wl_display_disconnect(display_);
    }

    // Binds the globals, then asks for the clipboard device, then attaches to the main loop. A
    // compositor without data-control or a virtual keyboard is still a success; has_data_control
    // and has_virtual_keyboard tell the difference. After a failure the destructor clears up
    // whatever was already made.
    std::expected<void, std::string> connect() {
        display_ = wl_display_connect(nullptr);
        if (!display_) return std::unexpected("cannot connect to the Wayland display: " + std::string(strerror(errno)));
        registry_ = wl_display_get_registry(display_);
        // libwayland keeps the pointer to a listener, not a copy, so each listener table in this
        // class is static.
        static const wl_registry_listener registry_listener{on_global, on_global_remove};
        wl_registry_add_listener(registry_, &registry_listener, this);
        // The registry announces its globals before it answers the round trip, so on_global has
        // bound what exists by the time this returns.
        if (wl_display_roundtrip(display_) < 0)
            return std::unexpected(std::string("the Wayland display closed the connection"));
        if (seat_ && data_manager_) {
            device_ = zwlr_data_control_manager_v1_get_data_device(data_manager_, seat_);
            static const zwlr_data_control_device_v1_listener device_listener{on_data_offer, on_selection,
                                                                              on_device_finished, on_primary};
            zwlr_data_control_device_v1_add_listener(device_, &device_listener, this);
        }
        // Added only once nothing more can fail, so a session that did not connect leaves no
        // source behind in the main loop.
        watch_id_ = g_unix_fd_add(wl_display_get_fd(display_), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                  on_readable, this);
        flush();
        return {};
    }

    // Says what the compositor announced at connect time. It stays true after the device is
    // withdrawn or the connection is lost; open() is the check for whether the clipboard can be
    // used now.
    bool has_data_control() const { return seat_ && data_manager_; }
    bool has_virtual_keyboard() const { return seat_ && keyboard_manager_; }

    // Clipboard

    std::expected<void, std::string> open() override {
        if (lost_) return std::unexpected(std::string("the Wayland connection is lost"));
        if (!device_) return std::unexpected(std::string("the compositor offers no data-control clipboard"));
        return {};
    }

    std::expected<void, std::string> set_text(std::string_view text) override {
        if (auto opened = open(); !opened) return opened;
        // One copy of the text stands behind all the offered types.
        auto bytes = std::make_shared<const std::string>(text);
        Served served;
        for (const char* type : text_types) served.push_back({type, bytes});
        return take_selection(std::move(served));
    }

    std::expected<void, std::string> set_contents(const ClipboardContents& contents) override {
        if (auto opened = open(); !opened) return opened;
        Served served;
        // The first entry of a repeated type wins. on_send relies on types being unique in
        // served_, as it would otherwise hand out the last match.
        for (const auto& kind : contents)
            if (std::ranges::none_of(served, [&](const ServedKind& each) { return each.type == kind.type; }))
                served.push_back({kind.type, std::make_shared<const std::string>(kind.bytes)});
        // Checked before take_selection, so empty contents leave the present clipboard as it is.
        if (served.empty()) return std::unexpected(std::string("nothing to put on the clipboard"));
        return take_selection(std::move(served));
    }

    // Best effort: without a usable device or version 2 it does nothing and reports nothing.
    void set_primary_text(std::string_view text) override {
        // The primary selection came with version 2 of data-control.
        if (!open() || zwlr_data_control_device_v1_get_version(device_) < 2) return;
        auto* source = new_source();
        for (const char* type : text_types) zwlr_data_control_source_v1_offer(source, type);
        zwlr_data_control_device_v1_set_primary_selection(device_, source);
        // The new source is already set, so the old one can go. Once it is destroyed no send or
        // cancel for it reaches us, and primary_text_ can be replaced without a late request being
        // answered with the wrong text.
        if (primary_source_) zwlr_data_control_source_v1_destroy(primary_source_);
        primary_source_ = source;
        primary_text_ = std::make_shared<const std::string>(text);
        flush();
    }

    // The sync brings selection_ up to date first; only then is a type chosen and fetched. Both
    // steps share the one deadline, so time spent on the sync is taken from the transfer. When the
    // clipboard is our own, the request comes back to on_send and is served from inside the same
    // wait.
    std::expected<std::string, std::string> read_text(std::chrono::steady_clock::time_point until) override {
        if (auto opened = open(); !opened) return std::unexpected(opened.error());
        if (!sync(until))
            return std::unexpected(std::string(lost_ ? "the Wayland connection is lost" : "the compositor did not answer"));
        const char* type = selection_text_type();
        if (!type) return std::unexpected(std::string("the clipboard holds no text"));
        auto received = receive(type, until, max_read_bytes);
        if (!received) return std::unexpected(received.error());
        switch (received->status) {
        case Received::Status::TooLarge:
            return std::unexpected(std::string("the clipboard text is too large to read back"));
        case Received::Status::NoAnswer: return std::unexpected(std::string("the clipboard owner did not answer"));
        case Received::Status::Whole: break;
        }
        // An empty string is a valid result: the owner closed the pipe without writing anything.
        return std::move(received->bytes);
    }

    // Gathers the kinds one after another under a single deadline. A result may hold fewer kinds
    // than were offered, and is empty when there is no usable selection.
    ClipboardContents snapshot(std::chrono::steady_clock::time_point until) override {
        if (!open() || !sync(until)) return {};
        // Ours: what we serve, without asking ourselves through a pipe.
        if (source_) {
            ClipboardContents contents;
            for (const auto& kind : served_) contents.push_back({kind.type, *kind.bytes});
            return contents;
        }
        const auto offered = offers_.find(selection_);
        if (!selection_ || offered == offers_.end()) return {};
        // Kept only to compare with selection_ later. Every receive dispatches events, and
        // on_selection may destroy this offer meanwhile.
        const auto* offer = selection_;
        ClipboardContents contents;
        // kinds_to_keep returns its own copy of the types and runs once, before the loop. The loop
        // body must not go back to `offered`, whose map entry on_selection may have erased during
        // a receive.
        for (const auto& type : kinds_to_keep(offered->second)) {
            // A new owner meanwhile: what we read so far belongs to the old one.
            if (selection_ != offer) return {};
            auto received = receive(type.c_str(), until, max_snapshot_kind_bytes);
            // No pipe could be made, so the kinds gathered so far are returned.
            if (!received) break;
            if (received->status == Received::Status::Whole) {
                contents.push_back({type, std::move(received->bytes)});
                continue;
            }
            // The size in this message is written out by hand and has to follow
            // max_snapshot_kind_bytes.
            std::fprintf(stderr, "[clipboard] %s left out of the snapshot: %s\n", type.c_str(),
                         received->status == Received::Status::TooLarge ? "larger than 32 MiB"
                                                                        : "its owner did not hand it over in time");
            if (received->status == Received::Status::NoAnswer) break;
        }
        return contents;
    }

    // Two phases: until the first text read counts, the limit timer runs; after it, only the quiet
    // timer does. With a limit of 1000 ms and quiet of 200 ms, reads at 40 ms and 90 ms lead to
    // done(40 ms) at about 290 ms. Without a read, done gets nullopt at the limit.
    bool watch_target_read(std::chrono::milliseconds limit, std::chrono::milliseconds quiet,
                           std::function<void(TargetRead)> done) override {
        // At most one watch exists. The earlier one is answered with what it has seen so far
        // instead of being dropped, so its caller still hears back.
        interrupt_watch();
        watch_ = std::make_unique<Watch>();
        watch_->start = now();
        watch_->quiet = quiet;
        watch_->done = std::move(done);
        // With nothing of ours on the clipboard there is nothing to watch, yet done still runs
        // later from the main loop, as in the normal case.
        if (lost_ || !source_) {
            finish_watch(std::nullopt);
            return true;
        }
        // Reads asked for before may still be on their way; only reads that come after the
        // compositor's answer to a sync count: the one sent ahead of our own paste keys (a
        // sync sent now could reach the compositor after a quick reader's request), else one
        // sent now (keys that went another way).
        watch_->sync = keys_mark_ ? keys_mark_ : new_mark();
        watch_->limit_timer = g_timeout_add(static_cast<guint>(std::max<long long>(limit.count(), 0)), on_watch_limit, this);
        // Has to stay after the timer is stored: a failing flush ends in connection_lost, which
        // finishes the watch and empties watch_, and the assignment above would then go through a
        // null pointer.
        flush();
        return true;
    }

    // A deadline of now makes wait do exactly one pass without blocking. If that pass dispatches a
    // cancel, on_cancelled clears source_ before it is looked at.
    bool holds_ours() override {
        if (lost_ || !device_) return false;
        // Takes in a cancel the compositor has sent but nobody has read yet.
        wait(now(), -1, nullptr, [] { return false; });
        return source_ != nullptr;
    }

    bool holds_nothing() override {
        if (lost_ || !device_) return false;
        wait(now(), -1, nullptr, [] { return false; });
        // Both are needed: right after take_selection our source is set although the matching
        // selection event, and with it selection_, may not have arrived yet.
        return source_ == nullptr && selection_ == nullptr;
    }

    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }

    // Not a plain sleep: the clipboard keeps being served while it lasts, so a target that pastes
    // during the pause gets its bytes. If the connection drops midway, the pause ends early.
    void pause(std::chrono::milliseconds duration) override {
        if (lost_) {
            // wait returns at once on a lost connection, so the time is slept away here to keep
            // the caller's timing. g_usleep takes microseconds.
            g_usleep(static_cast<gulong>(duration.count()) * 1000);
            return;
        }
        wait(now() + duration, -1, nullptr, [] { return false; });
    }

    // SyntheticKeys

    bool available() override { return keyboard_ready(); }

    // The first successful call creates the keyboard and may take up to 200 ms for its round trip;
    // later calls return at once. Doing it here keeps that delay out of the paste itself.
    std::expected<void, std::string> open_event_source() override {
        if (lost_) return std::unexpected(std::string("cannot create a keyboard event source: the Wayland connection is lost"));
        if (!keyboard_ready())
            return std::unexpected(
                std::string("cannot create a keyboard event source: the compositor offers no virtual keyboard"));
        return {};
    }

    // Each modifier goes down with the modifier state that includes it, so the receiver sees the
    // chord's key with exactly the chord's modifiers.
    bool paste_down(PasteChord chord = PasteChord::CtrlV) override {
        if (!keyboard_ready()) return false;
        // Queued ahead of the keys on the same connection. The compositor handles requests in
        // order, so a read that the chord sets off is sent to us after this mark's answer.
        keys_mark_ = new_mark();
        zwp_virtual_keyboard_v1_keymap(keyboard_, keymap_format_xkb_v1, keymap_fd_, sizeof keymap_text);
        const ChordKeys keys = chord_keys(chord);
        const uint32_t time = now_ms();
        uint32_t mask = 0;
        // For CtrlShiftV the mask goes to 4 with Control and to 5 with Shift. The state is sent
        // explicitly after each press, so the compositor need not derive it from the key.
        for (auto [key, modifier] : keys.modifiers) {
            zwp_virtual_keyboard_v1_key(keyboard_, time, key, WL_KEYBOARD_KEY_STATE_PRESSED);
            mask |= modifier;
            zwp_virtual_keyboard_v1_modifiers(keyboard_, mask, 0, 0, 0);
        }
        zwp_virtual_keyboard_v1_key(keyboard_, time, keys.key, WL_KEYBOARD_KEY_STATE_PRESSED);
        // True also when the socket was full and the rest is waiting for on_writable; false means
        // the connection is lost.
        return flush();
    }

    // Expects the chord given to paste_down; another one would release different keys and leave
    // the first ones held.
    bool paste_up(PasteChord chord = PasteChord::CtrlV) override {
        if (!keyboard_ready()) return false;
        const ChordKeys keys = chord_keys(chord);
        const uint32_t time = now_ms();
        zwp_virtual_keyboard_v1_key(keyboard_, time, keys.key, WL_KEYBOARD_KEY_STATE_RELEASED);
        uint32_t mask = 0;
        // Starts from the full mask and takes away one modifier per release. For CtrlShiftV that
        // is 5, then 4 once Shift is up, then 0 once Control is up, so the last state sent has no
        // modifier held.
        for (auto [key, modifier] : keys.modifiers) mask |= modifier;
        for (auto it = keys.modifiers.rbegin(); it != keys.modifiers.rend(); ++it) {
            zwp_virtual_keyboard_v1_key(keyboard_, time, it->first, WL_KEYBOARD_KEY_STATE_RELEASED);
            mask &= ~it->second;
            zwp_virtual_keyboard_v1_modifiers(keyboard_, mask, 0, 0, 0);
        }
        return flush();
    }

private:
    // State of the one running watch_target_read.
    struct Watch {
        std::chrono::steady_clock::time_point start;
        std::chrono::milliseconds quiet{};
        std::function<void(TargetRead)> done;
        // Empty until the first counted text read; then the time from start to that read. Later
        // reads do not change it.
        TargetRead read;
        wl_callback* sync = nullptr; // until the compositor answers it, reads are not counted
        // 0 means not running. A timer callback clears its own id before it calls finish_watch,
        // because GLib removes that source itself when the callback returns.
        guint limit_timer = 0, quiet_timer = 0;
    };

    // Creates the keyboard on first use and afterwards only checks the connection. It dispatches
    // events while it waits, so clipboard callbacks can run inside the first call.
    bool keyboard_ready() {
        if (lost_ || !has_virtual_keyboard()) return false;
        if (keyboard_) return true;
        // An anonymous file, because the protocol passes the keymap as a descriptor. It stays open
        // for the session's life, since paste_down sends it again each time.
        keymap_fd_ = memfd_create("dorima-keymap", MFD_CLOEXEC);
        // sizeof counts the terminating NUL, which the xkb_v1 format expects; the same size goes
        // with the descriptor in every keymap request.
        if (keymap_fd_ < 0 || write(keymap_fd_, keymap_text, sizeof keymap_text) != sizeof keymap_text) {
            std::fprintf(stderr, "[wayland] cannot write the keymap: %s\n", strerror(errno));
            if (keymap_fd_ >= 0) close(keymap_fd_);
            // Back to -1 so the destructor does not close the number again and the next call can
            // try afresh.
            keymap_fd_ = -1;
            return false;
        }
        keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboard_manager_, seat_);
        // wlroots refuses keys before a keymap.
        zwp_virtual_keyboard_v1_keymap(keyboard_, keymap_format_xkb_v1, keymap_fd_, sizeof keymap_text);
        // sway drops keys that reach it together with a new keyboard (measured on headless sway
        // 1.7 with no other keyboard: not even Ctrl+V arrived); one round trip first, once.
        if (!flush()) return false;
        (void)sync(now() + std::chrono::milliseconds(200));
        // A round trip that times out is not a failure, as the keyboard exists by then; only a
        // lost connection is.
        return !lost_;
    }

    const char* selection_text_type() const {
        if (!selection_) return nullptr;
        auto found = offers_.find(selection_);
        if (found == offers_.end()) return nullptr;
        // Our list is the outer loop, so our preference beats the owner's order: offered STRING,
        // then UTF8_STRING, the answer is UTF8_STRING. The pointer returned is to our constant,
        // not to the offer's string, and outlives a change of owner.
        for (const char* type : text_types)
            for (const auto& offered : found->second)
                if (offered == type) return type;
        return nullptr;
    }

    zwlr_data_control_source_v1* new_source() {
        auto* source = zwlr_data_control_manager_v1_create_data_source(data_manager_);
        static const zwlr_data_control_source_v1_listener source_listener{on_send, on_cancelled};
        zwlr_data_control_source_v1_add_listener(source, &source_listener, this);
        return source;
    }

    // Every new clipboard of ours passes through here. The types have to be offered before
    // set_selection; the protocol treats a later offer as an error.
    std::expected<void, std::string> take_selection(Served served) {
        auto* source = new_source();
        for (const auto& kind : served) zwlr_data_control_source_v1_offer(source, kind.type.c_str());
        zwlr_data_control_device_v1_set_selection(device_, source);
        // The compositor cancels the source it replaces; we no longer listen to it.
        if (source_) zwlr_data_control_source_v1_destroy(source_);
        source_ = source;
        // Transfers of the old contents go on undisturbed, as each pending write holds its own
        // share of the bytes.
        served_ = std::move(served);
        // A running watch was about the contents just replaced, so it ends here with whatever read
        // it had seen.
        interrupt_watch();
        if (!flush()) return std::unexpected(std::string("the Wayland connection is lost"));
        return {};
    }

    // Our own requests and the compositor's news up to now, dispatched (our set_selection comes
    // back as a selection event before the sync's answer).
    bool sync(std::chrono::steady_clock::time_point until) {
        // Lives on this stack frame and is written by the callback, which is why the callback is
        // destroyed before returning, answered or not. A late answer would otherwise write into a
        // dead frame.
        bool synced = false;
        wl_callback* callback = wl_display_sync(display_);
        static const wl_callback_listener callback_listener{
            [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
        wl_callback_add_listener(callback, &callback_listener, &synced);
        bool answered = wait(until, -1, nullptr, [&] { return synced; });
        wl_callback_destroy(callback);
        return answered;
    }

    // One kind of the current selection through a pipe, `cap` bytes at most.
    std::expected<Received, std::string> receive(const char* type, std::chrono::steady_clock::time_point until,
                                                 std::size_t cap) {
        int fds[2];
        // Non-blocking, so the read loop can drain the pipe and return to wait instead of hanging
        // on a slow owner.
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            return std::unexpected("cannot create a pipe: " + std::string(strerror(errno)));
        zwlr_data_control_offer_v1_receive(selection_, type, fds[1]);
        flush();
        // libwayland duplicated the descriptor when the request was queued, so ours can go. It has
        // to: while we hold a write end open, read would not report the end of the data.
        close(fds[1]);
        Received received;
        bool ended = false;
        wait(until, fds[0], [&] {
            char buffer[65536];
            for (;;) {
                ssize_t got = read(fds[0], buffer, sizeof buffer);
                if (got > 0) {
                    // Appended before the size is checked, so up to one buffer (64 KiB) beyond the
                    // cap can be held for a moment.
                    received.bytes.append(buffer, static_cast<std::size_t>(got));
                    if (received.bytes.size() <= cap) continue;
                    received.status = Received::Status::TooLarge;
                } else if (got < 0 && errno == EINTR) {
                    continue;
                } else if (got < 0 && errno == EAGAIN) {
                    // Drained for now and not ended; wait polls again and calls back when more
                    // arrives.
                    return;
                } else {
                    received.status = got == 0 ? Received::Status::Whole : Received::Status::NoAnswer;
                }
                // Reached on the end of data, on an error and when the cap is passed; it is what
                // makes the surrounding wait stop.
                ended = true;
                return;
            }
        }, [&] { return ended; });
        close(fds[0]);
        // A partial transfer is dropped, so bytes are non-empty only with status Whole.
        if (received.status != Received::Status::Whole) received.bytes.clear();
        return received;
    }

    // A read of ours by anyone counts once the watch's sync is answered: data-control does not
    // say who reads. Any later read restarts the quiet wait.
    void note_read(zwlr_data_control_source_v1* source, std::string_view type) {
        // Counts requests for our clipboard and our primary selection alike, since a terminal's
        // Shift+Insert may ask for either.
        if (!watch_ || watch_->sync || (source != source_ && source != primary_source_)) return;
        if (!watch_->read) {
            // Until a text type is asked for, other requests do not confirm a paste. After that, a
            // request for any kind we serve prolongs the quiet wait.
            if (!is_text_type(type)) return;
            watch_->read = std::chrono::duration_cast<std::chrono::milliseconds>(now() - watch_->start);
            // The limit is for the first read only; left running, it would end a confirmed watch
            // with nullopt.
            if (watch_->limit_timer) g_source_remove(watch_->limit_timer);
            watch_->limit_timer = 0;
        }
        if (watch_->quiet_timer) g_source_remove(watch_->quiet_timer);
        watch_->quiet_timer = g_timeout_add(static_cast<guint>(std::max<long long>(watch_->quiet.count(), 0)),
                                            on_watch_quiet, this);
    }

    // The clipboard changed hands (or the connection went): a read already seen stands, since
    // the reader can read no more from us; without one the paste is not confirmed.
    void interrupt_watch() {
        if (watch_) finish_watch(watch_->read);
    }

    // `done` always runs from the main loop, never inside a wait of ours or the caller's call.
    void finish_watch(TargetRead read) {
        if (!watch_) return;
        // Taken out of the member first, so watch_ is empty from here on and the session is ready
        // for a new watch before the answer is delivered.
        auto watch = std::move(watch_);
        if (watch->limit_timer) g_source_remove(watch->limit_timer);
        if (watch->quiet_timer) g_source_remove(watch->quiet_timer);
        // Default priority rather than idle priority, so the answer does not have to wait until
        // the main loop has nothing else to do.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* answer = static_cast<WatchAnswer*>(data);
                if (answer->done) answer->done(answer->read);
                return G_SOURCE_REMOVE;
            },
            new WatchAnswer{std::move(watch->done), read},
            [](gpointer data) { delete static_cast<WatchAnswer*>(data); });
    }

    // A sync whose answer marks where reads start to count for a watch.
    wl_callback* new_mark() {
        wl_callback* mark = wl_display_sync(display_);
        static const wl_callback_listener listener{on_mark};
        wl_callback_add_listener(mark, &listener, this);
        return mark;
    }

    static void on_mark(void* data, wl_callback* callback, uint32_t) {
        auto* self = static_cast<WaylandSession*>(data);
        // One mark can serve both the watch and keys_mark_, hence two separate tests. A mark that
        // a newer paste or watch has superseded matches neither and is simply destroyed.
        if (self->watch_ && self->watch_->sync == callback) self->watch_->sync = nullptr;
        if (self->keys_mark_ == callback) self->keys_mark_ = nullptr;
        wl_callback_destroy(callback);
    }

    static gboolean on_watch_limit(gpointer data) {
        auto* self = static_cast<WaylandSession*>(data);
        // note_read removes this timer at the first counted read, so when it fires there was none
        // and nullopt is the right answer.
        self->watch_->limit_timer = 0;
        self->finish_watch(std::nullopt);
        return G_SOURCE_REMOVE;
    }

    static gboolean on_watch_quiet(gpointer data) {
        auto* self = static_cast<WaylandSession*>(data);
        self->watch_->quiet_timer = 0;
        self->finish_watch(self->watch_->read);
        return G_SOURCE_REMOVE;
    }

    // Sends what is queued; when the socket is full the rest goes once it can take it.
    bool flush() {
        // False only for a lost connection. A full socket counts as success, since the queue stays
        // in libwayland and on_writable sends it later.
        if (lost_) return false;
        if (wl_display_flush(display_) >= 0) return true;
        if (errno != EAGAIN) {
            connection_lost();
            return false;
        }
        // One writable watch is enough however many calls find the socket full.
        if (!flush_watch_)
            flush_watch_ = g_unix_fd_add(wl_display_get_fd(display_), G_IO_OUT, on_writable, this);
        return true;
    }

    // Reads and dispatches events until `done` or `until` (at least once, even when `until` has
    // passed), serving the clipboard meanwhile; `on_extra` runs when `extra_fd` is readable.
    bool wait(std::chrono::steady_clock::time_point until, int extra_fd, const std::function<void()>& on_extra,
              const std::function<bool()>& done) {
        for (;;) {
            if (done()) return true;
            if (lost_) return false;
            // libwayland's reading pattern: prepare_read refuses while events are still queued, so
            // those are dispatched first. Once it succeeds, each way out has to go through
            // read_events or cancel_read, or later reads would block.
            while (wl_display_prepare_read(display_) != 0) {
                if (wl_display_dispatch_pending(display_) < 0) {
                    connection_lost();
                    return false;
                }
            }
            if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
                wl_display_cancel_read(display_);
                connection_lost();
                return false;
            }
            // The dispatch above may have brought the awaited event. Without this second look the
            // poll could sleep until the deadline for something already here.
            if (done()) {
                wl_display_cancel_read(display_);
                return true;
            }
            // Rounded up: with 0.4 ms left, poll sleeps 1 ms instead of spinning with a timeout of
            // 0. A deadline already passed gives a negative number, which the clamp turns into 0.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now()).count();
            std::vector<pollfd> fds{{wl_display_get_fd(display_), POLLIN, 0}};
            if (extra_fd >= 0) fds.push_back({extra_fd, POLLIN, 0});
            // The main loop does not run during a wait, so receivers of our own bytes are served
            // from this poll. That includes ourselves when we read our own clipboard back.
            for (auto& write : writes_) fds.push_back({write->fd, POLLOUT, 0});
            // The result is not needed: if a signal interrupts the call, revents stay 0, the
            // prepared read is cancelled and the loop goes round again.
            poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(left, 0, INT32_MAX)));
            if (fds[0].revents) {
                if (wl_display_read_events(display_) < 0) {
                    connection_lost();
                    return false;
                }
            } else {
                wl_display_cancel_read(display_);
            }
            if (wl_display_dispatch_pending(display_) < 0) {
                connection_lost();
                return false;
            }
            // fds holds the display, then extra_fd if given, then the writes; next steps over the
            // first two kinds.
            std::size_t next = 1;
            // Tests for any event, not just POLLIN, because a pipe whose writer has closed may
            // report only a hang-up, and that is how the end of the data shows.
            if (extra_fd >= 0 && fds[next++].revents && on_extra) on_extra();
            // Collected before anything is finished, as finish erases from writes_. The match is
            // by descriptor, not position, because the dispatch above may have added or dropped
            // writes since fds was built.
            std::vector<PendingWrite*> ready;
            for (; next < fds.size(); ++next)
                if (fds[next].revents)
                    for (auto& write : writes_)
                        if (write->fd == fds[next].fd) ready.push_back(write.get());
            for (auto* write : ready)
                if (advance(*write)) finish(write, true);
            // Checked at the end of the pass, which is what gives a call with `until` equal to now
            // its one full round.
            if (now() >= until) return done();
        }
    }

    // The main loop's counterpart to wait, with the same prepare, read and dispatch sequence but
    // no polling, since GLib has already seen the descriptor become ready.
    static gboolean on_readable(gint, GIOCondition, gpointer data) {
        auto* self = static_cast<WaylandSession*>(data);
        wl_display* display = self->display_;
        while (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0) return self->lost_from_watch();
        }
        if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0)
            return self->lost_from_watch();
        // Handlers may have queued requests, such as destroying old offers; they are sent now
        // rather than with the next call.
        self->flush();
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_writable(gint, GIOCondition, gpointer data) {
        auto* self = static_cast<WaylandSession*>(data);
        // Cleared before flush, which may find the socket full again and install a fresh watch;
        // this one ends with the return value.
        self->flush_watch_ = 0;
        self->flush();
        return G_SOURCE_REMOVE;
    }

    // For use inside on_readable only: the id is cleared so that connection_lost does not remove a
    // source that the return value is about to remove.
    gboolean lost_from_watch() {
        watch_id_ = 0;
        connection_lost();
        return G_SOURCE_REMOVE;
    }

    // Runs its body once. Protocol objects stay allocated until the destructor, and transfers
    // already started carry on, as they use their own pipes and not the connection.
    void connection_lost() {
        if (lost_) return;
        lost_ = true;
        // libwayland's stored error is preferred; errno is the fallback when it has none.
        int error = wl_display_get_error(display_);
        std::fprintf(stderr, "[wayland] connection lost: %s\n", strerror(error ? error : errno));
        if (watch_id_) g_source_remove(watch_id_);
        if (flush_watch_) g_source_remove(flush_watch_);
        watch_id_ = flush_watch_ = 0;
        interrupt_watch();
    }

    // Writes what the pipe takes now; true when the receiver is done with (all written, or gone).
    static bool advance(PendingWrite& write) {
        while (write.offset < write.data->size()) {
            ssize_t written = write_without_sigpipe(write.fd, write.data->data() + write.offset,
                                                    write.data->size() - write.offset);
            if (written > 0) {
                write.offset += static_cast<std::size_t>(written);
                continue;
            }
            if (written < 0 && errno == EINTR) continue;
            // Only a full pipe means there is more to do. Any other error, a vanished reader
            // included, ends the transfer.
            return !(written < 0 && errno == EAGAIN);
        }
        return true;
    }

    // Takes ownership of fd: each path either closes it or stores it in writes_, where finish
    // closes it.
    void start_write(int fd, std::shared_ptr<const std::string> bytes) {
        // The receiver chose this pipe and it may be blocking; a slow reader would then hold up
        // the whole main loop.
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
            close(fd);
            return;
        }
        auto write = std::make_unique<PendingWrite>(PendingWrite{this, fd, std::move(bytes)});
        // Text that fits into the pipe's buffer is gone in this first attempt and needs neither an
        // entry nor a watch.
        if (advance(*write)) {
            close(fd);
            return;
        }
        // New entries are added at the back, so the front is the oldest. When a 17th transfer
        // would have to wait, that one is ended and its receiver gets no more.
        if (writes_.size() >= max_pending_writes) finish(writes_.front().get(), true);
        // The watch keeps a raw pointer to the entry. It stays valid when the vector grows,
        // because the vector holds unique_ptrs and the entry itself does not move.
        write->watch = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP), on_pipe_writable,
                                     write.get());
        writes_.push_back(std::move(write));
    }

    static gboolean on_pipe_writable(gint, GIOCondition, gpointer data) {
        auto* write = static_cast<PendingWrite*>(data);
        if (!advance(*write)) return G_SOURCE_CONTINUE;
        // Passes false because returning G_SOURCE_REMOVE already removes the watch. The entry is
        // deleted by this call and must not be touched afterwards.
        write->session->finish(write, false);
        return G_SOURCE_REMOVE;
    }

    // Ends a transfer and deletes its entry, so `write` dangles on return. The watch is removed
    // before the descriptor is closed, so GLib does not poll a number that may be reused.
    void finish(PendingWrite* write, bool remove_watch) {
        if (remove_watch && write->watch) g_source_remove(write->watch);
        close(write->fd);
        std::erase_if(writes_, [&](const auto& each) { return each.get() == write; });
    }

    static void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
        auto* self = static_cast<WaylandSession*>(data);
        std::string_view which = interface;
        // The first global of each kind is taken. With several seats, clipboard and keyboard both
        // use the one announced first.
        if (which == wl_seat_interface.name && !self->seat_)
            self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        else if (which == zwp_virtual_keyboard_manager_v1_interface.name && !self->keyboard_manager_)
            self->keyboard_manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
        else if (which == zwlr_data_control_manager_v1_interface.name && !self->data_manager_)
            // Version 2 adds the primary selection (Shift+Insert in terminals).
            self->data_manager_ = static_cast<zwlr_data_control_manager_v1*>(
                wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, std::min(version, 2u)));
    }
    // Nothing to do, but the entry must exist: libwayland aborts when an event finds a null
    // listener function.
    static void on_global_remove(void*, wl_registry*, uint32_t) {}

    // An offer is introduced here, its types follow one by one, and only then does on_selection or
    // on_primary say what it is for. The empty entry made now collects those types.
    static void on_data_offer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<WaylandSession*>(data);
        self->offers_[offer];
        static const zwlr_data_control_offer_v1_listener offer_listener{
            [](void* data, zwlr_data_control_offer_v1* offer, const char* type) {
                auto& offers = static_cast<WaylandSession*>(data)->offers_;
                if (auto found = offers.find(offer); found != offers.end()) found->second.emplace_back(type);
            }};
        zwlr_data_control_offer_v1_add_listener(offer, &offer_listener, self);
    }

    // A null offer means the clipboard is empty: the loop then destroys every offer, and
    // selection_ becomes null.
    static void on_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<WaylandSession*>(data);
        // Every offer but the new selection is finished with (the previous one, any never used).
        for (auto it = self->offers_.begin(); it != self->offers_.end();) {
            if (it->first == offer) {
                ++it;
                continue;
            }
            zwlr_data_control_offer_v1_destroy(it->first);
            it = self->offers_.erase(it);
        }
        self->selection_ = offer;
    }

    // We never read the primary selection, only offer ours.
    static void on_primary(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<WaylandSession*>(data);
        if (!offer) return;
        // The offer went through on_data_offer like any other, so its map entry has to go too, or
        // the destructor would destroy it a second time.
        self->offers_.erase(offer);
        zwlr_data_control_offer_v1_destroy(offer);
    }

    // With device_ null, open() fails from now on and the session asks for no new device. Offers
    // still in the map are left to the destructor.
    static void on_device_finished(void* data, zwlr_data_control_device_v1* device) {
        auto* self = static_cast<WaylandSession*>(data);
        std::fprintf(stderr, "[clipboard] the compositor withdrew the data-control device\n");
        zwlr_data_control_device_v1_destroy(device);
        self->device_ = nullptr;
        self->selection_ = nullptr;
        self->interrupt_watch();
    }

    // Someone asks for one kind of ours. The descriptor is ours to close on each path, either here
    // or through start_write.
    static void on_send(void* data, zwlr_data_control_source_v1* source, const char* type, int32_t fd) {
        auto* self = static_cast<WaylandSession*>(data);
        std::shared_ptr<const std::string> bytes;
        if (source == self->source_) {
            for (const auto& kind : self->served_)
                if (kind.type == type) bytes = kind.bytes;
        } else if (source == self->primary_source_ && is_text_type(type)) {
            bytes = self->primary_text_;
        }
        // A type we do not serve: closing gives the reader an empty stream instead of leaving it
        // waiting.
        if (!bytes) {
            close(fd);
            return;
        }
        self->note_read(source, type);
        self->start_write(fd, std::move(bytes));
    }

    // Another owner has taken over. Clearing source_ is what makes holds_ours report false and
    // snapshot read through the pipe again; a running watch is settled with the reads it has.
    static void on_cancelled(void* data, zwlr_data_control_source_v1* source) {
        auto* self = static_cast<WaylandSession*>(data);
        if (source == self->source_) {
            self->source_ = nullptr;
            self->served_.clear();
            self->interrupt_watch();
        } else if (source == self->primary_source_) {
            self->primary_source_ = nullptr;
            self->primary_text_.reset();
        }
        zwlr_data_control_source_v1_destroy(source);
    }

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwp_virtual_keyboard_manager_v1* keyboard_manager_ = nullptr;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    zwlr_data_control_manager_v1* data_manager_ = nullptr;
    zwlr_data_control_device_v1* device_ = nullptr;
    zwlr_data_control_source_v1* source_ = nullptr;         // our clipboard, while it is the selection
    zwlr_data_control_source_v1* primary_source_ = nullptr; // our primary selection
    // Null when the clipboard is empty, otherwise a key in offers_, which on_selection keeps down
    // to this one offer.
    zwlr_data_control_offer_v1* selection_ = nullptr;
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers_;
    // What on_send answers from for source_; replaced and cleared together with it.
    Served served_;
    std::shared_ptr<const std::string> primary_text_;
    std::unique_ptr<Watch> watch_;
    wl_callback* keys_mark_ = nullptr; // sent ahead of the last paste keys, until answered
    // Oldest first; start_write relies on that order when it has to drop one.
    std::vector<std::unique_ptr<PendingWrite>> writes_;
    int keymap_fd_ = -1;
    guint watch_id_ = 0, flush_watch_ = 0;
    bool lost_ = false;
};

} // namespace

// Callers share one session for the life of the process. The static is set only after a successful
// connect, so a failed attempt is tried again on the next call.
WaylandInput make_wayland_input() {
    static std::shared_ptr<WaylandSession> session;
    if (!session) {
        auto opened = std::make_shared<WaylandSession>();
        if (auto connected = opened->connect(); !connected) {
            std::fprintf(stderr, "[wayland] %s\n", connected.error().c_str());
            return {};
        }
        if (!opened->has_data_control() || !opened->has_virtual_keyboard())
            std::fprintf(stderr, "[wayland] the compositor offers%s%s\n",
                         opened->has_data_control() ? "" : " no data-control clipboard",
                         opened->has_virtual_keyboard() ? "" : " no virtual keyboard");
        session = std::move(opened);
    }
    WaylandInput input;
    // An aliasing shared_ptr: it points at the interface but shares ownership of the whole
    // session, so either handle alone keeps the connection alive.
    if (session->has_data_control()) input.clipboard = std::shared_ptr<Clipboard>(session, session.get());
    if (session->has_virtual_keyboard()) input.keys = std::shared_ptr<SyntheticKeys>(session, session.get());
    return input;
}

// Looks at the globals over a short connection of its own and binds nothing, so it leaves the
// shared session alone. Afterwards either connected is true or error says why not.
WaylandGlobals probe_wayland_globals() {
    WaylandGlobals globals;
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        globals.error = "cannot connect to the Wayland display: " + std::string(strerror(errno));
        return globals;
    }
    wl_registry* registry = wl_display_get_registry(display);
    static const wl_registry_listener listener{
        [](void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
            auto* found = static_cast<WaylandGlobals*>(data);
            std::string_view which = interface;
            // Compared with literal names, which allows the layer shell to be recognised without
            // its generated protocol header.
            if (which == "zwp_virtual_keyboard_manager_v1") found->virtual_keyboard = true;
            if (which == "zwlr_data_control_manager_v1") found->data_control = true;
            if (which == "zwlr_layer_shell_v1") found->layer_shell = true;
        },
        [](void*, wl_registry*, uint32_t) {}};
    wl_registry_add_listener(registry, &listener, &globals);
    // The listener writes into globals during this round trip, and the announcements arrive before
    // its answer, so the flags are complete once it succeeds.
    if (wl_display_roundtrip(display) < 0)
        globals.error = "the Wayland display closed the connection";
    else
        globals.connected = true;
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return globals;
}

} // namespace dorima
