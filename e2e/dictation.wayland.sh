# The whole dictation loop on a Wayland session: the user types into a native Wayland window,
# sway's key binding runs `dorima --toggle`, the overlay shows above that window while the
# microphone records, and the processed text arrives in the window, which never loses the focus.
# `dorima --doctor` tells the hotkey route before and after the binding exists.
set -uo pipefail
source e2e/lib.sh
source e2e/wayland_lib.sh
target_app=wayland_target.py

fresh_data
data_dir=$XDG_DATA_HOME/app.dorima
err=$XDG_DATA_HOME/err.log
work=$(mktemp -d "${TMPDIR:-/tmp}/dorima-wayland-dictation.XXXXXX")
# On failure, show what the product said.
fail() {
  echo "  fail: $*"
  tail -25 "$err" 2>/dev/null | sed 's/^/    | /'
  exit 1
}

# Every focus sample taken while the dictation runs; the target must be the only one seen.
focus_seen=()
sample_focus() { focus_seen+=("$(focused_app)"); }
wait_keeping_focus() { # seconds command…
  local limit=$1; shift
  for ((i = 0; i < limit * 5; i++)); do
    sample_focus
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

doctor() { # output file; the status is the doctor's
  timeout 20 "$bin" --doctor >"$1" 2>>"$work/doctor.err"
}
has_line() { # file mark text: a doctor line with ✓ or ✗ holding the text
  grep -q "^$2 .*$3" "$1"
}

start_stand_in_wayland

# Before any binding: the hotkey route is missing and the line says how to bind the key.
doctor "$work/doctor-before.txt"
status=$?
[ "$status" -ne 0 ] || fail "the doctor passed with no key bound: $(cat "$work/doctor-before.txt")"
has_line "$work/doctor-before.txt" ✗ "Хоткей: .*bindsym F5 exec dorima --toggle" ||
  fail "no binding hint in the doctor's hotkey line: $(cat "$work/doctor-before.txt")"

start_wayland_target "$work/text"

# Signed in by a sign-in link, as the browser would hand it over.
token=$(stand_in_token wayland@dorima.app) || fail "no session from the stand-in"
"$bin" "dorima://auth?token=$token" >"$XDG_DATA_HOME/out.log" 2>"$err" &
product=$!
wayland_pids+=("$product")
signed_in() { grep -q "\"auth_token\": \"$token\"" "$data_dir/settings.json"; }
wait_for 20 signed_in || fail "the sign-in link was not taken: $(cat "$data_dir/settings.json" 2>/dev/null)"
# The main window as sway manages it (tiled, so not at its own size): the product's X11 view.
main_view() {
  swaymsg -t get_tree | jq -er "first(.. | objects | select(.shell == \"xwayland\" and .pid == $product) | .window)"
}
wait_for 20 main_view || fail "no main window"
win=$(main_view)
wait_for 20 viewable "$win" || fail "the main window was never shown"

# The user closes the window (Ctrl+W; the product stays in the tray) and goes back to the text.
hidden() { grep -q '\[lifecycle\] main window hidden' "$err"; }
for ((try = 0; try < 5; try++)); do
  swaymsg -q "[id=$win] focus" && xdotool key --clearmodifiers ctrl+w
  wait_for 2 hidden && break
done
hidden || fail "Ctrl+W did not hide the main window"
focus_app "$target_app"

# Bound the way a user does: a line in a file the sway configuration includes, then a reload.
sway_include=${DORIMA_TEST_ENV_RUN:-}/sway-extra.conf
[ -w "$sway_include" ] || fail "no sway configuration to bind the key in ($sway_include)"
cp "$sway_include" "$work/sway-extra.conf.orig"
restore_sway() { cp "$work/sway-extra.conf.orig" "$sway_include" && swaymsg -q reload; wayland_cleanup; rm -rf "$work"; }
trap restore_sway EXIT
echo "bindsym F5 exec $bin --toggle" >>"$sway_include"
swaymsg -q reload || fail "sway did not reload its configuration"
focus_app "$target_app"

espeak-ng -v ru -s 150 -w "$work/speech.wav" 'Привет. Это проверка диктовки на Wayland.' 2>/dev/null ||
  fail "espeak-ng made no speech"
curl -sf -X DELETE http://127.0.0.1:8787/dev/requests >/dev/null || fail "the stand-in kept its journal"

# The panel's pixels (#14151a) near the top: "left right top bottom width height" of the run
# through the output's centre column (left and right as margins to the edges), or nothing.
panel_at_top() { # ppm
  python3 - "$1" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
parts = data.split(maxsplit=4)
w, h = int(parts[1]), int(parts[2])
px = parts[4]
at = lambda x, y: px[(y * w + x) * 3:(y * w + x) * 3 + 3]
panel = bytes((0x14, 0x15, 0x1a))
mid = w // 2
rows = [y for y in range(h // 4) if at(mid, y) == panel]
if rows:
    y = (rows[0] + rows[-1]) // 2
    x0 = x1 = mid
    while x0 > 0 and at(x0 - 1, y) == panel: x0 -= 1
    while x1 + 1 < w and at(x1 + 1, y) == panel: x1 += 1
    print(x0, w - 1 - x1, rows[0], rows[-1], w, h)
PY
}
screenshot "$work/before.ppm"
[ -z "$(panel_at_top "$work/before.ppm")" ] || fail "the panel is drawn before any dictation"

mic_live() { pactl list source-outputs | grep -q "application.process.id = \"$product\""; }
press_key F5
wait_keeping_focus 10 mic_live || fail "F5 started no recording (no capture stream of the product)"
wait_keeping_focus 10 overlay_shown || fail "the overlay was not shown while recording"
paplay -d vmic_sink "$work/speech.wav" &
player=$!
wayland_pids+=("$player")
# The panel fades in; wait until it is drawn at the top centre.
shot=""
for ((i = 0; i < 25; i++)); do
  sample_focus
  screenshot "$work/recording.ppm"
  shot=$(panel_at_top "$work/recording.ppm")
  # Mid-fade only some rows have the panel's final colour: wait for the whole panel.
  [ -n "$shot" ] && (($(cut -d' ' -f3 <<<"$shot") < 40)) && break
  sleep 0.2
done
[ -n "$shot" ] || fail "no panel at the top centre of the screen while recording"
read -r left right top bottom width height <<<"$shot"
((left - right <= 1 && right - left <= 1)) || fail "the panel is not centred: $left px left, $right px right"
((top < height / 10)) || fail "the panel is not at the top: row $top"
((width - left - right > 100 && bottom - top > 20)) || fail "a line, not a panel: $shot"
target_rect=$(swaymsg -t get_tree | jq -r "first(.. | objects | select(.app_id == \"$target_app\")) | .rect | \"\(.x) \(.y) \(.width) \(.height)\"")
read -r tx ty tw th <<<"$target_rect"
mid_y=$(((top + bottom) / 2))
((tx <= left && width - 1 - right < tx + tw && ty <= mid_y && mid_y < ty + th)) ||
  fail "the native window ($target_rect) does not lie under the panel ($shot)"
wait "$player"

press_key F5
arrived() { [ -s "$work/text" ]; }
wait_keeping_focus 30 arrived ||
  fail "no text arrived in the native window; history: $(cat "$data_dir/history.json" 2>/dev/null); clipboard: $(timeout 3 wl-paste -n 2>&1)"
overlay_gone() { ! overlay_shown; }
wait_keeping_focus 10 overlay_gone || fail "the overlay stayed after the text was pasted"
sample_focus

text=$(cat "$work/text")
kept=$(jq -r '.[0].text' "$data_dir/history.json" 2>/dev/null)
[ "$text" = "$kept" ] || fail "the window holds «$text», the service answered «$kept»"
[ "$(jq -r '.[0].delivery' "$data_dir/history.json")" = pasted ] || fail "not recorded as pasted: $(cat "$data_dir/history.json")"
uploads=$(curl -sf http://127.0.0.1:8787/dev/requests |
  jq '[.requests[] | select(.path == "/transcribe" and (.query | tostring | test("stream")) and .status == 200)] | length')
[ "$uploads" = 1 ] || fail "$uploads whole recordings reached the service, not one"
for f in "${focus_seen[@]}"; do
  [ "$f" = "$target_app" ] || fail "the focus left the native window for «$f» during the dictation"
done
[ "$(focused_app)" = "$target_app" ] || fail "the focus is on «$(focused_app)» at the end"
left_over=$(find "$data_dir/pending" -mindepth 1 2>/dev/null | head -5)
[ -z "$left_over" ] || fail "recordings left waiting: $left_over"
[ "$(pgrep -c -f "^$bin( |$)")" -eq 1 ] || fail "the key binding started another instance"
kill -0 "$product" 2>/dev/null || fail "the product is gone"
echo "  ok: «$text» typed into the native window (${#focus_seen[@]} focus samples), panel ${shot% * *} (left right top bottom)"

# With the key bound, the doctor finds every route of a dictation.
doctor "$work/doctor-after.txt"
status=$?
report=$(cat "$work/doctor-after.txt")
has_line "$work/doctor-after.txt" ✓ "Вставка: .*виртуальной клавиатуры" || fail "paste line: $report"
has_line "$work/doctor-after.txt" ✓ "Буфер обмена: Wayland (data-control)" || fail "clipboard line: $report"
has_line "$work/doctor-after.txt" ✓ "Хоткей: привязка клавиши в sway" || fail "hotkey line with F5 bound in sway's configuration: $report"
[ "$status" -eq 0 ] || fail "the doctor ended with $status: $report"
[ "$(focused_app)" = "$target_app" ] || fail "running the doctor moved the focus to $(focused_app)"
echo "  ok: the doctor"
