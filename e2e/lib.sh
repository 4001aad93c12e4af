# Helpers for the whole-system tests.
bin=${DORIMA_BIN:-$PWD/build/bin/dorima}
fail() { echo "  fail: $*"; exit 1; }
wait_for() { # seconds command…
  local limit=$1; shift
  for ((i = 0; i < limit * 10; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
# The main window: titled "ДОРИМА" and 640 wide (the overlay may share the title).
main_window() {
  local w
  for w in $(xdotool search --name '^ДОРИМА$' 2>/dev/null); do
    [ "$(xwininfo -id "$w" | awk '/Width:/ {print $2}')" = 640 ] && { echo "$w"; return 0; }
  done
  return 1
}
viewable() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
export -f viewable
# A fresh data directory per test, so runs never see each other's settings.
fresh_data() { export XDG_DATA_HOME=$(mktemp -d "${TMPDIR:-/tmp}/dorima-e2e.XXXXXX"); }
