#pragma once
// The character before the caret of the focused text field, read over the accessibility bus
// (AT-SPI), where GTK, Qt, Chromium and Firefox describe their widgets when accessibility is on.
// It tells whether a dictation follows on from text (paste_join.h) in any window, X11 or Wayland.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace dorima {

// Connects to the accessibility bus and follows the focus from then on (the focus events come
// on the GLib main loop). Main thread; called once, at start-up; waits at most about half a
// second for the bus. Empty where there is no accessibility bus.
// The reader answers the character before the caret (empty at the start of the field), or
// nothing when the focused object is not an editable text, is one of our own windows, or its
// application does not answer within `budget` in all: a hung application never holds the paste
// longer. It blocks the main thread for that time at most and never runs the main loop.
std::function<std::optional<std::string>()> make_caret_reader(std::chrono::milliseconds budget);

} // namespace dorima
