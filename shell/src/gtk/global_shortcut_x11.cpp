// Global shortcuts on X11: a passive grab of the key on the root window for the combination
// and each Caps Lock / Num Lock variant, so it fires whatever lock keys are on.
#include "desktop_x11.h"

#include <gdk/gdkx.h>

#include <X11/XKBlib.h>
#include <shell/x11_keys.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <array>
#include <cstring>
#include <vector>

namespace shell::x11 {
namespace {

// Character keys are found by their position on the keyboard (the XKB key name), like the
// picker's physical key codes, so they are the same keys whatever the layout.
const char* xkb_key_name(const std::string& key) {
    // Names such as "Space" or "F5" are not in the table and give null, which sends keycode_of on
    // to the keysym lookup.
    static const std::array<std::pair<const char*, const char*>, 47> table{{
        {"Q", "AD01"}, {"W", "AD02"}, {"E", "AD03"}, {"R", "AD04"}, {"T", "AD05"}, {"Y", "AD06"},
        {"U", "AD07"}, {"I", "AD08"}, {"O", "AD09"}, {"P", "AD10"}, {"[", "AD11"}, {"]", "AD12"},
        {"A", "AC01"}, {"S", "AC02"}, {"D", "AC03"}, {"F", "AC04"}, {"G", "AC05"}, {"H", "AC06"},
        {"J", "AC07"}, {"K", "AC08"}, {"L", "AC09"}, {";", "AC10"}, {"'", "AC11"}, {"\\", "BKSL"},
        {"Z", "AB01"}, {"X", "AB02"}, {"C", "AB03"}, {"V", "AB04"}, {"B", "AB05"}, {"N", "AB06"},
        {"M", "AB07"}, {",", "AB08"}, {".", "AB09"}, {"/", "AB10"}, {"`", "TLDE"}, {"1", "AE01"},
        {"2", "AE02"}, {"3", "AE03"}, {"4", "AE04"}, {"5", "AE05"}, {"6", "AE06"}, {"7", "AE07"},
        {"8", "AE08"}, {"9", "AE09"}, {"0", "AE10"}, {"-", "AE11"}, {"=", "AE12"},
    }};
    for (const auto& [name, xkb] : table)
        if (key == name) return xkb;
    return nullptr;
}

KeySym keysym_of(const std::string& key) {
    // Letters, digits, function keys and keypad digits are computed from consecutive keysyms: "C"
    // is XK_a + 2, "F12" is XK_F1 + 12 - 1, "Numpad7" is XK_KP_0 + 7. Letters use the lower-case
    // symbol, the one a key gives without Shift.
    if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return XK_a + (key[0] - 'A');
    if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return XK_0 + (key[0] - '0');
    if (key.size() >= 2 && key[0] == 'F' && key[1] >= '1' && key[1] <= '9') return XK_F1 + std::stoi(key.substr(1)) - 1;
    if (key.starts_with("Numpad") && key.size() == 7 && key[6] >= '0' && key[6] <= '9') return XK_KP_0 + (key[6] - '0');
    static const std::array<std::pair<const char*, KeySym>, 35> table{{
        {"Space", XK_space}, {"Enter", XK_Return}, {"Tab", XK_Tab}, {"Escape", XK_Escape},
        {"Backspace", XK_BackSpace}, {"Delete", XK_Delete}, {"Insert", XK_Insert}, {"Up", XK_Up},
        {"Down", XK_Down}, {"Left", XK_Left}, {"Right", XK_Right}, {"Home", XK_Home}, {"End", XK_End},
        {"PageUp", XK_Prior}, {"PageDown", XK_Next}, {"PrintScreen", XK_Print},
        {"ScrollLock", XK_Scroll_Lock}, {"Pause", XK_Pause}, {"NumpadAdd", XK_KP_Add},
        {"NumpadSubtract", XK_KP_Subtract}, {"NumpadMultiply", XK_KP_Multiply},
        {"NumpadDivide", XK_KP_Divide}, {"NumpadDecimal", XK_KP_Decimal}, {"NumpadEnter", XK_KP_Enter},
        {"-", XK_minus}, {"=", XK_equal}, {"[", XK_bracketleft}, {"]", XK_bracketright},
        {";", XK_semicolon}, {"'", XK_apostrophe}, {"`", XK_grave}, {",", XK_comma},
        {".", XK_period}, {"/", XK_slash}, {"\\", XK_backslash},
    }};
    for (const auto& [name, sym] : table)
        if (key == name) return sym;
    return NoSymbol;
}

// Position comes first, symbol second. On a French AZERTY keyboard "Q" is AD01, the key that types
// A; only if the keymap has no key of that name is the key typing q looked up instead. Returns 0
// when neither finds a key.
KeyCode keycode_of(Display* display, const std::string& key) {
    if (const char* name = xkb_key_name(key))
        if (KeyCode code = keycode_by_xkb_name(display, name)) return code;
    KeySym sym = keysym_of(key);
    return sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
}

// The modifier bits that keys with these symbols set (Alt, Super and Num Lock move between
// Mod1..Mod5 with the keymap).
unsigned mask_of(Display* display, std::initializer_list<KeySym> symbols) {
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return 0;
    unsigned mask = 0;
    for (int mod = 0; mod < 8; ++mod)
        for (int i = 0; i < map->max_keypermod; ++i) {
            // The map is eight rows of max_keypermod keycodes, with 0 for an unused slot. Row 3 is
            // Mod1, so a match there sets 1 << 3, which is Mod1Mask. Both the plain and the
            // shifted symbol of a key are compared.
            KeyCode code = map->modifiermap[mod * map->max_keypermod + i];
            if (!code) continue;
            for (KeySym sym : symbols)
                if (XkbKeycodeToKeysym(display, code, 0, 0) == sym || XkbKeycodeToKeysym(display, code, 0, 1) == sym)
                    mask |= 1u << mod;
        }
    XFreeModifiermap(map);
    return mask;
}

// One registered shortcut with exactly what was grabbed for it, so that ungrab can release the
// same combinations later.
struct Grab {
    Shortcut shortcut;
    KeyCode keycode;
    unsigned modifiers; // X modifier bits, locks excluded
    std::vector<unsigned> variants;
    // True between the reported press and its release; it keeps repeats from being reported and
    // ignores releases whose press was not ours.
    bool down = false;
};

} // namespace

// Its address is given to GDK as the filter's data, so it must not move while the filter is
// installed; GlobalShortcuts holds it through a pointer for that.
struct GlobalShortcuts::State {
    Callback callback;
    GdkDisplay* gdk_display = nullptr;
    Display* display = nullptr;
    Window root = 0;
    bool detectable_repeat = false;
    // Starting values only: add replaces them with the bits the current keymap really uses.
    unsigned alt = Mod1Mask, super = Mod4Mask, num_lock = Mod2Mask;
    std::vector<Grab> grabs;

    static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
        return static_cast<State*>(data)->on_event(*static_cast<XEvent*>(xevent));
    }

    GdkFilterReturn on_event(XEvent& event) {
        // The filter is installed for all windows and so sees every X event of the program. Only
        // key events reported on the root window can come from these grabs; the rest must pass on
        // to GTK.
        if ((event.type != KeyPress && event.type != KeyRelease) || event.xkey.window != root)
            return GDK_FILTER_CONTINUE;
        const unsigned relevant = ShiftMask | ControlMask | alt | super;
        for (Grab& grab : grabs) {
            if (grab.keycode != event.xkey.keycode) continue;
            if (event.type == KeyPress) {
                // Lock bits are masked out of the state, so Ctrl+K matches with Caps Lock on. A
                // mismatch moves on to the next grab, since Ctrl+K and Ctrl+Shift+K share a
                // keycode.
                if ((event.xkey.state & relevant) != grab.modifiers) continue;
                // Held down: the server repeats the press; only the first one counts.
                if (grab.down) return GDK_FILTER_REMOVE;
                // Set before the callback runs, and the function returns right after it without
                // touching the grab again, so a callback that adds or removes shortcuts does not
                // disturb this loop.
                grab.down = true;
                report(grab.shortcut, ShortcutState::Pressed);
                return GDK_FILTER_REMOVE;
            }
            // Modifiers are not compared on release: the user may let go of Ctrl before K, and the
            // release must still be reported.
            if (!grab.down) continue;
            // The release half of a repeat is swallowed and down stays true, so the press that
            // follows is swallowed as well.
            if (!detectable_repeat && is_repeat(event)) return GDK_FILTER_REMOVE;
            grab.down = false;
            report(grab.shortcut, ShortcutState::Released);
            return GDK_FILTER_REMOVE;
        }
        return GDK_FILTER_CONTINUE;
    }

    // Without detectable auto-repeat a held key sends release+press pairs with one timestamp.
    bool is_repeat(const XEvent& release) {
        // XPeekEvent blocks on an empty queue, so the queue is checked first; QueuedAfterReading
        // also takes in what has already arrived on the connection.
        if (XEventsQueued(display, QueuedAfterReading) == 0) return false;
        XEvent next;
        XPeekEvent(display, &next);
        return next.type == KeyPress && next.xkey.keycode == release.xkey.keycode &&
               next.xkey.time == release.xkey.time;
    }

    // Takes the shortcut by value: a callback that removes this very shortcut would otherwise
    // destroy what it was passed.
    void report(Shortcut shortcut, ShortcutState state) {
        if (callback) callback(shortcut, state);
    }

    // Runs on each add but does its work once. The display is stored only after the X11 check, so
    // a failed attempt leaves the state unopened and the next add tries again.
    std::expected<void, std::string> open() {
        if (display) return {};
        GdkDisplay* gdisplay = gdk_display_get_default();
        if (!gdisplay || !GDK_IS_X11_DISPLAY(gdisplay))
            return std::unexpected(std::string("global shortcuts need an X11 display"));
        gdk_display = gdisplay;
        display = GDK_DISPLAY_XDISPLAY(gdisplay);
        root = DefaultRootWindow(display);
        Bool supported = False;
        XkbSetDetectableAutoRepeat(display, True, &supported);
        detectable_repeat = supported;
        gdk_window_add_filter(nullptr, filter, this);
        return {};
    }

    // The trap keeps an X error, such as one for a combination that was never granted, from
    // reaching GDK's handler, which would end the program.
    void ungrab(const Grab& grab) {
        gdk_x11_display_error_trap_push(gdk_display);
        for (unsigned variant : grab.variants)
            XUngrabKey(display, grab.keycode, grab.modifiers | variant, root);
        // Let go now, not whenever GDK next flushes: another client may grab it at once.
        XSync(display, False);
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
    }
};

// Makes no X call, so an object can be created without an X11 display; only add then fails.
GlobalShortcuts::GlobalShortcuts(Callback callback) : state_(std::make_unique<State>()) {
    state_->callback = std::move(callback);
}

GlobalShortcuts::~GlobalShortcuts() {
    // A display that was never opened means no filter and no grabs. Otherwise the filter goes
    // first, with the same function and data it was added with, as it points into the state about
    // to be freed.
    if (!state_->display) return;
    gdk_window_remove_filter(nullptr, State::filter, state_.get());
    for (const Grab& grab : state_->grabs) state_->ungrab(grab);
}

std::expected<void, std::string> GlobalShortcuts::add(const Shortcut& shortcut) {
    State& s = *state_;
    if (auto opened = s.open(); !opened) return opened;
    // Checked here because X lets the same client grab a combination again without an error.
    for (const Grab& grab : s.grabs)
        if (grab.shortcut == shortcut) return std::unexpected(to_string(shortcut) + " is already registered");
    Grab grab{shortcut, keycode_of(s.display, shortcut.key), 0, {}};
    if (!grab.keycode) return std::unexpected("no key '" + shortcut.key + "' on this keyboard");
    // Read afresh for each shortcut, before the modifiers are translated; an empty result falls
    // back to the customary Mod1 and Mod4.
    s.alt = mask_of(s.display, {XK_Alt_L, XK_Alt_R, XK_Meta_L});
    s.super = mask_of(s.display, {XK_Super_L, XK_Super_R});
    s.num_lock = mask_of(s.display, {XK_Num_Lock});
    if (!s.alt) s.alt = Mod1Mask;
    if (!s.super) s.super = Mod4Mask;
    if (shortcut.modifiers & ModShift) grab.modifiers |= ShiftMask;
    if (shortcut.modifiers & ModControl) grab.modifiers |= ControlMask;
    if (shortcut.modifiers & ModAlt) grab.modifiers |= s.alt;
    if (shortcut.modifiers & ModSuper) grab.modifiers |= s.super;
    grab.variants = {0, LockMask};
    // With Num Lock on Mod2 (16) and Caps Lock at 2, the variants are 0, 2, 16 and 18, so Ctrl (4)
    // is grabbed as 4, 6, 20 and 22. If Num Lock shares a bit with a wanted modifier, the extra
    // variants would only repeat the first two.
    if (s.num_lock && !(s.num_lock & grab.modifiers)) grab.variants.insert(grab.variants.end(), {s.num_lock, s.num_lock | LockMask});

    // The trap syncs with the server, so a grab that another client holds is known here.
    gdk_x11_display_error_trap_push(s.gdk_display);
    for (unsigned variant : grab.variants)
        XGrabKey(s.display, grab.keycode, grab.modifiers | variant, s.root, False, GrabModeAsync, GrabModeAsync);
    int error = gdk_x11_display_error_trap_pop(s.gdk_display);
    if (error) {
        s.ungrab(grab); // the variants that did succeed
        if (error == BadAccess) return std::unexpected(to_string(shortcut) + " is already taken by another application");
        return std::unexpected("XGrabKey " + to_string(shortcut) + ": X error " + std::to_string(error));
    }
    // Stored only once every variant is granted, so a failed add leaves nothing for on_event to
    // match.
    s.grabs.push_back(std::move(grab));
    return {};
}

std::expected<void, std::string> GlobalShortcuts::remove(const Shortcut& shortcut) {
    State& s = *state_;
    for (auto it = s.grabs.begin(); it != s.grabs.end(); ++it) {
        if (it->shortcut != shortcut) continue;
        // Ungrab reads the keycode and variants from the entry, so it has to come before the
        // erase.
        s.ungrab(*it);
        s.grabs.erase(it);
        return {};
    }
    return std::unexpected(to_string(shortcut) + " is not registered");
}

} // namespace shell::x11
