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
#   - a compositing manager the tests may start and stop themselves, not started here:
#     xcompmgr (QV_TEST_COMPOSITOR=1);
#   - a Wayland compositor, sway headless with XWayland (QV_TEST_WAYLAND=1), with a tray host of
#     its own on XWayland (QV_TEST_WAYLAND_TRAY=1), described below.
# A service that cannot start is stopped and started once more; when that fails too it is
# reported and left out; tests that need it then fail when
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
  pulseaudio --kill >/dev/null 2>&1
  wait 2>/dev/null
}
trap cleanup EXIT

# Stops the processes a failed start left behind (their ids), so a second start begins clean.
stop_pids() {
  local p
  for p in "$@"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
}

# Starts one service with start_NAME, which returns non-zero with the reason in $why when the
# service is not up (it stops waiting as soon as the process it started has ended). A failed start is undone with stop_NAME and tried once more; a second
# failure is reported.
start_service() {
  local name="$1" label="$2"
  why=""
  "start_$name" && return 0
  "stop_$name"
  why=""
  "start_$name" && return 0
  "stop_$name"
  echo "services: $label did not start${why:+:}" >&2
  [ -n "$why" ] && printf '%s\n' "$why" >&2
  return 1
}

# Sound server.
start_sound() {
  sound_pids=()
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes \
    -L module-native-protocol-unix -L "module-null-sink sink_name=null16 rate=16000 channels=1" \
    -L "module-null-sink sink_name=mic16 rate=16000 channels=1" \
    >"$QV_SERVICES_TMP/pulse.log" 2>&1 &
  sound_pids+=($!); pids+=($!)
  for _ in $(seq 1 50); do
    pactl info >/dev/null 2>&1 && break
    kill -0 "${sound_pids[0]}" 2>/dev/null || break
    sleep 0.1
  done
  if ! pactl info >/dev/null 2>&1; then why="$(tail -5 "$QV_SERVICES_TMP/pulse.log")"; return 1; fi
  if ! { pactl set-default-sink null16 && pactl set-default-source null16.monitor; }; then
    why="the default sink and source could not be set"; return 1
  fi
  # An idle null sink renders in long blocks, so a new stream's first data would come only
  # after about two seconds; a silent low-latency stream keeps it running the way a desktop's
  # real device does.
  for sink in null16 mic16; do
    pacat --playback --device="$sink" --latency-msec=10 --rate=16000 --channels=1 --format=s16le \
      /dev/zero >/dev/null 2>&1 &
    sound_pids+=($!); pids+=($!)
  done
  export QV_TEST_SOUND_SERVER=1
}
stop_sound() { stop_pids "${sound_pids[@]}"; pulseaudio --kill >/dev/null 2>&1; }
if command -v pulseaudio >/dev/null 2>&1; then start_service sound "the sound server"; fi

# Secret Service. The daemon stays in the foreground, so its process id is the one started here,
# and it counts as up only once the bus says that very process owns the Secret Service name (a
# daemon of another session or user is never taken for it). A throw-away password creates the
# login keyring, so a default collection exists.
secrets_owner() {
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
    awk '{print $NF}'
}
start_keyring() {
  gnome-keyring-daemon --foreground --unlock --components=secrets <<<'qv-test-keyring' \
    >"$QV_SERVICES_TMP/keyring.log" 2>&1 &
  keyring_pid=$!; pids+=($!)
  for _ in $(seq 1 50); do
    [ "$(secrets_owner)" = "$keyring_pid" ] && break
    kill -0 "$keyring_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$(secrets_owner)" != "$keyring_pid" ]; then why="$(tail -5 "$QV_SERVICES_TMP/keyring.log")"; return 1; fi
  [ -d "$XDG_RUNTIME_DIR/keyring" ] && export GNOME_KEYRING_CONTROL="$XDG_RUNTIME_DIR/keyring"
  export QV_TEST_SECRET_SERVICE=1
}
stop_keyring() { stop_pids "$keyring_pid"; }
if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v gnome-keyring-daemon >/dev/null 2>&1; then
  start_service keyring "gnome-keyring"
fi

# X server. Xvfb takes the first free display number itself and writes it to the descriptor
# given; the display counts as ours only when every socket listening under its name belongs to
# this very Xvfb (no other server, nor one still shutting down, can answer there) and it answers.
# The listening sockets named for display $1 (path and abstract name), as "inode" lines.
display_sockets() {
  awk -v a="/tmp/.X11-unix/X$1" -v b="@/tmp/.X11-unix/X$1" \
    '$3 != "" && $4 == "00010000" && ($8 == a || $8 == b) {print $7}' /proc/net/unix
}
# The socket inodes process $1 holds open.
process_sockets() {
  local fd
  for fd in /proc/"$1"/fd/*; do
    fd="$(readlink "$fd" 2>/dev/null)" && [[ "$fd" =~ ^socket:\[([0-9]+)\]$ ]] && echo "${BASH_REMATCH[1]}"
  done
}
start_display() {
  local numfile="$QV_SERVICES_TMP/xvfb.display" n=""
  : >"$numfile"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$numfile" >"$QV_SERVICES_TMP/xvfb.log" 2>&1 &
  xvfb_pid=$!; pids+=($!)
  for _ in $(seq 1 50); do
    # read succeeds only on a whole line, so a number still being written is not taken.
    IFS= read -r n <"$numfile" && [[ "$n" =~ ^[0-9]+$ ]] && break
    n=""
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$n" ]; then why="$(tail -5 "$QV_SERVICES_TMP/xvfb.log")"; return 1; fi
  local listening ours
  listening="$(display_sockets "$n" | sort -u)"
  ours="$(process_sockets "$xvfb_pid" | sort -u)"
  if [ -z "$listening" ] || [ -n "$(comm -23 <(echo "$listening") <(echo "$ours"))" ]; then
    why="display :$n is served by another process than Xvfb $xvfb_pid"; return 1
  fi
  for _ in $(seq 1 50); do DISPLAY=":$n" xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  if ! DISPLAY=":$n" xdpyinfo >/dev/null 2>&1; then why="display :$n does not answer"; return 1; fi
  export DISPLAY=":$n" QV_TEST_DISPLAY=1
}
stop_display() { stop_pids "$xvfb_pid"; }
if command -v Xvfb >/dev/null 2>&1; then start_service display "Xvfb"; fi

# Window manager on that X server.
wm_up() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
start_wm() {
  openbox --sm-disable >"$QV_SERVICES_TMP/openbox.log" 2>&1 &
  wm_pid=$!; pids+=($!)
  for _ in $(seq 1 50); do wm_up && break; kill -0 "$wm_pid" 2>/dev/null || break; sleep 0.1; done
  if ! wm_up; then why="$(tail -5 "$QV_SERVICES_TMP/openbox.log")"; return 1; fi
  export QV_TEST_WINDOW_MANAGER=1
}
stop_wm() { stop_pids "$wm_pid"; }
if [ -n "${QV_TEST_DISPLAY:-}" ] && command -v openbox >/dev/null 2>&1; then start_service wm "openbox"; fi

# Accessibility bus (applications register their widgets on it; the registry daemon is started
# on demand by the bus itself).
atspi_launcher=/usr/libexec/at-spi-bus-launcher
a11y_up() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q 'boolean true' &&
    dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress 2>/dev/null | grep -q 'unix:'
}
start_a11y() {
  "$atspi_launcher" --launch-immediately >"$QV_SERVICES_TMP/atspi.log" 2>&1 &
  a11y_pid=$!; pids+=($!)
  for _ in $(seq 1 50); do a11y_up && break; kill -0 "$a11y_pid" 2>/dev/null || break; sleep 0.1; done
  if ! a11y_up; then why="$(tail -5 "$QV_SERVICES_TMP/atspi.log")"; return 1; fi
  export QV_TEST_ACCESSIBILITY=1
}
stop_a11y() { stop_pids "$a11y_pid"; }
if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -x "$atspi_launcher" ]; then
  start_service a11y "the accessibility bus"
fi

# Compositing manager: only looked for; a test runs it for as long as it needs it.
if [ -n "${QV_TEST_DISPLAY:-}" ] && command -v xcompmgr >/dev/null 2>&1; then
  export QV_TEST_COMPOSITOR=1
fi

# System tray (a panel at the top right that embeds tray icons).
# grep reads everything (no -q), so xwininfo is not cut off by a closed pipe under pipefail.
tray_up() { xwininfo -root -tree 2>/dev/null | grep '"panel": ("panel" "trayer")' >/dev/null; }
start_tray() {
  trayer --edge top --align right --widthtype request --height 24 --SetDockType true \
    --SetPartialStrut true >"$QV_SERVICES_TMP/trayer.log" 2>&1 &
  tray_pid=$!; pids+=($!)
  for _ in $(seq 1 50); do tray_up && break; kill -0 "$tray_pid" 2>/dev/null || break; sleep 0.1; done
  if ! tray_up; then why="$(tail -5 "$QV_SERVICES_TMP/trayer.log")"; return 1; fi
  export QV_TEST_TRAY=1
}
stop_tray() { stop_pids "$tray_pid"; }
if [ -n "${QV_TEST_DISPLAY:-}" ] && command -v trayer >/dev/null 2>&1; then start_service tray "trayer"; fi

# A Wayland compositor, sway with its headless back end and its X server (XWayland), for the
# tests of a Wayland session (QV_TEST_WAYLAND=1; QV_TEST_WAYLAND_DISPLAY names its socket and
# QV_TEST_WAYLAND_X its X display). sway refuses to run as root, so as root it runs as the user
# nobody, with a runtime folder of its own. WAYLAND_DISPLAY itself stays unset: the other tests
# are of an X11 session. The program needs a tray host to start; in the compositor it is trayer
# on XWayland (QV_TEST_WAYLAND_TRAY=1), as a user's panel would be.
wl="$QV_SERVICES_TMP/wayland"
wl_up() { [ -S "$wl/run/wayland-1" ] && [ -s "$wl/run/x-display" ] && xdpyinfo -display "$(cat "$wl/run/x-display")" >/dev/null 2>&1; }
start_wayland() {
  # Each start begins in an empty folder: nothing of a failed one is taken for this one.
  rm -rf "$wl"
  mkdir -p "$wl/run" "$wl/home" && chmod 700 "$wl/run"
  # Its X server takes clients of its own user only: the tests' user is let in.
  printf 'xwayland force\noutput HEADLESS-1 resolution 1280x800\nexec sh -c %s\n' \
    "'xhost +si:localuser:$(id -un) && echo \"\$DISPLAY\" > $wl/x-display.tmp && mv $wl/x-display.tmp $wl/run/x-display'" >"$wl/config"
  local as_user=()
  if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null 2>&1; then
    chown -R 65534:65534 "$wl" && chmod 711 "$QV_SERVICES_TMP"
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  fi
  env -i PATH="$PATH" HOME="$wl/home" XDG_RUNTIME_DIR="$wl/run" WLR_BACKENDS=headless \
    WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 "${as_user[@]}" sway -c "$wl/config" \
    >"$QV_SERVICES_TMP/sway.log" 2>&1 &
  sway_pid=$!; pids+=($!)
  for _ in $(seq 1 100); do wl_up && break; kill -0 "$sway_pid" 2>/dev/null || break; sleep 0.1; done
  if ! wl_up; then why="$(tail -5 "$QV_SERVICES_TMP/sway.log")"; return 1; fi
  export QV_TEST_WAYLAND=1 QV_TEST_WAYLAND_DISPLAY="$wl/run/wayland-1" QV_TEST_WAYLAND_X="$(cat "$wl/run/x-display")"
  wl_tray_pid=""
  if command -v trayer >/dev/null 2>&1; then
    DISPLAY="$QV_TEST_WAYLAND_X" trayer --edge top --align right --widthtype request --height 24 \
      --SetDockType true --SetPartialStrut true >"$QV_SERVICES_TMP/wayland-trayer.log" 2>&1 &
    wl_tray_pid=$!; pids+=($!)
    for _ in $(seq 1 50); do DISPLAY="$QV_TEST_WAYLAND_X" tray_up && break; kill -0 "$wl_tray_pid" 2>/dev/null || break; sleep 0.1; done
    if DISPLAY="$QV_TEST_WAYLAND_X" tray_up; then
      export QV_TEST_WAYLAND_TRAY=1
    else
      echo "services: trayer on the compositor's X server did not start" >&2
      tail -5 "$QV_SERVICES_TMP/wayland-trayer.log" >&2
    fi
  fi
}
stop_wayland() { stop_pids "$sway_pid" ${wl_tray_pid:-}; }
if command -v sway >/dev/null 2>&1 && command -v Xwayland >/dev/null 2>&1; then
  start_service wayland "sway"
fi

"$@"
