#!/usr/bin/env bash
# The scripted tour against the virtual key: it passes, saves the screenshots it lists, and
# ends with a reset key.   tour_test.sh QUORVEX2_TOUR
set -uo pipefail
tour=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

QT_QPA_PLATFORM=offscreen timeout 170 "$tour" --screenshots "$out/shots" >"$out/log" 2>&1
status=$?
grep '^tour' "$out/log"
[ $status -eq 0 ] || { tail -n 40 "$out/log"; fail "the tour exited with $status"; }

listed=$(sed -n 's/^screenshot //p' "$out/log")
for moment in list-empty create-pin enrol-in-progress list-two verify-pin list-one information reset-touch list-after-reset; do
  grep -q -- "-$moment\.png$" <<<"$listed" || fail "no screenshot of $moment"
done
for path in $listed; do
  [ "$(head -c4 "$path" 2>/dev/null | od -An -c | tr -d ' ')" = "211PNG" ] || fail "$path is not a PNG"
done
[ "$(find "$out/shots" -name '*.png' | wc -l)" -eq "$(wc -w <<<"$listed")" ] || fail "files and listed paths differ"
grep -q "^key 1209:B10F: PIN not set, 0 fingerprint(s), PIN retries 8" "$out/log" || fail "final state: $(grep '^key' "$out/log")"
exit $((failures > 0))
