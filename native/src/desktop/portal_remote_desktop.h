#pragma once
// The paste keys through the desktop portal (org.freedesktop.portal.RemoteDesktop, keyboard
// only), which reach native Wayland applications where XTest cannot. The desktop asks the user
// once; its restore token, kept in a private file, lets later sessions start without asking
// (where the portal supports persistent sessions: RemoteDesktop version 2 and later).
// Main thread only.
#include "desktop/inject.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace dorima {

// What the session's portal offers, for diagnostics. `error` is the first failure's cause.
struct PortalOffer {
    bool bus = false;
    bool global_shortcuts = false;
    bool remote_desktop = false;
    std::string error;
};

// Reads the "version" of both interfaces on the portal object; blocks at most `timeout` per
// interface. Logs nothing.
PortalOffer probe_portal(std::chrono::milliseconds timeout);

// Evdev key codes (linux/input-event-codes.h): the chord is sent by key position, so it does not
// depend on the user's keyboard layout.
inline constexpr int evdev_left_ctrl = 29;
inline constexpr int evdev_left_shift = 42;
inline constexpr int evdev_v = 47;
inline constexpr int evdev_insert = 110;

class PortalKeys final : public SyntheticKeys {
  public:
    using Answer = std::function<void(std::expected<void, std::string>)>;

    // `token_file` keeps the desktop's restore token (0600, in a 0700 directory). `answer_timeout`
    // bounds the start-up request, a permission dialog included; `reopen_timeout` bounds the
    // synchronous reopen of a session the desktop closed, during which the main loop waits.
    explicit PortalKeys(std::filesystem::path token_file,
                        std::chrono::milliseconds answer_timeout = std::chrono::minutes(2),
                        std::chrono::milliseconds reopen_timeout = std::chrono::seconds(3));
    ~PortalKeys() override;

    // Opens the keyboard session without blocking (with the stored token, if any); `done` runs
    // once on the main loop. Errors: "remote desktop: " + the cause (no portal, refused by the
    // user, no keyboard granted, no answer in time).
    void ask_permission(Answer done);

    // A session is running, or a stored token can open one; never after the user refused.
    bool available() override;
    // The error text after a refusal or without a session bus.
    std::expected<void, std::string> open_event_source() override;
    // The chord's keys down in order (Ctrl, V) / up in reverse, each confirmed by the portal. A
    // session the desktop closed is opened again first (synchronously, `reopen_timeout` at most).
    bool paste_down(PasteChord chord = PasteChord::CtrlV) override;
    bool paste_up(PasteChord chord = PasteChord::CtrlV) override;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

std::shared_ptr<PortalKeys> make_portal_keys(std::filesystem::path token_file);

} // namespace dorima
