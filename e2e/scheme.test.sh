# Once installed, a dorima:// sign-in link opened through the desktop (xdg-open) reaches the
# running instance, whose window signs in with it.
set -uo pipefail
source e2e/lib.sh
fresh_data
prefix=$(mktemp -d "${TMPDIR:-/tmp}/dorima-prefix.XXXXXX")
export XDG_CONFIG_HOME="$prefix/config"
export XDG_DATA_DIRS="$prefix/share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
DORIMA_SKIP_BUILD=1 scripts/install "$prefix" >/dev/null || fail "scripts/install"
[ "$(xdg-mime query default x-scheme-handler/dorima)" = app.dorima.desktop ] || fail "the scheme is not ours"
grep -q "^Exec=$prefix/bin/dorima %u$" "$prefix/share/applications/app.dorima.desktop" || fail "Exec line"

start_stand_in
token=$(stand_in_token open@dorima.app) || fail "no session from the stand-in"
"$prefix/bin/dorima" >"$XDG_DATA_HOME/out.log" 2>"$XDG_DATA_HOME/err.log" &
first=$!
trap 'kill $first 2>/dev/null; wait $first 2>/dev/null; rm -rf "$prefix"; stop_stand_in' EXIT
wait_for 20 main_window || fail "no main window"
xdg-open "dorima://auth?token=$token&email=open%40dorima.app" >/dev/null 2>&1 || fail "xdg-open"
wait_for 15 grep -q "\"auth_token\": \"$token\"" "$XDG_DATA_HOME/app.dorima/settings.json" ||
  fail "the link's session was not stored"
[ "$(pgrep -c -f "^$prefix/bin/dorima( |$)")" -eq 1 ] || fail "more than one instance runs"
echo "  ok"
