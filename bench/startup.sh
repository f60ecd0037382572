#!/usr/bin/env bash
# Start-up and idle costs of the program against a virtual key: time from process start to the
# first frame of the start screen, time from launch to the fingerprint list, peak resident
# memory, and the CPU used while the list stands idle for 10 s.
#
#   bench/startup.sh [BUILD_DIR]     (default build/release; built when missing)
#
# Runs on Qt's offscreen platform unless DISPLAY is set. Numbers vary with the machine's load;
# run it on an otherwise idle machine.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
if [ ! -x "$build/proj.linux/quorvex2" ] || [ ! -x "$build/tools/virtual-key/virtual-key" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEX_BUILD_TESTS=OFF -DQUORVEX_BUILD_BENCH=OFF
  cmake --build "$build" --parallel 2 --target quorvex2 virtual-key
fi

work=$(mktemp -d)
key_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -S "$work/key/control.sock" ] && "$build/tools/virtual-key/virtual-key" ctl "$work/key/control.sock" quit >/dev/null 2>&1 || true
  [ -n "$key_pid" ] && wait "$key_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/key" "$work/runtime"
"$build/tools/virtual-key/virtual-key" run --dir "$work/key" >"$work/key.log" 2>&1 &
key_pid=$!
for _ in $(seq 100); do [ -L "$work/key/fido-key" ] && break; sleep 0.05; done
[ -L "$work/key/fido-key" ] || { echo "the virtual key did not start" >&2; exit 1; }

[ -n "${DISPLAY:-}" ] || export QT_QPA_PLATFORM=offscreen
start_ms=$(date +%s%3N)
QUORVEX2_REPORT_TIMING=1 XDG_RUNTIME_DIR="$work/runtime" \
  "$build/proj.linux/quorvex2" --device "$work/key/fido-key" >"$work/out.log" 2>"$work/err.log" &
app_pid=$!

moment() { sed -n "s/^timing $1 //p" "$work/err.log" | head -n1; }
for _ in $(seq 300); do [ -n "$(moment list-shown)" ] && break; sleep 0.05; done
first_frame=$(moment first-frame)
list_shown=$(moment list-shown)
[ -n "$list_shown" ] || { echo "the list was not shown within 15 s" >&2; tail -n 20 "$work/err.log" >&2; exit 1; }

sleep 1
ticks=$(getconf CLK_TCK)
cpu_of() { awk '{print $14 + $15}' "/proc/$app_pid/stat"; }
cpu_before=$(cpu_of)
sleep 10
cpu_after=$(cpu_of)
peak_kb=$(awk '/^VmHWM/ {print $2}' "/proc/$app_pid/status")

printf 'first frame of the start screen: %d ms after start\n' $((first_frame - start_ms))
printf 'fingerprint list shown:          %d ms after start\n' $((list_shown - start_ms))
awk -v kb="$peak_kb" 'BEGIN { printf "peak resident memory:            %.1f MB\n", kb / 1024 }'
awk -v used=$((cpu_after - cpu_before)) -v ticks="$ticks" \
  'BEGIN { printf "CPU while idle on the list:      %.2f %% of one core over 10 s\n", used * 100 / ticks / 10 }'
