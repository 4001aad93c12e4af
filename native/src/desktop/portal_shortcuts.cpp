/*
 * Registers a dictation and a cancel shortcut with the desktop portal over D-Bus and turns the
 * portal's signals into callbacks. A bind is queued in State, which creates a session when there
 * is none and sends the queue once the portal has accepted that session. Presses and releases then
 * arrive as signals, filtered by session path and shortcut id before a handler runs. If the
 * desktop closes the session, State makes a new one and binds the last trigger again, reporting
 * the result through the trigger watcher. Answers to requests hold a weak pointer to State, so one
 * that arrives after its destruction does nothing.
 */
#include "desktop/portal_shortcuts.h"

#include "desktop/portal_dbus.h"

#include <chrono>
#include <iostream>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace dorima {
namespace {

constexpr const char* shortcuts_interface = "org.freedesktop.portal.GlobalShortcuts";
// The ids sent with BindShortcuts come back in the portal's signals, where on_state_signal and
// description_in compare against these same constants.
constexpr const char* shortcut_id = "dictation";
constexpr const char* shortcut_description = "Начать или закончить диктовку";
constexpr const char* cancel_id = "cancel";
constexpr const char* cancel_description = "Отменить запись";

// Turns the application's key names into XKB keysym names. Punctuation needs the table too,
// because a keysym is a word: "-" becomes "minus".
std::string keysym_name(const std::string& key) {
    static const std::map<std::string, std::string> names{
        {"Space", "space"},
        {"Enter", "Return"},
        {"Tab", "Tab"},
        {"Escape", "Escape"},
        {"Backspace", "BackSpace"},
        {"Delete", "Delete"},
        {"Insert", "Insert"},
        {"Up", "Up"},
        {"Down", "Down"},
        {"Left", "Left"},
        {"Right", "Right"},
        {"Home", "Home"},
        {"End", "End"},
        {"PageUp", "Page_Up"},
        {"PageDown", "Page_Down"},
        {"PrintScreen", "Print"},
        {"ScrollLock", "Scroll_Lock"},
        {"Pause", "Pause"},
        {"-", "minus"},
        {"=", "equal"},
        {"[", "bracketleft"},
        {"]", "bracketright"},
        {";", "semicolon"},
        {"'", "apostrophe"},
        {"`", "grave"},
        {",", "comma"},
        {".", "period"},
        {"/", "slash"},
        {"\\", "backslash"},
        {"NumpadAdd", "KP_Add"},
        {"NumpadSubtract", "KP_Subtract"},
        {"NumpadMultiply", "KP_Multiply"},
        {"NumpadDivide", "KP_Divide"},
        {"NumpadDecimal", "KP_Decimal"},
        {"NumpadEnter", "KP_Enter"},
    };
    if (auto found = names.find(key); found != names.end())
        return found->second;
    // Exactly seven characters means "Numpad" plus one more, so "Numpad7" gives "KP_7". Longer
    // names such as "NumpadAdd" were already found in the table.
    if (key.size() == 7 && key.starts_with("Numpad"))
        return "KP_" + key.substr(6);
    // Letters are lower-case keysyms; digits and function keys are named as they are.
    if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z')
        return std::string(1, char(key[0] - 'A' + 'a'));
    // "5" and "F5" pass through here unchanged, and so does a name this function does not know.
    return key;
}

} // namespace

// The order of the modifiers comes from the list below, not from the shortcut. ModSuper and ModAlt
// with "Enter" give "ALT+LOGO+Return"; without modifiers the key name stands alone.
std::string xdg_trigger(const shell::Shortcut& shortcut) {
    std::string text;
    for (auto [mod, name] :
         {std::pair{shell::ModControl, "CTRL"}, std::pair{shell::ModAlt, "ALT"},
          std::pair{shell::ModShift, "SHIFT"}, std::pair{shell::ModSuper, "LOGO"}})
        if (shortcut.modifiers & mod)
            text += std::string(name) + "+";
    return text + keysym_name(shortcut.key);
}

// Must be owned by a shared_ptr, since the request callbacks take weak pointers from
// shared_from_this. The signal subscriptions hold a plain `this` instead, so they have to be
// removed before the object goes away.
struct PortalShortcuts::State : std::enable_shared_from_this<State> {
    // None becomes Creating when CreateSession is sent and Ready when it is answered with code 0.
    // A failure or a closed session leads back to None, from which the next bind starts over.
    enum class Phase { None, Creating, Ready };

    std::chrono::milliseconds timeout;
    GDBusConnection* bus = nullptr;
    Phase phase = Phase::None;
    // Set before the portal has answered, because the signal handlers need it from the start. It
    // is empty while there is no session, so no signal's handle matches then.
    std::string session;
    std::vector<guint> subscriptions;
    // Kept apart from the list above because it comes from portal::on_session_closed; 0 means not
    // subscribed.
    guint closed_subscription = 0;
    struct Waiting {
        shell::Shortcut preferred;
        Bound done;
    };
    std::vector<Waiting> waiting; // binds asked for while the session is being made
    // Stored on each bind, whether or not it succeeds, as the trigger for bind_again.
    std::optional<shell::Shortcut> last_preferred;
    std::chrono::steady_clock::time_point session_made;
    Event on_event;
    Cancel on_cancel;
    // Points at the owner's std::function and is null once the owner is gone. Callers therefore
    // test both the pointer and the function behind it.
    std::function<void(const std::string&)>* on_changed = nullptr;

    // The session has to be dropped while the bus reference is still held, since both
    // unsubscribing and closing use it.
    ~State() {
        drop_session();
        if (bus)
            g_object_unref(bus);
    }

    // Can be called repeatedly: each id is cleared after use, and without a bus there is nothing
    // to undo.
    void drop_session() {
        if (!bus)
            return;
        for (guint id : subscriptions)
            g_dbus_connection_signal_unsubscribe(bus, id);
        subscriptions.clear();
        if (closed_subscription)
            g_dbus_connection_signal_unsubscribe(bus, closed_subscription);
        closed_subscription = 0;
        // A session still in Creating has not been confirmed by the portal, so only a Ready one is
        // closed there.
        if (phase == Phase::Ready)
            portal::close_session(bus, session);
        phase = Phase::None;
        session.clear();
    }

    // Takes the queue out before calling anyone, because a `done` handler may bind again and push
    // into `waiting` while this loop runs.
    void fail_waiting(const std::string& cause) {
        std::cerr << "[hotkey] portal shortcut not bound: " << cause << "\n";
        auto failed = std::move(waiting);
        waiting.clear();
        for (auto& w : failed)
            if (w.done)
                w.done(std::unexpected("global shortcuts: " + cause));
    }

    // The request is queued before the phase is looked at, so a failure inside create() reaches
    // this `done` through fail_waiting as well.
    void bind(const shell::Shortcut& preferred, Bound done) {
        last_preferred = preferred;
        waiting.push_back({preferred, std::move(done)});
        if (phase == Phase::Ready)
            return flush();
        // The answer to CreateSession will flush the queue. Two binds made in this phase thus
        // share one session.
        if (phase == Phase::Creating)
            return;
        create();
    }

    void create() {
        if (!bus) {
            auto connected = portal::session_bus();
            // The phase is still None here, so a later bind tries the bus again.
            if (!connected)
                return fail_waiting(connected.error());
            bus = *connected;
        }
        phase = Phase::Creating;
        // Two separate names: the first identifies this request and its answer, the second the
        // session, whose object path is derived from it.
        const std::string token = portal::new_token();
        const std::string session_token = portal::new_token();
        session = portal::session_path(bus, session_token);
        // Needs `session` to be set, and comes before the request so that the subscriptions exist
        // by the time the portal acts on it.
        listen();
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token",
                              g_variant_new_string(token.c_str()));
        g_variant_builder_add(&options, "{sv}", "session_handle_token",
                              g_variant_new_string(session_token.c_str()));
        std::weak_ptr<State> weak = shared_from_this();
        // Passing the builder to g_variant_new ends it and takes its contents, so `options` needs
        // no clearing.
        portal::request(bus, shortcuts_interface, "CreateSession",
                        g_variant_new("(a{sv})", &options), token, timeout,
                        [weak](std::expected<portal::Response, std::string> answer) {
                            auto self = weak.lock();
                            if (!self)
                                return;
                            // Two kinds of failure are told apart below: no answer at all, which
                            // carries an error text, and an answer with a non-zero code.
                            if (answer && answer->code == 0) {
                                self->phase = Phase::Ready;
                                std::cerr << "[hotkey] portal shortcut session opened\n";
                                return self->flush();
                            }
                            // The session goes first: a `done` handler may bind again, and with
                            // the phase still Creating that bind would wait for an answer that has
                            // already come.
                            self->drop_session();
                            self->fail_waiting(answer ? refusal(answer->code) : answer.error());
                        });
    }

    static std::string refusal(guint32 code) {
        return code == 1 ? "the desktop refused" : "the desktop ended the request";
    }

    // Events come from the portal object for every session; only ours, for our shortcut, count.
    // GLib 2.74 matches arg0 only as a string, never the object path these signals carry.
    void listen() {
        // The handlers get `this` as plain data with no destroy notifier, so the ids must be kept
        // for unsubscribing. The null arg0 means no filtering by session; the handlers do that.
        auto subscribe = [&](const char* member, GDBusSignalCallback callback) {
            subscriptions.push_back(g_dbus_connection_signal_subscribe(
                bus, portal::bus_name, shortcuts_interface, member, portal::object_path, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, callback, this, nullptr));
        };
        subscribe("Activated", on_state_signal);
        subscribe("Deactivated", on_state_signal);
        subscribe("ShortcutsChanged", on_changed_signal);
        // The same reset as drop_session, but without close_session, as the desktop has already
        // ended the session. bind_again comes last because it needs the phase None; in Ready, bind
        // would send to the dead session.
        closed_subscription = portal::on_session_closed(bus, session, [this] {
            std::cerr << "[hotkey] the desktop closed the portal shortcut session\n";
            for (guint id : subscriptions)
                g_dbus_connection_signal_unsubscribe(bus, id);
            subscriptions.clear();
            g_dbus_connection_signal_unsubscribe(bus, closed_subscription);
            closed_subscription = 0;
            phase = Phase::None;
            session.clear();
            bind_again();
        });
        // Taken before CreateSession is sent, so the time spent waiting for its answer counts
        // towards the one second in bind_again.
        session_made = std::chrono::steady_clock::now();
    }

    // A desktop that closes the session (its portal restarted, the user revoked it) would
    // silence the hotkey until the next start: a new session takes the trigger last asked
    // for. Not for a session closed at once, which a desktop refusing us would repeat forever.
    void bind_again() {
        // A session closed after 0.4 seconds is given up; one closed after ten minutes is
        // replaced. The replacement gets its own start time, so if it too is closed at once the
        // retries stop.
        if (!last_preferred || std::chrono::steady_clock::now() - session_made < std::chrono::seconds(1)) return;
        std::cerr << "[hotkey] binding the portal shortcut again\n";
        std::weak_ptr<State> weak = shared_from_this();
        // No caller waits for this bind, so success goes to the trigger watcher and a failure is
        // only logged. The event and cancel handlers stay as they were.
        bind(*last_preferred, [weak](std::expected<std::string, std::string> bound) {
            auto self = weak.lock();
            if (self && bound && self->on_changed && *self->on_changed) (*self->on_changed)(*bound);
        });
    }

    static void on_state_signal(GDBusConnection*, const char*, const char*, const char*,
                                const char* member, GVariant* parameters, gpointer data) {
        auto* self = static_cast<State*>(data);
        const char* handle = nullptr;
        const char* id = nullptr;
        // g_variant_get requires a matching type, so a signal of another shape is dropped before
        // it is unpacked.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})")))
            return;
        // The "&" formats lend strings owned by `parameters`: they are not freed here and must not
        // be kept after the handler returns.
        g_variant_get(parameters, "(&o&sta{sv})", &handle, &id, nullptr, nullptr);
        if (self->session != handle)
            return;
        // This handler is subscribed to two members only, so anything else is "Deactivated".
        const bool activated = std::string_view(member) == "Activated";
        // The handlers may bind again: each runs from a copy.
        if (std::string_view(id) == cancel_id) {
            // Cancelling happens on the press; the release is swallowed by the return below.
            if (Cancel cancel = self->on_cancel; activated && cancel)
                cancel();
            return;
        }
        if (std::string_view(id) != shortcut_id || !self->on_event)
            return;
        Event event = self->on_event;
        event(activated ? shell::ShortcutState::Pressed : shell::ShortcutState::Released);
    }

    // Gives the desktop's text for the dictation trigger, or an empty string if the list is null,
    // has another type or lacks that id. Callers treat empty as "not told".
    static std::string description_in(GVariant* shortcuts) {
        if (!shortcuts || !g_variant_is_of_type(shortcuts, G_VARIANT_TYPE("a(sa{sv})")))
            return {};
        GVariantIter iter;
        g_variant_iter_init(&iter, shortcuts);
        const char* id = nullptr;
        GVariant* properties = nullptr;
        std::string found;
        // "@a{sv}" hands over a new reference for each entry, released at the end of each round;
        // `id` is only borrowed.
        while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
            if (std::string_view(id) == shortcut_id)
                found = portal::lookup_string(properties, "trigger_description");
            g_variant_unref(properties);
        }
        return found;
    }

    static void on_changed_signal(GDBusConnection*, const char*, const char*, const char*,
                                  const char*, GVariant* parameters, gpointer data) {
        auto* self = static_cast<State*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))")))
            return;
        const char* handle = nullptr;
        GVariant* shortcuts = nullptr;
        g_variant_get(parameters, "(&o@a(sa{sv}))", &handle, &shortcuts);
        // A signal for another session yields an empty text too, so both cases leave by the same
        // test, after `shortcuts` has been released.
        std::string description = self->session == handle ? description_in(shortcuts) : "";
        g_variant_unref(shortcuts);
        if (description.empty())
            return;
        std::cerr << "[hotkey] the desktop changed the shortcut to " << description << "\n";
        if (self->on_changed && *self->on_changed)
            (*self->on_changed)(description);
    }

    void flush() {
        auto binds = std::move(waiting);
        waiting.clear();
        for (auto& w : binds)
            send_bind(w.preferred, std::move(w.done));
    }

    // Sends both shortcuts in one BindShortcuts request on the current session; `done` gets the
    // trigger's text or an error.
    void send_bind(const shell::Shortcut& preferred, Bound done) {
        const std::string token = portal::new_token();
        const std::string trigger = xdg_trigger(preferred);
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&properties, "{sv}", "description",
                              g_variant_new_string(shortcut_description));
        g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                              g_variant_new_string(trigger.c_str()));
        // No preferred trigger for the cancel shortcut: see DesktopShortcuts::bind.
        GVariantBuilder cancel_properties;
        g_variant_builder_init(&cancel_properties, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&cancel_properties, "{sv}", "description",
                              g_variant_new_string(cancel_description));
        GVariantBuilder shortcuts;
        g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
        g_variant_builder_add(&shortcuts, "(sa{sv})", shortcut_id, &properties);
        g_variant_builder_add(&shortcuts, "(sa{sv})", cancel_id, &cancel_properties);
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token",
                              g_variant_new_string(token.c_str()));
        GVariant* parameters =
            g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &shortcuts, "", &options);
        // Worked out now and captured by value, because `preferred` belongs to flush's local list,
        // which is gone when the answer arrives.
        const std::string fallback = shell::to_string(preferred);
        std::weak_ptr<State> weak = shared_from_this();
        portal::request(
            bus, shortcuts_interface, "BindShortcuts", parameters, token, timeout,
            [weak, fallback,
             done = std::move(done)](std::expected<portal::Response, std::string> answer) {
                // Only tests that State still exists; if not, `done` is dropped without being
                // called.
                if (!weak.lock())
                    return;
                std::expected<std::string, std::string> bound;
                if (!answer)
                    bound = std::unexpected("global shortcuts: " + answer.error());
                else if (answer->code != 0)
                    bound = std::unexpected("global shortcuts: " + refusal(answer->code));
                else {
                    // Null when the entry is missing or of another type, which description_in
                    // accepts; otherwise a new reference that must be released.
                    GVariant* shortcuts = g_variant_lookup_value(answer->results.get(), "shortcuts",
                                                                 G_VARIANT_TYPE("a(sa{sv})"));
                    std::string description = description_in(shortcuts);
                    if (shortcuts)
                        g_variant_unref(shortcuts);
                    // The desktop may grant another trigger than the preferred one, so its own
                    // text wins when it gives one.
                    bound = description.empty() ? fallback : description;
                }
                if (bound)
                    std::cerr << "[hotkey] portal shortcut bound: " << *bound << "\n";
                else
                    std::cerr << "[hotkey] portal shortcut not bound: " << bound.error() << "\n";
                if (done)
                    done(std::move(bound));
            });
    }
};

PortalShortcuts::PortalShortcuts(std::chrono::milliseconds answer_timeout)
    : state_(std::make_shared<State>()) {
    state_->timeout = answer_timeout;
    // The address of the member is stored, not its present empty value, so a function set later by
    // watch_trigger is seen without telling State.
    state_->on_changed = &on_trigger_changed;
}

PortalShortcuts::~PortalShortcuts() {
    // A running callback that has locked State can keep it alive past this object, for example
    // when a `done` handler destroys the owner. Clearing the pointer keeps State from calling a
    // dead member.
    state_->on_changed = nullptr;
}

void PortalShortcuts::watch_trigger(std::function<void(const std::string&)> changed) {
    on_trigger_changed = std::move(changed);
}

// The handlers replace the former ones at once, before the portal answers and even if this bind
// then fails.
void PortalShortcuts::bind(const shell::Shortcut& preferred, Bound done, Event on_event,
                           Cancel on_cancel) {
    state_->on_event = std::move(on_event);
    state_->on_cancel = std::move(on_cancel);
    state_->bind(preferred, std::move(done));
}

std::shared_ptr<DesktopShortcuts> make_portal_shortcuts() {
    return std::make_shared<PortalShortcuts>();
}

} // namespace dorima
