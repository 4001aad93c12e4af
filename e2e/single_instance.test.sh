# A second launch hands its sign-in link to the running instance and ends; closing the main
# window (Ctrl+W) only hides it. Once with the session bus, once without any bus.
set -uo pipefail
source e2e/lib.sh
# On failure, show what the running instance said.
fail() { echo "  fail: $*"; tail -15 "$XDG_DATA_HOME/err.log" 2>/dev/null | sed 's/^/    | /'; exit 1; }

check() { # mode
  local mode=$1
  fresh_data
  local launchers_before; launchers_before=$(pgrep -x dbus-launch | sort | tr '\n' ' ')
  "$bin" >"$XDG_DATA_HOME/out.log" 2>"$XDG_DATA_HOME/err.log" &
  local first=$!
  trap 'kill $first 2>/dev/null; wait $first 2>/dev/null' RETURN
  wait_for 20 main_window || fail "$mode: no main window"
  local win; win=$(main_window)
  # The window exists before its page has loaded; it is shown once it has.
  wait_for 20 viewable "$win" || fail "$mode: the main window was never shown"

  timeout 15 "$bin" 'dorima://auth?token=tok%2B1&email=e2e%40dorima.app' >/dev/null 2>"$XDG_DATA_HOME/second.log"
  local status=$?
  [ "$status" -eq 0 ] || fail "$mode: the second launch ended with $status: $(tail -20 "$XDG_DATA_HOME/second.log")"
  kill -0 $first 2>/dev/null || fail "$mode: the first instance is gone"
  [ "$(pgrep -c -f "^$bin( |$)")" -eq 1 ] || fail "$mode: more than one instance runs"
  wait_for 10 grep -q '"auth_token": "tok+1"' "$XDG_DATA_HOME/app.dorima/settings.json" ||
    fail "$mode: the link's session was not stored: $(cat "$XDG_DATA_HOME/app.dorima/settings.json" 2>/dev/null)"
  grep -q '"auth_email": "e2e@dorima.app"' "$XDG_DATA_HOME/app.dorima/settings.json" || fail "$mode: e-mail"
  if [ "$mode" = bus ]; then
    [ "$(secret-tool lookup service app.dorima account auth_token)" = "tok+1" ] || fail "bus: not in the secret store"
  fi

  wait_for 5 viewable "$win" || fail "$mode: the link did not leave the main window shown"
  xdotool windowfocus --sync "$win" key --clearmodifiers ctrl+w
  wait_for 5 sh -c "! viewable $win" || fail "$mode: Ctrl+W did not hide"
  wait_for 5 grep -q '\[lifecycle\] main window hidden (still in tray)' "$XDG_DATA_HOME/err.log" || fail "$mode: no hide line"
  kill -0 $first 2>/dev/null || fail "$mode: closing ended the process"

  timeout 15 "$bin" >/dev/null 2>&1 || fail "$mode: plain second launch failed"
  wait_for 5 viewable "$win" || fail "$mode: second launch did not raise"
  if [ "$mode" = no-bus ]; then
    [ "$(pgrep -x dbus-launch | sort | tr '\n' ' ')" = "$launchers_before" ] || fail "no-bus: a session bus was launched"
  fi
  echo "  ok: $mode"
}

check bus
(
  unset DBUS_SESSION_BUS_ADDRESS
  check no-bus
) || exit 1
