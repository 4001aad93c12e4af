# scripts/run on a machine without a display: DORIMA comes up on a private desktop of its own
# (session bus, unlocked keyring, microphone, its own X server, so the test display is left
# alone) and says how to look at it and speak into it; stopping it ends all it started.
# A foreign server on the stand-in's port makes it stop with a message instead.
set -uo pipefail
source e2e/lib.sh
fresh_data
headless() { env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u PULSE_SERVER DORIMA_SKIP_BUILD=1 "$@"; }

# Something else answers on 8787.
site=$(mktemp -d "${TMPDIR:-/tmp}/dorima-site.XXXXXX")
echo '{"ok": true}' >"$site/health"
# The stand-in's sockets allow only a reuse of the port (SO_REUSEPORT), and a connection it closed
# keeps the port for a minute from any server without that option. HTTP/1.1: the client closes
# first, so no closed connection of this server's own keeps the port from the next stand-in.
python3 -c 'import functools, http.server as h, sys
class Server(h.ThreadingHTTPServer):
    allow_reuse_port = True
h.SimpleHTTPRequestHandler.protocol_version = "HTTP/1.1"
Server(("127.0.0.1", 8787), functools.partial(h.SimpleHTTPRequestHandler, directory=sys.argv[1])).serve_forever()' \
  "$site" >/dev/null 2>"$XDG_DATA_HOME/foreign.err" &
foreign=$!
wait_for 10 curl -sf http://127.0.0.1:8787/health ||
  fail "the foreign server did not start: $(tail -3 "$XDG_DATA_HOME/foreign.err"; ss -ltnpH 'sport = :8787')"
headless timeout 20 scripts/run >"$XDG_DATA_HOME/foreign.out" 2>&1; status=$?
kill $foreign; wait $foreign 2>/dev/null; rm -rf "$site"
[ "$status" -eq 1 ] || fail "with a foreign server on 8787: status $status: $(cat "$XDG_DATA_HOME/foreign.out")"
grep -q 'Port 8787 is taken by another server, not DORIMA' "$XDG_DATA_HOME/foreign.out" ||
  fail "with a foreign server on 8787, no message: $(cat "$XDG_DATA_HOME/foreign.out")"
pgrep -f "^$bin( |$)" >/dev/null && fail "with a foreign server on 8787, the product started"
echo "  ok: a foreign server on 8787 stops it"

# No display: a desktop of its own. timeout makes the script a process group of its own and hands
# a stop on to all of it, as a terminal does. A terminal never follows with SIGKILL: the clean-up
# may wait up to 13 s for the desktop's processes to end (under a second when the machine is
# idle), and a KILL 5 s after the stop would leave the desktop's folder behind.
out="$XDG_DATA_HOME/run.out"
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u PULSE_SERVER DORIMA_SKIP_BUILD=1 \
  timeout -k 30 90 scripts/run >"$out" 2>&1 &
runner=$!
trap 'kill $runner 2>/dev/null; wait $runner 2>/dev/null' EXIT
# Still running (an ended child stays a zombie until waited for).
runner_alive() { local state; state=$(awk '{print $3}' "/proc/$runner/stat" 2>/dev/null) && [ "$state" != Z ]; }
wait_for 30 grep -q '^  \. /.*/env ' "$out" || fail "no line telling how to reach its desktop: $(cat "$out")"
env_file=$(sed -n 's/^  \. \(\/[^ ]*\/env\) .*/\1/p' "$out")
for hint in 'import -window root' 'xdotool key F5' 'paplay -d vmic_sink'; do
  grep -qF "$hint" "$out" || fail "no hint '$hint': $(cat "$out")"
done
outer_display=$DISPLAY
(
  source "$env_file"
  [ "$DISPLAY" != "$outer_display" ] || fail "it used the test display"
  up_or_gone() { main_window >/dev/null || ! runner_alive; }
  wait_for 30 up_or_gone
  runner_alive || fail "scripts/run ended: $(tail -20 "$out")"
  wait_for 10 main_window || fail "no main window on $DISPLAY: $(xdotool search --name . getwindowname %@ 2>&1 | head)"
  report=$(timeout 20 "$bin" --doctor 2>"$XDG_DATA_HOME/doctor.err"); status=$?
  [ "$status" -eq 0 ] || fail "doctor on its desktop: status $status: $report $(tail -5 "$XDG_DATA_HOME/doctor.err")"
  for line in '✓ Сеанс: X11' '✓ Хранилище паролей: Secret Service' '✓ Сервис: http://127.0.0.1:8787 отвечает'; do
    grep -qxF "$line" <<<"$report" || fail "doctor on its desktop: no line '$line': $report"
  done
  grep -q '^✓ Микрофон: ' <<<"$report" || fail "doctor on its desktop: no microphone: $report"
  # The hint's way of speaking into it reaches the microphone's sink.
  sox -n -r 48000 -c 1 "$XDG_DATA_HOME/tone.wav" synth 0.2 sine 440 2>/dev/null &&
    paplay -d vmic_sink "$XDG_DATA_HOME/tone.wav" || fail "paplay into vmic_sink failed"
) || exit 1
echo "  ok: no display: product with bus, keyring, microphone and the stand-in"

desktop_dir=$(dirname "$env_file")
started() { # the processes of its desktop, by the variable each inherits
  for p in /proc/[0-9]*; do
    grep -qz "^DORIMA_RUN_DIR=$desktop_dir\$" "$p/environ" 2>/dev/null && tr '\0' ' ' <"$p/cmdline" && echo
  done
  return 0
}
started | grep '^Xvfb ' >/dev/null || fail "its X server is not among its processes: $(started)"
kill $runner
wait $runner
trap - EXIT
left=$(started)
[ -z "$left" ] || fail "processes left running: $left"
[ ! -e "$desktop_dir" ] || fail "its private directory is left: $desktop_dir"
curl -sf http://127.0.0.1:8787/health >/dev/null && fail "its stand-in still answers"
echo "  ok: stopping it ends everything it started"
