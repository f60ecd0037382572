#!/usr/bin/env bash
# scripts/run.sh with a display (Xvfb) and no key attached: it starts a virtual key, says so,
# opens the window against it, and stops and unmounts the key when the program ends.
#   window_test.sh REPO BUILD_DIR [unprivileged]
#
# unprivileged: all of it as an ordinary user (uid 65534 with a home of its own), from copies of
# run.sh and the programs that this user may read. FUSE is as Debian ships it: fusermount3
# set-uid root, /dev/fuse open to everyone (mode 0666, from udev's rules) and no
# user_allow_other in /etc/fuse.conf; since a machine without udev leaves /dev/fuse to root, the
# test gives /dev/fuse Debian's mode in a mount namespace of its own. There it also closes
# /dev/fuse to the user once, to see run.sh say why the key cannot start. Needs root; exits
# with status 77, saying why, where it cannot run.
set -uo pipefail
repo=$1
build=$2
mode=${3:-}
nobody=65534

skip() { echo "SKIP: $*"; exit 77; }
if [ "$mode" = unprivileged ] && [ -z "${QUORVEX_WINDOW_TEST_NAMESPACE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip "not run as root, so it cannot become an ordinary user"
  for tool in setpriv unshare mknod Xvfb; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  helper=$(command -v fusermount3) || skip "fusermount3 is not installed (package fuse3)"
  [ -u "$helper" ] && [ "$(stat -c %u "$helper")" -eq 0 ] || skip "$helper is not set-uid root, so no ordinary user can mount"
  [ -c /dev/fuse ] || skip "there is no /dev/fuse on this machine"
  reason=$(unshare --mount --propagation private true 2>&1) || skip "cannot make a mount namespace: $reason"
  QUORVEX_WINDOW_TEST_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$@"
fi

work=$(mktemp -d)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
run_pid=
xvfb_pid=
cleanup() {
  [ -z "$run_pid" ] || { kill -TERM "$run_pid" 2>/dev/null; wait "$run_pid" 2>/dev/null; }
  [ -z "$xvfb_pid" ] || { kill -TERM "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; }
  [ "$mode" != unprivileged ] || { umount /dev/fuse; umount "$work/dev"; } 2>/dev/null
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

# Who runs run.sh, and the folders it is given.
as_user=()
mkdir "$work/tmp"
mkdir -m 700 "$work/runtime"
if [ "$mode" = unprivileged ]; then
  chmod 755 "$work"
  mkdir "$work/home"
  chown "$nobody:$nobody" "$work/home" "$work/tmp" "$work/runtime"
  install -D -m 755 "$repo/scripts/run.sh" "$work/repo/scripts/run.sh"
  install -D -m 755 "$build/proj.linux/quorvex2" "$work/build/proj.linux/quorvex2"
  install -D -m 755 "$build/tools/virtual-key/virtual-key" "$work/build/tools/virtual-key/virtual-key"
  repo=$work/repo
  build=$work/build
  as_user=(setpriv --reuid=$nobody --regid=$nobody --clear-groups env HOME="$work/home" USER=nobody LOGNAME=nobody)
  # /dev/fuse as this user finds it: open (Debian's mode), or closed to everyone but root.
  mkdir "$work/dev"
  mount -t tmpfs -o mode=755 quorvex2-test-dev "$work/dev" || skip "cannot mount a folder for device nodes"
  read -r major minor < <(stat -c '%t %T' /dev/fuse)
  mknod -m 666 "$work/dev/fuse-open" c $((16#$major)) $((16#$minor)) &&
    mknod -m 600 "$work/dev/fuse-closed" c $((16#$major)) $((16#$minor)) || skip "cannot make FUSE device nodes here"
fi
runner_uid=$("${as_user[@]}" id -u)

Xvfb -displayfd 3 -nolisten tcp -screen 0 640x720x24 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
wait_for 100 test -s "$work/display" || { echo "FAIL: Xvfb did not start"; exit 1; }

start_run() {
  env -u WAYLAND_DISPLAY DISPLAY=":$(cat "$work/display")" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/runtime" \
    TMPDIR="$work/tmp" QUORVEX_PREBUILT="$build" "${as_user[@]}" "$repo/scripts/run.sh" >"$work/run.log" 2>&1 &
  run_pid=$!
}
mounts_in_work() { awk -v dir="$work" 'index($2, dir) == 1' /proc/mounts | grep -v "^quorvex2-test-dev "; }

if [ "$mode" = unprivileged ]; then
  # FUSE closed to the user: run.sh says in one line what is wrong, and that the key did not start.
  mount --bind "$work/dev/fuse-closed" /dev/fuse
  start_run
  wait "$run_pid"
  status=$?
  run_pid=
  [ "$status" -ne 0 ] || fail "closed FUSE: run.sh ended with status 0"
  grep -q "^virtual-key: cannot mount FUSE on $work/tmp/.*: FUSE is not available to this user: /dev/fuse is not open to it" \
    "$work/run.log" || fail "closed FUSE: no line saying FUSE is not available to this user"
  grep -q "^The virtual key did not start.$" "$work/run.log" || fail "closed FUSE: run.sh did not say the key did not start"
  ! grep -q "using a virtual key" "$work/run.log" || fail "closed FUSE: run.sh went on with the key"
  [ -z "$(ls "$work/tmp")" ] || fail "closed FUSE: left behind in the temporary folder: $(ls "$work/tmp")"
  [ $failures -eq 0 ] || { echo "--- run.sh said:"; cat "$work/run.log"; }
  umount /dev/fuse
  mount --bind "$work/dev/fuse-open" /dev/fuse
fi

start_run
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
device=$(sed -n 's/^No FIDO key attached: using a virtual key (prototype) at \([^ ]*\) .*/\1/p' "$work/run.log")
[ -n "$device" ] || fail "run.sh did not say it uses a virtual key"
mount=$(mounts_in_work)
[ -n "$mount" ] || fail "no virtual key is mounted"
# Mounted by the user who ran run.sh; open to other users only when that is root.
grep -q "user_id=$runner_uid," <<<"$mount" || fail "the key is not mounted by user $runner_uid: $mount"
if [ "$runner_uid" -eq 0 ]; then allow_other=yes; else allow_other=no; fi
if grep -q allow_other <<<"$mount"; then mounted_with=yes; else mounted_with=no; fi
[ "$mounted_with" = "$allow_other" ] || fail "allow_other is $mounted_with for user $runner_uid: $mount"
if [ -n "$pid" ]; then
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "--device $device" || fail "the program was not given --device $device"
  [ "$(stat -c %u "/proc/$pid")" -eq "$runner_uid" ] || fail "the program does not run as user $runner_uid"
  # The window lists the key's information as soon as it finds the key.
  wait_for 300 grep -q "^aaguid: 8C 3A 5E 21" "$work/run.log" || fail "the program never read the key"
  kill -TERM "$pid"
fi
wait "$run_pid"
run_pid=
grep -q "The virtual key is stopped and unmounted" "$work/run.log" || fail "run.sh did not stop the key"
[ -z "$(mounts_in_work)" ] || fail "the virtual key is still mounted"
[ -z "$(ls "$work/tmp")" ] || fail "the key's temporary folder is left: $(ls "$work/tmp")"
[ $failures -eq 0 ] || { echo "--- run.sh said:"; cat "$work/run.log"; }
exit $((failures > 0))
