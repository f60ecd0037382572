#!/usr/bin/env bash
# The program on Wayland: weston's headless compositor, Qt's wayland platform, a virtual key; the
# program must paint its first frame and reach the fingerprint list (its timing report's
# "first-frame" and "list-shown" moments).   wayland_test.sh BUILD_DIR
set -uo pipefail
build=$1
work=$(mktemp -d)
weston_pid=
key_pid=
app_pid=
cleanup() {
  [ -z "$app_pid" ] || { kill "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null; }
  [ -S "$work/key/control.sock" ] && "$build/tools/virtual-key/virtual-key" ctl "$work/key/control.sock" quit >/dev/null 2>&1
  [ -z "$key_pid" ] || wait "$key_pid" 2>/dev/null
  [ -z "$weston_pid" ] || { kill "$weston_pid" 2>/dev/null; wait "$weston_pid" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  local tenths=$1
  shift
  for _ in $(seq "$tenths"); do "$@" && return 0; sleep 0.1; done
  return 1
}

command -v weston >/dev/null || fail "weston is not installed (Debian package weston)"
ls /usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so >/dev/null 2>&1 ||
  fail "Qt's wayland platform is not installed (Debian package qt6-wayland)"

# The compositor's socket lives in a runtime folder of the test's own, as a session's would.
mkdir -m 700 "$work/runtime" "$work/key"
export XDG_RUNTIME_DIR=$work/runtime
weston --backend=headless-backend.so --socket=wayland-quorvex2 --idle-time=0 >"$work/weston.log" 2>&1 &
weston_pid=$!
wait_for 100 test -S "$work/runtime/wayland-quorvex2" || { cat "$work/weston.log"; fail "weston did not start"; }

"$build/tools/virtual-key/virtual-key" run --dir "$work/key" >"$work/key.log" 2>&1 &
key_pid=$!
wait_for 100 test -e "$work/key/fido-key" || { cat "$work/key.log"; fail "the virtual key did not start"; }

env -u DISPLAY WAYLAND_DISPLAY=wayland-quorvex2 QT_QPA_PLATFORM=wayland QUORVEX2_REPORT_TIMING=1 \
  "$build/proj.linux/quorvex2" --device "$work/key/fido-key" >"$work/out.log" 2>"$work/err.log" &
app_pid=$!
# The list is reached by the screens' own timers whether or not anything is painted; the first
# frame is reported once the window's first paint has been handled.
if ! wait_for 300 grep -q '^timing list-shown ' "$work/err.log"; then
  grep -v '^classes/' "$work/err.log" | tail -n 20
  fail "the program did not reach the fingerprint list on Wayland"
fi
if ! wait_for 100 grep -q '^timing first-frame ' "$work/err.log"; then
  grep -v '^classes/' "$work/err.log" | tail -n 20
  fail "the program reached the fingerprint list but painted no frame on Wayland"
fi
kill -0 "$app_pid" 2>/dev/null || fail "the program ended on its own"
echo "on Wayland (weston, headless): first frame and fingerprint list shown"
