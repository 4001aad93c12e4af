# `dorima --doctor` on the X11 test desktop: its lines and exit status with the service up and
# down and with a data folder open to others; beside a running instance it neither starts a
# second one nor touches the running one's files.
set -uo pipefail
source e2e/lib.sh
fresh_data
data="$XDG_DATA_HOME/app.dorima"

out=$(timeout 20 "$bin" --doctor 2>/dev/null); status=$?
[ "$status" -eq 1 ] || fail "service down: status $status"
grep -qx '✗ Сервис: http://127.0.0.1:8787 не отвечает (.*) — проверьте соединение' <<<"$out" || fail "service down: $out"
[ -e "$data" ] && fail "the doctor made the data folder"

start_stand_in
out=$(timeout 20 "$bin" --doctor 2>/dev/null); status=$?
[ "$status" -eq 0 ] || fail "all well: status $status: $out"
[ "$(grep -c '^✓ ' <<<"$out")" -eq 8 ] || fail "all well: not eight ✓ lines: $out"
for line in '✓ Сеанс: X11' '✓ Хоткей: F5, перехват клавиш X11' '✓ Вставка: Ctrl+V через XTest'; do
  grep -qxF "$line" <<<"$out" || fail "all well: no line '$line': $out"
done
echo "  ok: lines and status, service down and up"

"$bin" >/dev/null 2>"$XDG_DATA_HOME/err.log" &
first=$!
trap 'kill $first 2>/dev/null; wait $first 2>/dev/null; stop_stand_in' EXIT
wait_for 20 main_window || fail "no main window"
wait_for 10 test -d "$data" || fail "no data folder made by the instance"
sleep 1
files() { find "$data" -printf '%p %T@ %s %m\n' | sort; }
before=$(files)
timeout 20 "$bin" --doctor >/dev/null 2>&1 || fail "beside an instance: status $?"
[ "$(pgrep -c -f "^$bin( |$)")" -eq 1 ] || fail "beside an instance: a second one runs"
[ "$(files)" = "$before" ] || fail "beside an instance: its files changed"
viewable "$(main_window)" || fail "beside an instance: the running window went"
echo "  ok: beside a running instance"

kill $first; wait $first 2>/dev/null
chmod 755 "$data"
out=$(timeout 20 "$bin" --doctor 2>/dev/null); status=$?
[ "$status" -eq 1 ] || fail "open data folder: status $status"
grep -qxF "✗ Папка данных: $data открыта другим пользователям — chmod 700 $data" <<<"$out" || fail "open data folder: $out"
echo "  ok: a data folder open to others"

# A Wayland desktop whose portal offers neither the shortcut nor the keyboard (the portal front
# end runs with no back end for it), and no Wayland compositor of ours to talk to: the key must
# be bound by hand and texts wait on the clipboard, so a dictation cannot start: status 1.
chmod 700 "$data"
out=$(XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME WAYLAND_DISPLAY=wayland-none timeout 20 "$bin" --doctor 2>/dev/null); status=$?
[ "$status" -eq 1 ] || fail "no portal services: status $status: $out"
for line in '✓ Сеанс: Wayland (GNOME)' \
  '✗ Хоткей: Рабочий стол не даёт глобальных сочетаний: назначьте F5 в его настройках клавиатуры на команду «dorima --toggle»' \
  '✗ Вставка: рабочий стол не даёт вводить клавиши — текст останется в буфере обмена, вставляйте Ctrl+V' \
  '✓ Буфер обмена: через XWayland, рабочий стол передаёт его приложениям Wayland'; do
  grep -qxF "$line" <<<"$out" || fail "no portal services: no line '$line': $out"
done
echo "  ok: a Wayland desktop whose portal offers nothing"
