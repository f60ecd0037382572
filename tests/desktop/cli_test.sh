#!/usr/bin/env bash
# The command line of quorvex2: --help, --version, a bad --device, and the one-line message
# about a FIDO device the user may not open.   cli_test.sh QUORVEX2
set -uo pipefail
program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# A file's text as one line, newlines turned into spaces.
oneline() { printf '%s\n' "$(tr '\n' ' ' <"$1" | sed 's/ $//')"; }

# name | arguments | exit status | patterns that standard output and standard error match, each
# read as one line (newlines as spaces)
cases=(
  "version|--version|0|^Quorvex2 Ver\. 1\.1$|^$"
  "help|--help|0|^Usage: quorvex2 \[--device PATH\]\.\.\..*--device PATH .*--help .*--version .*standard error|^$"
  "device without path|--device|2|^$|^quorvex2: --device needs a path$"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name arguments expected_status out_pattern err_pattern <<<"$entry"
  # shellcheck disable=SC2086
  timeout 20 "$program" $arguments >"$work/out" 2>"$work/err"
  status=$?
  [ "$status" -eq "$expected_status" ] || fail "$name: exit status $status, expected $expected_status"
  oneline "$work/out" | grep -Eq "$out_pattern" || fail "$name: standard output: $(cat "$work/out")"
  oneline "$work/err" | grep -Eq "$err_pattern" || fail "$name: standard error: $(cat "$work/err")"
done

# A key node the user may not open: the program says so on standard error at launch, once, and
# keeps running. Root may open anything, so as root the program runs as "nobody".
chmod 755 "$work"
: >"$work/key"
chmod 000 "$work/key"
mkdir -m 1777 "$work/runtime"
as_user=()
[ "$(id -u)" -ne 0 ] || as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/runtime" \
  timeout 5 "${as_user[@]}" "$program" --device "$work/key" >"$work/out" 2>"$work/err"
status=$?
[ "$status" -eq 124 ] || fail "permission: the program ended (status $status) instead of running on"
expected="quorvex2: cannot open the FIDO device $work/key: permission denied; give your login access with a udev rule that adds TAG+=\"uaccess\" (70-quorvex2-fido.rules, see README.md), then replug the key"
[ "$(grep -cF -- "$expected" "$work/err")" -eq 1 ] || fail "permission: standard error was: $(cat "$work/err")"

[ $failures -eq 0 ] && echo "all command-line checks passed"
exit $((failures > 0))
