#!/usr/bin/env bash
# The product in the session it is run in (scripts/test-env: X11; scripts/test-env-wayland:
# sway with XWayland), signed in against the stand-in, main window closed:
#   <session>_toggle_to_microphone: `dorima --toggle` exec'd → PulseAudio shows the product's
#     capture stream (median of 10);
#   <session>_release_to_microphone_stopped: hold to talk, the key let go after a second's take
#     → PulseAudio has removed the capture stream (median of 10);
#   <session>_rest_rss: resident memory of the core process; <session>_rest_wakeups: its
#     context switches (all threads) per second over 10 s at rest.
# Prints "name: value unit" lines; run on demand:
#   flock /tmp/dorima-desktop.lock scripts/test-env bench/session.sh
#   flock /tmp/dorima-desktop.lock scripts/test-env-wayland bench/session.sh
set -uo pipefail
cd "$(dirname "$0")/.."
source e2e/lib.sh
[ -n "${DORIMA_TEST_ENV:-}" ] || { echo "run me inside scripts/test-env or scripts/test-env-wayland" >&2; exit 2; }
session=x11
[ -n "${SWAYSOCK:-}" ] && session=wayland
fresh_data
start_stand_in
err=$XDG_DATA_HOME/err.log
token=$(stand_in_token bench@dorima.app) || fail "no session from the stand-in"
mkdir -p "$XDG_DATA_HOME/app.dorima"
printf '{"hotkey": "F5", "style": "clean", "auth_token": "%s", "auth_email": "bench@dorima.app", "hotkey_mode": "hold"}\n' "$token" \
  >"$XDG_DATA_HOME/app.dorima/settings.json"
"$bin" >/dev/null 2>"$err" &
product=$!
trap 'kill $product 2>/dev/null; wait $product 2>/dev/null; stop_stand_in' EXIT
wait_for 30 grep -q 'billing UI' "$err" || fail "the product did not come up signed in"
# Close the main window the way the user does, so what is measured is the product at rest.
if [ "$session" = wayland ]; then
  win=$(swaymsg -t get_tree | jq -r "first(.. | objects | select(.shell == \"xwayland\" and .pid == $product) | .window)")
  swaymsg -q "[id=$win] focus"
  xdotool key --clearmodifiers ctrl+w
else
  win=$(main_window) && xdotool windowfocus --sync "$win" key --clearmodifiers ctrl+w
fi
wait_for 10 grep -q 'main window hidden' "$err" || fail "the main window did not close"
sleep 10

switches() { # "thread count" for every thread of the process
  local t
  for t in /proc/"$1"/task/*; do
    awk -v t="${t##*/}" '/^(non)?voluntary_ctxt_switches:/ {n += $2} END {print t, n}' "$t/status" 2>/dev/null
  done
}
rss=$(awk '/^VmRSS:/ {print $2}' /proc/$product/status)
before=$(switches $product)
start=$(date +%s.%N)
sleep 10
after=$(switches $product)
end=$(date +%s.%N)
# Threads that ended meanwhile are not counted; those that began count from zero.
woke=$(awk 'NR == FNR {was[$1] = $2; next} {n += $2 - ($1 in was ? was[$1] : 0)} END {print n + 0}' \
  <(echo "$before") <(echo "$after"))
printf '%s_rest_rss: %.1f MB\n' "$session" "$(echo "$rss / 1024" | bc -l)"
printf '%s_rest_wakeups: %.1f /s\n' "$session" "$(echo "$woke / ($end - $start)" | bc -l)"

# Launch → the product's recording stream appears on the PulseAudio server.
stream_of_product() { pactl list short source-outputs | awk '{print $1}' | while read -r id; do
  pactl list source-outputs | awk -v id="#$id" '$0 ~ "^Source Output " id "$" {on=1} on && /application.process.id/ {print; exit}'
done | grep -q "\"$product\""; }
# Microseconds from running the command given to PulseAudio reporting `event` ("new", "remove")
# on a capture stream; empty when none came within four seconds.
micros_until() {
  local event=$1 events watcher t0 t1="" i
  shift
  events=$(mktemp)
  pactl subscribe >"$events" &
  watcher=$!
  sleep 0.3
  t0=$(date +%s%N)
  "$@" 2>>"$err"
  for ((i = 0; i < 2000; i++)); do
    if grep -q "'$event' on source-output" "$events"; then t1=$(date +%s%N); break; fi
    sleep 0.002
  done
  kill $watcher 2>/dev/null; wait $watcher 2>/dev/null
  rm -f "$events"
  [ -n "$t1" ] && echo $(((t1 - t0) / 1000))
}
median_ms() { printf '%s\n' "$@" | sort -n | sed -n 6p | awk '{printf "%.1f", $1 / 1000}'; }

times=()
for ((run = 0; run < 10; run++)); do
  took=$(micros_until new "$bin" --toggle)
  [ -n "$took" ] && stream_of_product || fail "run $run: no capture stream of the product"
  times+=("$took")
  sleep 1
  "$bin" --toggle 2>>"$err"
  wait_for 20 sh -c "! pactl list source-outputs | grep -q 'application.process.id = \"$product\"'" ||
    fail "run $run: the capture did not stop"
  sleep 1
done
printf '%s_toggle_to_microphone: %s ms\n' "$session" "$(median_ms "${times[@]}")"

# Hold to talk: the release → PulseAudio has removed the product's capture stream. On X11 the
# key itself (XTest through xdotool, whose start is counted); on Wayland `dorima --release` from a
# compositor binding (the launcher's start and handover are counted). Each take first goes to the
# stand-in; a press before the window is back at rest would be ignored.
times=()
for ((run = 0; run < 10; run++)); do
  sleep 4
  if [ "$session" = x11 ]; then xdotool keydown F5; else "$bin" --press 2>>"$err"; fi
  wait_for 10 stream_of_product || fail "release run $run: no capture stream of the product"
  sleep 1
  if [ "$session" = x11 ]; then took=$(micros_until remove xdotool keyup F5); else took=$(micros_until remove "$bin" --release); fi
  [ -n "$took" ] || { tail -30 "$err" >&2; fail "release run $run: the capture did not stop"; }
  times+=("$took")
done
printf '%s_release_to_microphone_stopped: %s ms\n' "$session" "$(median_ms "${times[@]}")"
