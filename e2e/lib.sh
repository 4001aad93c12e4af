# Helpers for the whole-system tests.
bin=${DORIMA_BIN:-$PWD/build/bin/dorima}
fail() { echo "  fail: $*"; report_display_if_lost "${XDG_DATA_HOME:-/nonexistent}/err.log"; exit 1; }
wait_for() { # seconds command…
  local limit=$1 i; shift
  for ((i = 0; i < limit * 10; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
# The test display's state, for a failure where a client could not connect: whether the X server
# lives, how many clients it holds (each connection is a socket beside its two listening ones)
# and the end of its log.
display_report() {
  local x=${DORIMA_TEST_XVFB_PID:-}
  echo "    display $DISPLAY:"
  if [ -z "$x" ] || ! kill -0 "$x" 2>/dev/null; then
    echo "    | the X server (pid ${x:-unknown}) is not running"
  else
    local sockets listening
    sockets=$(find "/proc/$x/fd" -lname 'socket:*' 2>/dev/null | wc -l)
    listening=$(ss -xlp 2>/dev/null | grep -c "pid=$x,")
    echo "    | X server pid $x, $((sockets - listening)) clients connected"
  fi
  if [ -s "${DORIMA_TEST_XVFB_LOG:-}" ]; then
    tail -10 "$DORIMA_TEST_XVFB_LOG" | sed 's/^/    | /'
  else
    echo "    | the X server's log is empty"
  fi
}
# A product's log that says it could not open the display gets the display's state beside it.
report_display_if_lost() { # log file
  grep -q 'cannot open the X11 display' "$1" 2>/dev/null && display_report
  return 0
}
# The main window: titled "ДОРИМА" and 640 wide (the overlay may share the title).
main_window() {
  local w
  for w in $(xdotool search --name '^ДОРИМА$' 2>/dev/null); do
    [ "$(xwininfo -id "$w" | awk '/Width:/ {print $2}')" = 640 ] && { echo "$w"; return 0; }
  done
  return 1
}
# The overlay: the other window titled "ДОРИМА", shown while a dictation runs.
overlay_shown() {
  local w
  for w in $(xdotool search --onlyvisible --name '^ДОРИМА$' 2>/dev/null); do
    [ "$(xwininfo -id "$w" | awk '/Width:/ {print $2}')" != 640 ] && return 0
  done
  return 1
}
viewable() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
export -f viewable
# A fresh data directory per test, so runs never see each other's settings.
fresh_data() { export XDG_DATA_HOME=$(mktemp -d "${TMPDIR:-/tmp}/dorima-e2e.XXXXXX"); }
# The stand-in service on the product's built-in address (the desktop-test lock keeps the port
# ours), stopped when the test's shell ends. Arguments: more options of the stand-in.
start_stand_in() {
  "${DORIMA_DEVSERVICE:-$PWD/build/bin/dorima-devservice}" --port 8787 "$@" >/dev/null 2>&1 &
  stand_in=$!
  trap stop_stand_in EXIT
  wait_for 10 curl -sf http://127.0.0.1:8787/health || fail "the stand-in service did not start"
}
stop_stand_in() { kill "$stand_in" 2>/dev/null; wait "$stand_in" 2>/dev/null; }
# A session the stand-in issues for an address: its token.
stand_in_token() {
  curl -sf -H 'Content-Type: application/json' -d "{\"email\":\"$1\"}" http://127.0.0.1:8787/dev/session |
    jq -er .token
}
# The arguments of a live process as /proc shows them to any user; fails once it has ended.
shown_args() { local args; args=$(tr '\0' ' ' <"/proc/$1/cmdline") && [ -n "${args// /}" ] && echo "$args"; }
# A live process whose arguments do not show the text.
hides() { # pid text
  local args; args=$(shown_args "$1") || return 1
  [[ "$args" != *"$2"* ]]
}
