# Helpers for the whole-system tests in the Wayland session of scripts/test-env-wayland.
# Source after e2e/lib.sh (fail, wait_for, start_stand_in, fresh_data).
wayland_target_py=${DORIMA_WAYLAND_TARGET:-$PWD/native/tests/wayland_target.py}
# Everything a test starts here is stopped when its shell ends, the stand-in too.
wayland_pids=()
wayland_cleanup() {
  local p
  for p in "${wayland_pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  [ -n "${stand_in:-}" ] && stop_stand_in
  return 0
}
trap wayland_cleanup EXIT
start_stand_in_wayland() { # the stand-in service, stopped with the test
  start_stand_in
  trap wayland_cleanup EXIT
}
# The app_id (native) or X11 class (XWayland) of the focused window; empty when none.
focused_app() {
  swaymsg -t get_tree | jq -r 'first(.. | objects | select(.focused == true and (.type == "con" or .type == "floating_con")) | (.app_id // .window_properties.class // ""))'
}
# A native Wayland window with a text view: writes its text to FILE after every change.
# Returns once it is mapped and has the focus; its pid is in $target_pid.
start_wayland_target() { # file
  local file=$1
  rm -f "$file" "$file.ready"
  "$wayland_target_py" "$file" "$file.ready" 2>>"${TMPDIR:-/tmp}/wayland-target.log" &
  target_pid=$!
  wayland_pids+=("$target_pid")
  wait_for 10 test -e "$file.ready" || fail "the Wayland target did not get the focus"
  # The window may learn of its focus before sway's tree shows it.
  wait_for 5 sh -c "[ \"\$(swaymsg -t get_tree | jq -r 'first(.. | objects | select(.focused == true) | .app_id // empty)')\" = wayland_target.py ]" ||
    fail "sway does not show the target focused: $(focused_app)"
}
# Give a native window the focus back (a window that opens, like the product's main window, takes it).
focus_app() { # app_id
  swaymsg -q "[app_id=\"$1\"] focus" || fail "sway cannot focus $1"
  wait_for 5 sh -c "[ \"\$(swaymsg -t get_tree | jq -r 'first(.. | objects | select(.focused == true) | .app_id // empty)')\" = '$1' ]" ||
    fail "$1 did not get the focus: $(focused_app)"
}
# Bind a key in sway to a command (runs with the session's environment).
bind_key() { # key command
  swaymsg "bindsym $1 exec $2" >/dev/null || fail "sway refused the binding $1"
}
# A key press and release through a virtual keyboard: sway's bindings, or the focused window.
press_key() { # keysym, e.g. F5
  wtype -k "$1" || fail "wtype could not press $1"
}
type_text() { # text into the focused native window
  # A fresh virtual keyboard's first key is lost while its keymap reaches the client.
  wtype -s 100 "$1" || fail "wtype could not type"
}
# The whole output as binary PPM (easy to read without an image library).
screenshot() { # file
  grim -t ppm "$1" || fail "grim could not take a screenshot"
}
