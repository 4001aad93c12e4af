# The pieces of a private desktop, shared by scripts/test-env (the tests' desktop) and
# scripts/run (a machine without a display). Sourced; each desktop_start_* adds its process to
# desktop_pids, and desktop_stop ends them in reverse order, by their own PIDs.
# The session bus must exist before the display: with a display and a locked keyring, libsecret
# would pop a prompter and block.

desktop_pids=()

desktop_stop() {
  local i
  for ((i = ${#desktop_pids[@]} - 1; i >= 0; i--)); do kill "${desktop_pids[$i]}" 2>/dev/null; done
  for ((i = ${#desktop_pids[@]} - 1; i >= 0; i--)); do wait "${desktop_pids[$i]}" 2>/dev/null; done
  desktop_pids=()
}

desktop_wait_for() { # tries command…
  local tries=$1 n; shift
  for ((n = 0; n < tries; n++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "desktop: timed out waiting for: $*" >&2
  return 1
}

# A private session bus; exports DBUS_SESSION_BUS_ADDRESS. (scripts/test-env runs under
# dbus-run-session instead.)
desktop_start_bus() { # dir (for the address file)
  local dir=$1 fd
  rm -f "$dir/bus"
  exec {fd}>"$dir/bus"
  dbus-daemon --session --nofork --nopidfile --print-address="$fd" >"$dir/bus.log" 2>&1 &
  desktop_pids+=($!)
  exec {fd}>&-
  desktop_wait_for 50 test -s "$dir/bus" || return 1
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$dir/bus")
  export DBUS_SESSION_BUS_ADDRESS
}

# Secret Service on the session bus, unlocked with a throwaway password. Its keyrings live in
# DATA_DIR/keyrings when given (else the caller's XDG_DATA_HOME).
desktop_start_keyring() { # log-file [data-dir]
  local log=$1 data=${2:-${XDG_DATA_HOME:-$HOME/.local/share}}
  printf '%s' throwaway | XDG_DATA_HOME="$data" gnome-keyring-daemon --foreground --unlock \
    --components=secrets >"$log" 2>&1 &
  desktop_pids+=($!)
  desktop_wait_for 100 sh -c 'dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q "boolean true"'
}

# Xvfb on a free display; exports DISPLAY and DESKTOP_XVFB_PID. Without -noreset it resets
# whenever its last client leaves, and a client connecting during that reset is dropped: a
# program started just after another ended (or while a test polls with xdotool) then cannot
# open the display.
desktop_start_xvfb() { # dir (for its display number file and xvfb.log)
  local dir=$1 fd
  rm -f "$dir/displayfd"
  exec {fd}>"$dir/displayfd"
  Xvfb -displayfd "$fd" -noreset -screen 0 1920x1080x24 -nolisten tcp >"$dir/xvfb.log" 2>&1 &
  desktop_pids+=($!)
  DESKTOP_XVFB_PID=$!
  exec {fd}>&-
  desktop_wait_for 100 test -s "$dir/displayfd" || return 1
  export DISPLAY=":$(head -n1 "$dir/displayfd")" DESKTOP_XVFB_PID
  desktop_wait_for 100 xdpyinfo
}

# A virtual microphone: PulseAudio with a null sink whose monitor is the default source (ALSA's
# default device reaches it through libasound2-plugins). Play into it with
# `paplay -d vmic_sink file.wav`. Needs a private XDG_RUNTIME_DIR; exports PULSE_SERVER.
desktop_start_microphone() { # dir (for vmic.pa and pulse.log)
  local dir=$1
  cat >"$dir/vmic.pa" <<'PA'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=vmic_sink rate=48000 channels=1
load-module module-virtual-source source_name=vmic master=vmic_sink.monitor
set-default-source vmic
set-default-sink vmic_sink
PA
  pulseaudio --daemonize=no -n -F "$dir/vmic.pa" --exit-idle-time=-1 >"$dir/pulse.log" 2>&1 &
  desktop_pids+=($!)
  export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
  desktop_wait_for 100 pactl info || return 1
  # A running null sink: otherwise the first capture callback comes ~2 s late and its audio is lost.
  parec --latency-msec=10 -d vmic_sink.monitor >/dev/null 2>&1 &
  desktop_pids+=($!)
  sleep 2.1
}

# A small window manager, when one is installed (the tests' display has none on purpose).
desktop_start_window_manager() { # log-file
  command -v openbox >/dev/null || return 0
  openbox --sm-disable >"$1" 2>&1 &
  desktop_pids+=($!)
}
