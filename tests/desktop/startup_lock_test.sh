#!/usr/bin/env bash
# The instance lock at start-up, against a /tmp of the test's own (a tmpfs in a private mount
# namespace, so no other program's lock gets in the way): a runtime folder that cannot hold the
# lock falls back to /tmp, and the program runs; with no lock possible at all, or a lock file in
# /tmp that is not the user's, it says so in one line and ends with status 1.
#   startup_lock_test.sh QUORVEX2          (status 77: skipped, with the reason)
set -uo pipefail
program=$1

if [ -z "${QUORVEX_LOCK_TEST_NAMESPACE:-}" ]; then
  # Root makes a mount namespace directly; anyone else through a user namespace of their own.
  namespace=(unshare --mount --propagation private)
  [ "$(id -u)" -eq 0 ] || namespace=(unshare --user --map-root-user --mount --propagation private)
  if ! reason=$("${namespace[@]}" true 2>&1); then
    echo "SKIP: cannot make a private mount namespace for a /tmp of the test's own: $reason"
    exit 77
  fi
  QUORVEX_LOCK_TEST_NAMESPACE=1 exec "${namespace[@]}" "$0" "$@"
fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# The build may itself live under /tmp, which the test's own /tmp hides: the program is read
# through a descriptor opened before, and run from a copy in the work folder.
exec 9<"$program" || { echo "FAIL: cannot read $program"; exit 1; }
mount -t tmpfs -o mode=1777 quorvex2-test-tmp /tmp || { echo "FAIL: cannot mount a /tmp of the test's own"; exit 1; }
# Kept writable when /tmp is made read-only.
work=/tmp/work
mkdir "$work" && mount -t tmpfs quorvex2-test-work "$work" || { echo "FAIL: cannot mount the work folder"; exit 1; }
program=$work/quorvex2
cat <&9 >"$program" && chmod +x "$program" || { echo "FAIL: cannot copy the program into the work folder"; exit 1; }
exec 9<&-

lock=/tmp/Marrowfen_Ostrel-$(id -u).lock
missing=/nonexistent/runtime
launch=(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$missing" "$program")

# A runtime folder that is not there: the lock goes to /tmp, the program runs, and a second
# start ends at once, silently, with status 0.
"${launch[@]}" >"$work/first.out" 2>"$work/first.err" &
first=$!
for _ in $(seq 100); do [ -f "$lock" ] && break; sleep 0.1; done
[ -f "$lock" ] || fail "fallback: no lock file $lock; the program said: $(cat "$work/first.err")"
timeout 20 "${launch[@]}" >"$work/second.out" 2>"$work/second.err"
status=$?
[ "$status" -eq 0 ] || fail "fallback: the second start ended with status $status"
[ ! -s "$work/second.out" ] && [ ! -s "$work/second.err" ] ||
  fail "fallback: the second start said: $(cat "$work/second.out" "$work/second.err")"
kill -0 "$first" 2>/dev/null || fail "fallback: the first start did not keep running: $(cat "$work/first.err")"
kill -TERM "$first" 2>/dev/null
wait "$first"
rm -f "$lock"

# name | set-up | the one line on standard error
read_only() { mount -o remount,ro,bind /tmp; }
symlink() { : >"$work/ours"; ln -s "$work/ours" "$lock"; }
cases=(
  "no lock at all|read_only|quorvex2: cannot take the instance lock: $missing/Marrowfen_Ostrel.lock: No such file or directory; $lock: Read-only file system"
  "a symlink in /tmp|symlink|quorvex2: cannot take the instance lock: $missing/Marrowfen_Ostrel.lock: No such file or directory; the lock file $lock is not yours: it is a symbolic link"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name setup expected <<<"$entry"
  "$setup"
  timeout 20 "${launch[@]}" >"$work/out" 2>"$work/err"
  status=$?
  mount -o remount,rw,bind /tmp
  rm -f "$lock"
  [ "$status" -eq 1 ] || fail "$name: exit status $status, expected 1"
  [ ! -s "$work/out" ] || fail "$name: standard output: $(cat "$work/out")"
  [ "$(cat "$work/err")" = "$expected" ] || fail "$name: standard error: $(cat "$work/err")"
done

[ $failures -eq 0 ] && echo "all start-up lock checks passed"
exit $((failures > 0))
