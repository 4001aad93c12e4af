/*
 * Presses and releases paste chords through a RemoteDesktop portal session, kept across runs by a
 * restore token in a file. PortalKeys is a thin front over a shared State, whose phase decides
 * whether keys may go out. Opening a session chains three portal requests, CreateSession,
 * SelectDevices and Start, either in the background when permission is asked or while the caller
 * waits when a paste finds the session closed but a token at hand. Callbacks hold only weak
 * references plus an attempt number, so answers for a destroyed object or an abandoned attempt are
 * dropped. Use paste_down before paste_up, since a release never opens a session.
 */
#include "desktop/portal_remote_desktop.h"

#include "desktop/portal_dbus.h"

#include <glib/gstdio.h>

#include <iostream>
#include <utility>
#include <vector>

namespace dorima {
namespace {

constexpr const char* remote_interface = "org.freedesktop.portal.RemoteDesktop";
// One bit of a device mask: sent as the types wanted and tested against the devices granted.
constexpr guint32 keyboard_device = 1;
constexpr guint32 persist_until_revoked = 2;
// Key calls block their caller, so this bounds the wait for each single press or release.
constexpr int notify_timeout_ms = 1000;

// A missing or unreadable file gives an empty token, which everywhere here means that there is
// nothing to restore. Trailing newlines and spaces are cut off, as they would otherwise be sent as
// part of the token.
std::string read_token(const std::filesystem::path& file) {
    char* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(file.c_str(), &contents, &length, nullptr))
        return {};
    std::string token(contents, length);
    g_free(contents);
    while (!token.empty() && (token.back() == '\n' || token.back() == ' '))
        token.pop_back();
    return token;
}

// The token lets a session be restored, so the file is readable by its owner only, and directories
// made on the way are closed to others too.
std::expected<void, std::string> write_token(const std::filesystem::path& file,
                                             const std::string& token) {
    if (g_mkdir_with_parents(file.parent_path().c_str(), 0700) != 0)
        return std::unexpected(std::string("cannot create the token directory"));
    GError* error = nullptr;
    // CONSISTENT: a temporary file beside it, then a rename.
    if (!g_file_set_contents_full(file.c_str(), token.data(), static_cast<gssize>(token.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
        std::string cause = error->message;
        g_error_free(error);
        return std::unexpected(cause);
    }
    return {};
}

// Returns a floating variant that the enclosing g_variant_new takes over; the values in `more` are
// likewise consumed. The token must be the one passed to portal::request, which listens on the
// path derived from it.
GVariant* options_with(const std::string& token,
                       std::initializer_list<std::pair<const char*, GVariant*>> more) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    for (auto [key, value] : more)
        g_variant_builder_add(&options, "{sv}", key, value);
    return g_variant_builder_end(&options);
}

} // namespace

// Lives in a shared pointer so that pending callbacks can hold weak references and notice when
// PortalKeys is gone.
struct PortalKeys::State : std::enable_shared_from_this<State> {
    // Closed may be reopened with a token when keys are needed. Refused may not: only another
    // ask_permission starts a new attempt from there.
    enum class Phase { Closed, Opening, Started, Refused };

    std::filesystem::path token_file;
    std::string token;
    std::chrono::milliseconds answer_timeout;
    std::chrono::milliseconds reopen_timeout;
    GDBusConnection* bus = nullptr;
    std::string bus_error;
    Phase phase = Phase::Closed;
    std::string session;
    guint closed_subscription = 0;
    unsigned attempt = 0; // answers of an abandoned attempt are ignored

    // Unsubscribing needs the bus, so it comes before the unref. The session is closed only if it
    // had started.
    ~State() {
        unwatch();
        if (bus) {
            if (phase == Phase::Started)
                portal::close_session(bus, session);
            g_object_unref(bus);
        }
    }

    // Connects on first need and keeps the connection. After a failure `bus` stays null, so the
    // next call tries again, with the cause left in bus_error.
    bool connect() {
        if (bus)
            return true;
        auto connected = portal::session_bus();
        if (!connected) {
            bus_error = connected.error();
            return false;
        }
        bus = *connected;
        return true;
    }

    // May be called repeatedly: the id is zeroed, so the same subscription is not removed twice.
    void unwatch() {
        if (bus && closed_subscription)
            g_dbus_connection_signal_unsubscribe(bus, closed_subscription);
        closed_subscription = 0;
    }

    // In the main context only: the session outlives the private loop of a reopen.
    void watch() {
        unwatch();
        // GLib owns the callback until it is unsubscribed. A strong reference in it would keep
        // State alive, and the destructor that unsubscribes would never run.
        std::weak_ptr<State> weak = shared_from_this();
        closed_subscription = portal::on_session_closed(bus, session, [weak] {
            auto self = weak.lock();
            // Acts only on a started session, so a signal that comes during a new opening cannot
            // reset the phase.
            if (!self || self->phase != Phase::Started)
                return;
            std::cerr << "[paste] the desktop closed the keyboard session\n";
            self->phase = Phase::Closed;
            self->unwatch();
        });
    }

    // An unchanged token is not written again. If saving fails, the new token still serves this
    // run from memory.
    void keep_token(const std::string& given) {
        if (given.empty() || given == token)
            return;
        token = given;
        if (auto written = write_token(token_file, token); !written)
            std::cerr << "[paste] restore token not saved: " << written.error() << "\n";
    }

    // Clears both the memory and the file, so that a spent token is not tried again after a
    // restart.
    void forget_token() {
        if (token.empty())
            return;
        token.clear();
        g_unlink(token_file.c_str());
    }

    // CreateSession, SelectDevices (keyboard, persistent, our token), Start; `done` runs once
    // in the thread-default context of the caller.
    void open(std::chrono::milliseconds timeout,
              std::function<void(std::expected<void, std::string>)> done) {
        // Without a bus `done` runs at once, before open returns, and the phase stays as it was.
        if (!connect())
            return done(std::unexpected(bus_error));
        phase = Phase::Opening;
        // Raising the number makes callbacks of earlier attempts fail their comparison and return
        // without touching the new state.
        const unsigned current = ++attempt;
        const std::string request_token = portal::new_token();
        const std::string session_token = portal::new_token();
        // The session path is computed from our own token, so the CreateSession answer need not be
        // read for it.
        session = portal::session_path(bus, session_token);
        std::weak_ptr<State> weak = shared_from_this();
        // Common end of a failed attempt. It ignores outdated attempts, moves Opening back to
        // Closed, asks the portal to close the session and calls `done` last, when the state is
        // settled.
        auto fail = [weak, current, done](std::string cause) {
            auto self = weak.lock();
            if (!self || self->attempt != current)
                return;
            if (self->phase == Phase::Opening)
                self->phase = Phase::Closed;
            if (!self->session.empty() && self->bus)
                portal::close_session(self->bus, self->session);
            done(std::unexpected(std::move(cause)));
        };
        // The steps are written in reverse order of running, because each lambda copies the one it
        // goes on to: select captures start, and CreateSession's answer captures select.
        auto start = [weak, current, timeout, done, fail] {
            auto self = weak.lock();
            if (!self || self->attempt != current)
                return;
            const std::string t = portal::new_token();
            portal::request(
                self->bus, remote_interface, "Start",
                g_variant_new("(os@a{sv})", self->session.c_str(), "", options_with(t, {})), t,
                timeout,
                [weak, current, done, fail](std::expected<portal::Response, std::string> answer) {
                    // Checked again here, since the object may have gone or another attempt begun
                    // while the user was deciding.
                    auto self = weak.lock();
                    if (!self || self->attempt != current)
                        return;
                    if (!answer)
                        return fail(answer.error());
                    // A refusal also drops the token. With phase Refused, available() turns false
                    // and ready_for_keys does not reopen, so pastes do not bring the question
                    // back.
                    if (answer->code == 1) {
                        self->phase = Phase::Refused;
                        self->forget_token();
                        return done(
                            std::unexpected(std::string("the user refused keyboard control")));
                    }
                    if (answer->code != 0)
                        return fail("the desktop ended the request");
                    // Stays zero when the answer has no "devices" entry, which then counts as no
                    // keyboard granted.
                    guint32 devices = 0;
                    g_variant_lookup(answer->results.get(), "devices", "u", &devices);
                    if (!(devices & keyboard_device))
                        return fail("the desktop granted no keyboard");
                    // A token the desktop did not give back again is spent.
                    std::string given =
                        portal::lookup_string(answer->results.get(), "restore_token");
                    if (given.empty())
                        self->forget_token();
                    else
                        self->keep_token(given);
                    // Set before `done` runs: reopen checks for Started afterwards, and watch
                    // ignores a Closed signal in any other phase.
                    self->phase = Phase::Started;
                    done({});
                });
        };
        auto select = [weak, current, timeout, start, fail] {
            auto self = weak.lock();
            if (!self || self->attempt != current)
                return;
            const std::string t = portal::new_token();
            // Without a stored token the restore_token option is left out entirely rather than
            // sent empty.
            GVariant* options =
                self->token.empty()
                    ? options_with(t,
                                   {{"types", g_variant_new_uint32(keyboard_device)},
                                    {"persist_mode", g_variant_new_uint32(persist_until_revoked)}})
                    : options_with(t,
                                   {{"types", g_variant_new_uint32(keyboard_device)},
                                    {"persist_mode", g_variant_new_uint32(persist_until_revoked)},
                                    {"restore_token", g_variant_new_string(self->token.c_str())}});
            portal::request(self->bus, remote_interface, "SelectDevices",
                            g_variant_new("(o@a{sv})", self->session.c_str(), options), t, timeout,
                            [start, fail](std::expected<portal::Response, std::string> answer) {
                                if (!answer)
                                    return fail(answer.error());
                                if (answer->code != 0)
                                    return fail("the desktop refused the keyboard");
                                start();
                            });
        };
        // Two different tokens go in: handle_token names this request's path, session_handle_token
        // the path of the session to be made.
        GVariant* create = g_variant_new(
            "(@a{sv})",
            options_with(request_token,
                         {{"session_handle_token", g_variant_new_string(session_token.c_str())}}));
        portal::request(bus, remote_interface, "CreateSession", create, request_token, timeout,
                        [select, fail](std::expected<portal::Response, std::string> answer) {
                            if (!answer)
                                return fail(answer.error());
                            if (answer->code != 0)
                                return fail("the desktop refused a session");
                            select();
                        });
    }

    // The main loop waits: answers are taken from a private context for `reopen_timeout` at most.
    bool reopen() {
        GMainContext* context = g_main_context_new();
        // Must come before open, because its subscriptions, timers and calls attach to the context
        // that is the thread's default at that moment. Otherwise the loop below would wait on a
        // context that receives none of them.
        g_main_context_push_thread_default(context);
        bool finished = false;
        std::expected<void, std::string> result =
            std::unexpected(std::string("the desktop did not answer in time"));
        // Writes to locals of this function by reference. That works because an expired wait
        // raises `attempt`, and late answers then return before reaching this lambda.
        open(reopen_timeout, [&](std::expected<void, std::string> answer) {
            finished = true;
            result = std::move(answer);
        });
        // One deadline for the whole chain. Each of the three requests has the full reopen_timeout
        // for itself, so without it the wait could last up to about three times as long.
        GSource* deadline = g_timeout_source_new(static_cast<guint>(reopen_timeout.count()));
        bool expired = false;
        g_source_set_callback(
            deadline,
            [](gpointer flag) {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &expired, nullptr);
        g_source_attach(deadline, context);
        // Each turn blocks until a source of the private context is ready. The deadline is such a
        // source, so the loop ends even if the portal stays silent. If open failed at once,
        // `finished` is already set and no turn is made.
        while (!finished && !expired)
            g_main_context_iteration(context, TRUE);
        g_source_destroy(deadline);
        g_source_unref(deadline);
        // Restored before watch() below, so that the Closed subscription lands in the caller's
        // usual context and not in the private one about to be released.
        g_main_context_pop_thread_default(context);
        if (!finished) {
            // Late answers would land in a context nobody runs; they are ignored.
            ++attempt;
            if (phase == Phase::Opening)
                phase = Phase::Closed;
            // The portal may still complete the abandoned attempt, so it is asked to close that
            // session.
            if (bus && !session.empty())
                portal::close_session(bus, session);
        }
        g_main_context_unref(context);
        if (result && phase == Phase::Started) {
            watch();
            std::cerr << "[paste] keyboard session opened again\n";
            return true;
        }
        std::cerr << "[paste] keyboard session not opened again: " << result.error() << "\n";
        return false;
    }

    // Needs a connected bus and the path of a started session. It waits for the reply, so a
    // refused key is known before the next one is sent, and key order is kept.
    std::expected<void, std::string> key(int code, bool down) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, portal::bus_name, portal::object_path, remote_interface, "NotifyKeyboardKeycode",
            g_variant_new("(oa{sv}iu)", session.c_str(), nullptr, code, down ? 1u : 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, notify_timeout_ms, nullptr, &error);
        if (!reply) {
            g_dbus_error_strip_remote_error(error);
            std::string cause = error->message;
            g_error_free(error);
            return std::unexpected(cause);
        }
        g_variant_unref(reply);
        return {};
    }

    // A started session passes at once, and a closed one with a token is reopened while the caller
    // waits. Closed without a token, Opening and Refused give false, so a paste never leads to a
    // first request for permission.
    bool ready_for_keys() {
        if (phase == Phase::Started)
            return true;
        if (phase == Phase::Closed && !token.empty())
            return reopen();
        if (phase == Phase::Opening)
            std::cerr << "[paste] the keyboard session is still opening\n";
        return false;
    }
};

// Blocks for up to `timeout` per interface, so about twice that in all, besides the bus
// connection. It opens no session and asks the user nothing.
PortalOffer probe_portal(std::chrono::milliseconds timeout) {
    PortalOffer offer;
    auto connected = portal::session_bus();
    if (!connected) {
        offer.error = connected.error();
        return offer;
    }
    GDBusConnection* bus = *connected;
    offer.bus = true;
    // An interface counts as offered if its "version" property can be read; the number itself is
    // not looked at.
    auto has = [&](const char* interface) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, portal::bus_name, portal::object_path, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, static_cast<int>(timeout.count()), nullptr, &error);
        if (!reply) {
            g_dbus_error_strip_remote_error(error);
            // Only the first cause is kept: if both interfaces are missing, the error names
            // GlobalShortcuts. It can therefore be filled although remote_desktop is true.
            if (offer.error.empty())
                offer.error = std::string(interface) + ": " + error->message;
            g_error_free(error);
            return false;
        }
        g_variant_unref(reply);
        return true;
    };
    offer.global_shortcuts = has("org.freedesktop.portal.GlobalShortcuts");
    offer.remote_desktop = has(remote_interface);
    g_object_unref(bus);
    return offer;
}

PortalKeys::PortalKeys(std::filesystem::path token_file, std::chrono::milliseconds answer_timeout,
                       std::chrono::milliseconds reopen_timeout)
    : state_(std::make_shared<State>()) {
    // Construction only reads the token file. The bus is left alone until permission is asked, the
    // event source opened or a key needed.
    state_->token_file = std::move(token_file);
    state_->token = read_token(state_->token_file);
    state_->answer_timeout = answer_timeout;
    state_->reopen_timeout = reopen_timeout;
}

PortalKeys::~PortalKeys() = default;

// If already started or already opening, `done` runs before this returns. Otherwise it runs when
// the portal has answered, and not at all if this object is destroyed first.
void PortalKeys::ask_permission(Answer done) {
    auto& s = *state_;
    if (s.phase == State::Phase::Started)
        return done({});
    if (s.phase == State::Phase::Opening)
        return done(std::unexpected(std::string("remote desktop: already asking")));
    std::weak_ptr<State> weak = state_;
    s.open(s.answer_timeout,
           [weak, done = std::move(done)](std::expected<void, std::string> answer) {
               auto self = weak.lock();
               if (!self)
                   return;
               if (!answer) {
                   std::cerr << "[paste] keyboard control not granted: " << answer.error() << "\n";
                   return done(std::unexpected("remote desktop: " + answer.error()));
               }
               // The phase is Started by now, and only from here on does a session closed by the
               // desktop get noticed.
               self->watch();
               std::cerr << "[paste] keyboard control granted\n";
               done({});
           });
}

// A stored token is enough without an open session, because paste_down can reopen it. Closed with
// a token gives true, Closed without one false, and Refused false.
bool PortalKeys::available() {
    const auto& s = *state_;
    return s.phase == State::Phase::Started ||
           (s.phase != State::Phase::Refused && !s.token.empty());
}

// Checks only for a refusal and a reachable bus. Success does not mean that a session is open.
std::expected<void, std::string> PortalKeys::open_event_source() {
    auto& s = *state_;
    if (s.phase == State::Phase::Refused)
        return std::unexpected(std::string("the user refused keyboard control"));
    if (!s.connect())
        return std::unexpected(s.bus_error);
    return {};
}

namespace {

// Evdev codes of a chord, modifiers first.
std::vector<int> chord_keys(PasteChord chord) {
    // CtrlV leaves the switch for the return below it, which also gives the function a result on
    // every path.
    switch (chord) {
    case PasteChord::CtrlShiftV: return {evdev_left_ctrl, evdev_left_shift, evdev_v};
    case PasteChord::ShiftInsert: return {evdev_left_shift, evdev_insert};
    case PasteChord::CtrlV: break;
    }
    return {evdev_left_ctrl, evdev_v};
}

} // namespace

// On true the whole chord is held down and paste_up must follow. It may block while a session is
// reopened.
bool PortalKeys::paste_down(PasteChord chord) {
    auto& s = *state_;
    if (!s.ready_for_keys())
        return false;
    const std::vector<int> keys = chord_keys(chord);
    auto first = s.key(keys[0], true);
    // The portal forgets a session the desktop closed before its signal reaches us: open it again
    // once.
    if (!first && !s.token.empty()) {
        // Only the first key is retried this way. Nothing is held down yet at that point, so
        // starting over cannot leave a key pressed in between.
        std::cerr << "[paste] portal key refused (" << first.error()
                  << "); opening the session again\n";
        s.phase = State::Phase::Closed;
        // The Closed callback checks the phase but not which session it belongs to, so the old
        // subscription must go before a new session starts.
        s.unwatch();
        if (!s.reopen())
            return false;
        first = s.key(keys[0], true);
    }
    if (!first) {
        std::cerr << "[paste] portal key failed: " << first.error() << "\n";
        return false;
    }
    for (std::size_t i = 1; i < keys.size(); ++i) {
        if (auto down = s.key(keys[i], true); !down) {
            std::cerr << "[paste] portal key failed: " << down.error() << "\n";
            // Releases what was already pressed, last key first. If V fails in Ctrl+Shift+V, i is
            // 2, so Shift (1) and then Ctrl (0) are released; the failed key itself is not.
            for (std::size_t j = i; j-- > 0;) (void)s.key(keys[j], false);
            return false;
        }
    }
    return true;
}

// Pass the same chord as to paste_down, since the keys to release are worked out from it again.
// Without a started session it returns false and does not reopen one.
bool PortalKeys::paste_up(PasteChord chord) {
    auto& s = *state_;
    if (s.phase != State::Phase::Started)
        return false;
    const std::vector<int> keys = chord_keys(chord);
    std::string failure;
    // Every key is released even when one fails, so no modifier sticks.
    for (std::size_t i = keys.size(); i-- > 0;)
        if (auto up = s.key(keys[i], false); !up && failure.empty()) failure = up.error();
    if (!failure.empty()) {
        std::cerr << "[paste] portal key failed: " << failure << "\n";
        return false;
    }
    return true;
}

std::shared_ptr<PortalKeys> make_portal_keys(std::filesystem::path token_file) {
    return std::make_shared<PortalKeys>(std::move(token_file));
}

} // namespace dorima
