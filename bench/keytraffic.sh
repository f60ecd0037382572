#!/usr/bin/env bash
# The key traffic of each operation — launch, create PIN, change PIN, enrol one fingerprint,
# delete one fingerprint, factory reset, list passkeys, delete one passkey — taken from the
# virtual key's trace: CTAPHID messages by command, bytes sent and received, and the time the key
# took (its own work and the user's touch or finger apart); beside each, the same for fido2-token
# (libfido2) doing the same operation on the same kind of virtual key. The passkey rows are
# checked: ours no more messages than fido2-token (else the extra requests are named), one key
# agreement per PIN typed.
#
#   bench/keytraffic.sh [BUILD_DIR]     (default build/release; configured and built as needed)
#
# Runs on Qt's offscreen platform. The traces stay in BUILD_DIR/keytraffic-traces/ (one per
# operation and side, and operations.tsv with each side's outcome). The exit status is 1 when
# one of our flows did not complete.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
targets=(quorvex2-keytraffic keytraffic_chardev_shim virtual-key)

source bench/configure.sh
configure_bench_build "$build"
cmake --build "$build" --parallel 2 --target "${targets[@]}" >"$build/keytraffic-build.log" 2>&1 || {
  tail -n 30 "$build/keytraffic-build.log" >&2
  echo "keytraffic: the build failed (log: $build/keytraffic-build.log)" >&2
  exit 1
}

driver="$build/bench/keytraffic/quorvex2-keytraffic"
shim="$build/bench/keytraffic/libkeytraffic_chardev_shim.so"
traces="$build/keytraffic-traces"
token_options=()
if token=$(command -v fido2-token); then
  token_options=(--fido2-token "$token" --shim "$shim")
else
  echo "fido2-token is not installed: install the Debian package fido2-tools (apt-get install fido2-tools)" \
    "to see its figures; showing ours only." >&2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/runtime"
rm -rf "$traces"

echo "keytraffic: driving each operation against virtual keys (under a minute)..." >&2
status=0
QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/runtime" \
  "$driver" --out "$traces" "${token_options[@]}" 2>"$work/driver.log" || status=$?
if [ "$status" -ne 0 ]; then
  grep '^keytraffic:' "$work/driver.log" >&2 || tail -n 20 "$work/driver.log" >&2
fi
[ -f "$traces/operations.tsv" ] || exit 1

python3 bench/keytraffic/summarise.py "$traces"
echo
echo "traces: $traces"
exit "$status"
