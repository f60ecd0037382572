#!/usr/bin/env bash
# scripts/run.sh with a display (Xvfb) and no key attached: it starts a virtual key, says so,
# opens the window against it, and stops and unmounts the key when the program ends.
#   window_test.sh REPO BUILD_DIR
set -uo pipefail
repo=$1
build=$2
work=$(mktemp -d)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
run_pid=
xvfb_pid=
cleanup() {
  [ -z "$run_pid" ] || { kill -TERM "$run_pid" 2>/dev/null; wait "$run_pid" 2>/dev/null; }
  [ -z "$xvfb_pid" ] || { kill -TERM "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  local tenths=$1
  shift
  for _ in $(seq "$tenths"); do "$@" && return 0; sleep 0.1; done
  return 1
}

Xvfb -displayfd 3 -nolisten tcp -screen 0 640x720x24 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
wait_for 100 test -s "$work/display" || { echo "FAIL: Xvfb did not start"; exit 1; }

mkdir -m 700 "$work/runtime"
env -u WAYLAND_DISPLAY DISPLAY=":$(cat "$work/display")" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/runtime" \
  TMPDIR="$work" QUORVEX_PREBUILT="$build" "$repo/scripts/run.sh" >"$work/run.log" 2>&1 &
run_pid=$!

# The quorvex2 that run.sh started (procps may be missing on a fresh machine: /proc it is).
program_pid() {
  local stat pid comm state parent
  for stat in /proc/[0-9]*/stat; do
    read -r pid comm state parent _ 2>/dev/null <"$stat" || continue
    [ "$parent" = "$run_pid" ] && [ "$comm" = "(quorvex2)" ] && { echo "$pid"; return 0; }
  done
  return 1
}
wait_for 200 program_pid >/dev/null || fail "the program did not start"
pid=$(program_pid)
device=$(sed -n 's/^No supported key attached: using a virtual key at \([^ ]*\) .*/\1/p' "$work/run.log")
[ -n "$device" ] || fail "run.sh did not say it uses a virtual key"
mount=$(awk -v dir="$work" 'index($2, dir) == 1 {print $2}' /proc/mounts)
[ -n "$mount" ] || fail "no virtual key is mounted"
if [ -n "$pid" ]; then
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "--device $device" || fail "the program was not given --device $device"
  # The window lists the key's information as soon as it finds the key.
  wait_for 300 grep -q "^aaguid: 8C 3A 5E 21" "$work/run.log" || fail "the program never read the key"
  kill -TERM "$pid"
fi
wait "$run_pid"
run_pid=
grep -q "The virtual key is stopped and unmounted" "$work/run.log" || fail "run.sh did not stop the key"
[ -z "$(awk -v dir="$work" 'index($2, dir) == 1' /proc/mounts)" ] || fail "the virtual key is still mounted"
[ $failures -eq 0 ] || { echo "--- run.sh said:"; cat "$work/run.log"; }
exit $((failures > 0))
