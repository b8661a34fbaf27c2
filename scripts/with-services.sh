#!/usr/bin/env bash
# Runs a command with the services the tests use, each in a throw-away home folder:
#   - a PulseAudio server with a 16 kHz mono null sink "null16" as the default sink and its
#     monitor as the default source (QV_TEST_SOUND_SERVER=1), and a second one, "mic16", whose
#     monitor plays a microphone: what a test plays into that sink is what a program capturing
#     from "mic16.monitor" hears (PULSE_SOURCE=mic16.monitor in its environment);
#   - a session D-Bus with gnome-keyring's Secret Service, unlocked (QV_TEST_SECRET_SERVICE=1);
#   - an X server, Xvfb (QV_TEST_DISPLAY=1, DISPLAY set);
#   - a window manager on it, openbox, which gives focus and keeps the active window
#     (QV_TEST_WINDOW_MANAGER=1);
#   - the accessibility bus of at-spi2-core on the session bus (QV_TEST_ACCESSIBILITY=1);
#   - a system tray on the X server, trayer, that takes tray icons in (QV_TEST_TRAY=1);
#   - a compositing manager the tests may start and stop themselves, not started here
#     xcompmgr (QV_TEST_COMPOSITOR=1).
# A service that cannot start is reported and left out; tests that need it then fail when
# QV_REQUIRE_SERVICES=1 (as the test command sets), or skip with a message otherwise.
# Everything started here is stopped when the command ends.
set -uo pipefail
if [ "${QV_SERVICES_INNER:-}" != "1" ]; then
  tmp="$(mktemp -d /tmp/qv-services.XXXXXX)"
  export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share"
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  export QV_SERVICES_INNER=1 QV_SERVICES_TMP="$tmp"
  if command -v dbus-run-session >/dev/null 2>&1; then
    dbus-run-session -- "$0" "$@"; rc=$?
  else
    echo "services: dbus-run-session is missing; no Secret Service" >&2
    "$0" "$@"; rc=$?
  fi
  rm -rf "$tmp"
  exit $rc
fi

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  [ -n "${keyring_pid:-}" ] && kill "$keyring_pid" 2>/dev/null
  pulseaudio --kill >/dev/null 2>&1
  wait 2>/dev/null
}
trap cleanup EXIT

# Sound server.
if command -v pulseaudio >/dev/null 2>&1; then
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes \
    -L module-native-protocol-unix -L "module-null-sink sink_name=null16 rate=16000 channels=1" \
    -L "module-null-sink sink_name=mic16 rate=16000 channels=1" \
    >"$QV_SERVICES_TMP/pulse.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  if pactl info >/dev/null 2>&1; then
    pactl set-default-sink null16 && pactl set-default-source null16.monitor && export QV_TEST_SOUND_SERVER=1
    # An idle null sink renders in long blocks, so a new stream's first data would come only
    # after about two seconds; a silent low-latency stream keeps it running the way a desktop's
    # real device does.
    for sink in null16 mic16; do
      pacat --playback --device="$sink" --latency-msec=10 --rate=16000 --channels=1 --format=s16le \
        /dev/zero >/dev/null 2>&1 &
      pids+=($!)
    done
  else
    echo "services: the sound server did not start:" >&2; tail -5 "$QV_SERVICES_TMP/pulse.log" >&2
  fi
fi

# Secret Service.
if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v gnome-keyring-daemon >/dev/null 2>&1; then
  # A throw-away password creates the login keyring, so a default collection exists.
  if out="$(printf 'qv-test-keyring' | gnome-keyring-daemon --unlock --components=secrets 2>"$QV_SERVICES_TMP/keyring.log")"; then
    eval "$(printf '%s\n' "$out" | sed -n 's/^\([A-Z_]*\)=\(.*\)$/export \1="\2"/p')"
    keyring_pid="$(pgrep -n -f 'gnome-keyring-daemon --unlock' || true)"
    export QV_TEST_SECRET_SERVICE=1
  else
    echo "services: gnome-keyring did not start:" >&2; cat "$QV_SERVICES_TMP/keyring.log" >&2
  fi
fi

# X server.
if command -v Xvfb >/dev/null 2>&1; then
  disp=":$((90 + RANDOM % 500))"
  Xvfb "$disp" -screen 0 1280x800x24 -nolisten tcp >"$QV_SERVICES_TMP/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 50); do DISPLAY="$disp" xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  if DISPLAY="$disp" xdpyinfo >/dev/null 2>&1; then export DISPLAY="$disp" QV_TEST_DISPLAY=1; else echo "services: Xvfb did not start" >&2; fi
fi

# Window manager on that X server.
if [ -n "${QV_TEST_DISPLAY:-}" ] && command -v openbox >/dev/null 2>&1; then
  openbox --sm-disable >"$QV_SERVICES_TMP/openbox.log" 2>&1 &
  pids+=($!)
  wm_up() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
  for _ in $(seq 1 50); do wm_up && break; sleep 0.1; done
  if wm_up; then export QV_TEST_WINDOW_MANAGER=1; else echo "services: openbox did not start:" >&2; tail -5 "$QV_SERVICES_TMP/openbox.log" >&2; fi
fi

# Accessibility bus (applications register their widgets on it; the registry daemon is started
# on demand by the bus itself).
atspi_launcher=/usr/libexec/at-spi-bus-launcher
if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -x "$atspi_launcher" ]; then
  "$atspi_launcher" --launch-immediately >"$QV_SERVICES_TMP/atspi.log" 2>&1 &
  pids+=($!)
  a11y_up() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q 'boolean true' &&
      dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress 2>/dev/null | grep -q 'unix:'
  }
  for _ in $(seq 1 50); do a11y_up && break; sleep 0.1; done
  if a11y_up; then export QV_TEST_ACCESSIBILITY=1; else echo "services: the accessibility bus did not start:" >&2; tail -5 "$QV_SERVICES_TMP/atspi.log" >&2; fi
fi

# Compositing manager: only looked for; a test runs it for as long as it needs it.
if [ -n "${QV_TEST_DISPLAY:-}" ] && command -v xcompmgr >/dev/null 2>&1; then
  export QV_TEST_COMPOSITOR=1
fi

# System tray (a panel at the top right that embeds tray icons).
if [ -n "${QV_TEST_DISPLAY:-}" ] && command -v trayer >/dev/null 2>&1; then
  trayer --edge top --align right --widthtype request --height 24 --SetDockType true \
    --SetPartialStrut true >"$QV_SERVICES_TMP/trayer.log" 2>&1 &
  pids+=($!)
  # grep reads everything (no -q), so xwininfo is not cut off by a closed pipe under pipefail.
  tray_up() { xwininfo -root -tree 2>/dev/null | grep '"panel": ("panel" "trayer")' >/dev/null; }
  for _ in $(seq 1 50); do tray_up && break; sleep 0.1; done
  if tray_up; then export QV_TEST_TRAY=1; else echo "services: trayer did not start:" >&2; tail -5 "$QV_SERVICES_TMP/trayer.log" >&2; fi
fi

"$@"
