# A second launch hands its sign-in link to the running instance and ends; the window signs in
# as the account the service names for the link's token; no launch shows the token in its
# arguments. Closing the main window (Ctrl+W) only hides it. A key binding's `dorima --toggle` is
# the hotkey for the running instance. Once with the session bus, once
# without any bus.
set -uo pipefail
source e2e/lib.sh
# On failure, show what the running instance said.
fail() {
  echo "  fail: $*"
  tail -15 "$XDG_DATA_HOME/err.log" 2>/dev/null | sed 's/^/    | /'
  report_display_if_lost "$XDG_DATA_HOME/err.log"
  exit 1
}
settings() { cat "$XDG_DATA_HOME/app.dorima/settings.json" 2>/dev/null; }
signed_in_as() { # token email
  grep -q "\"auth_token\": \"$1\"" "$XDG_DATA_HOME/app.dorima/settings.json" &&
    grep -q "\"auth_email\": \"$2\"" "$XDG_DATA_HOME/app.dorima/settings.json"
}

check() { # mode
  local mode=$1
  fresh_data
  local launchers_before; launchers_before=$(pgrep -x dbus-launch | sort | tr '\n' ' ')
  "$bin" >"$XDG_DATA_HOME/out.log" 2>"$XDG_DATA_HOME/err.log" &
  local first=$!
  trap 'kill -CONT $first 2>/dev/null; kill $first 2>/dev/null; wait $first 2>/dev/null' RETURN
  wait_for 20 main_window || fail "$mode: no main window"
  local win; win=$(main_window)
  # The window exists before its page has loaded; it is shown once it has.
  wait_for 20 viewable "$win" || fail "$mode: the main window was never shown"

  # The link names another address than the token's account: the window must go by the service.
  local token; token=$(stand_in_token e2e@dorima.app) || fail "no session from the stand-in"
  local link="dorima://auth?token=$token&email=not.me%40dorima.app"
  if [ "$mode" = bus ]; then
    # Over the bus the second launch waits for the instance's answer: with the instance stopped
    # it is still there to be looked at.
    kill -STOP $first
    "$bin" "$link" >/dev/null 2>"$XDG_DATA_HOME/second.log" &
    local second=$!
    wait_for 10 hides $second "$token" ||
      { kill -CONT $first; fail "bus: the waiting second launch shows the token: $(shown_args $second)"; }
    kill -CONT $first
    wait $second
  else
    timeout 15 "$bin" "$link" >/dev/null 2>"$XDG_DATA_HOME/second.log"
  fi
  local status=$?
  [ "$status" -eq 0 ] || fail "$mode: the second launch ended with $status: $(tail -20 "$XDG_DATA_HOME/second.log")"
  kill -0 $first 2>/dev/null || fail "$mode: the first instance is gone"
  [ "$(pgrep -c -f "^$bin( |$)")" -eq 1 ] || fail "$mode: more than one instance runs"
  wait_for 15 signed_in_as "$token" e2e@dorima.app || fail "$mode: the link's session was not stored as the service's account: $(settings)"
  if [ "$mode" = bus ]; then
    [ "$(secret-tool lookup service app.dorima account auth_token)" = "$token" ] || fail "bus: not in the secret store"
  fi
  ! grep -qF "$token" "$XDG_DATA_HOME/err.log" "$XDG_DATA_HOME/second.log" || fail "$mode: the token was logged"

  wait_for 5 viewable "$win" || fail "$mode: the link did not leave the main window shown"
  xdotool windowfocus --sync "$win" key --clearmodifiers ctrl+w
  wait_for 5 sh -c "! viewable $win" || fail "$mode: Ctrl+W did not hide"
  wait_for 5 grep -q '\[lifecycle\] main window hidden (still in tray)' "$XDG_DATA_HOME/err.log" || fail "$mode: no hide line"
  kill -0 $first 2>/dev/null || fail "$mode: closing ended the process"

  # A compositor's key binding: the press reaches the signed-in instance as the hotkey (the
  # overlay comes up for the dictation), and the hidden main window stays hidden.
  timeout 5 "$bin" --toggle 2>>"$XDG_DATA_HOME/second.log" || fail "$mode: --toggle ended with $?"
  wait_for 10 overlay_shown || fail "$mode: --toggle started no dictation"
  viewable "$win" && fail "$mode: --toggle raised the main window"
  timeout 5 "$bin" --toggle 2>>"$XDG_DATA_HOME/second.log" || fail "$mode: the second --toggle ended with $?"
  [ "$(pgrep -c -f "^$bin( |$)")" -eq 1 ] || fail "$mode: a key flag left a second process"

  timeout 15 "$bin" >/dev/null 2>&1 || fail "$mode: plain second launch failed"
  wait_for 5 viewable "$win" || fail "$mode: second launch did not raise"
  if [ "$mode" = no-bus ]; then
    [ "$(pgrep -x dbus-launch | sort | tr '\n' ' ')" = "$launchers_before" ] || fail "no-bus: a session bus was launched"
  fi
  echo "  ok: $mode"
}

# Launched by a link itself: signed in by it, and the link gone from the arguments for good.
first_launch_by_link() {
  fresh_data
  # Signed out: the session of the check before lives on in the secret store.
  secret-tool clear service app.dorima
  local token; token=$(stand_in_token first@dorima.app) || fail "no session from the stand-in"
  "$bin" "dorima://auth?token=$token" >"$XDG_DATA_HOME/out.log" 2>"$XDG_DATA_HOME/err.log" &
  local first=$!
  trap 'kill $first 2>/dev/null; wait $first 2>/dev/null' RETURN
  wait_for 20 main_window || fail "by link: no main window"
  wait_for 15 signed_in_as "$token" first@dorima.app || fail "by link: not signed in: $(settings)"
  hides $first "$token" || fail "by link: the arguments show the token: $(shown_args $first)"
  [[ "$(shown_args $first)" == "$bin "* ]] || fail "by link: the program's own name went too"
  echo "  ok: launched by a link"
}

# A key binding pressed while nothing runs brings the application up.
key_flag_without_instance() {
  fresh_data
  "$bin" --toggle >"$XDG_DATA_HOME/out.log" 2>"$XDG_DATA_HOME/err.log" &
  local first=$!
  trap 'kill $first 2>/dev/null; wait $first 2>/dev/null' RETURN
  wait_for 20 main_window || fail "--toggle without an instance: no main window"
  grep -q 'no running instance for --toggle' "$XDG_DATA_HOME/err.log" || fail "--toggle without an instance: no line saying so"
  echo "  ok: a key flag with no instance starts the application"
}

start_stand_in
key_flag_without_instance
check bus
first_launch_by_link
(
  unset DBUS_SESSION_BUS_ADDRESS
  check no-bus
) || exit 1
