#!/usr/bin/env bash
# Start-up and idle costs of the program against a virtual key, side by side with a minimal Qt
# Widgets window (bench/minimal: 500 by 600, one image) started the same way on the same machine:
# time from process start to the first frame, peak resident memory, and, while the window stands
# idle for 10 s, the wake-ups of all its threads per second and the CPU used. For the program
# also the time to the fingerprint list. Each figure is the median of RUNS runs (default 3).
#
#   bench/startup.sh [BUILD_DIR]     (default build/release; configured and built as needed)
#
# Goals: first frame at most 1.3 times the minimal window's, peak memory at most the minimal
# window's + 8 MB, at most one wake-up a second while idle.
#
# Runs on Qt's offscreen platform unless DISPLAY is set. Numbers vary with the machine's load;
# run it on an otherwise idle machine.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
runs=${RUNS:-3}
idle_seconds=10
source bench/configure.sh
configure_bench_build "$build"
cmake --build "$build" --parallel 2 --target quorvex2 virtual-key minimal-window >/dev/null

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

moment() { sed -n "s/^timing $1 //p" "$work/err.log" | head -n1; }
wait_for_moment() {  # name; waits up to 15 s
  for _ in $(seq 300); do [ -n "$(moment "$1")" ] && return 0; sleep 0.05; done
  echo "no $1 within 15 s" >&2
  tail -n 20 "$work/err.log" >&2
  return 1
}
# Context switches of every thread of the process: each time a thread stops to wait, or is
# taken off the CPU, counts one.
switches() { cat /proc/"$app_pid"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {sum += $2} END {print sum}'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$app_pid/stat"; }

# One run: starts the command, waits for its first frame (and for the list, when asked), lets
# it settle for a second, watches it stand idle, stops it. Prints
# "first_frame_ms list_ms peak_kb wakeups_per_s cpu_percent".
measure() {  # wait-for-list(yes|no) command...
  local want_list=$1
  shift
  local start_ms list_ms=0
  start_ms=$(date +%s%3N)
  QUORVEX2_REPORT_TIMING=1 XDG_RUNTIME_DIR="$work/runtime" "$@" >"$work/out.log" 2>"$work/err.log" &
  app_pid=$!
  wait_for_moment first-frame
  if [ "$want_list" = yes ]; then
    wait_for_moment list-shown
    list_ms=$(($(moment list-shown) - start_ms))
  fi
  sleep 1
  local switches_before cpu_before switches_after cpu_after peak_kb
  switches_before=$(switches)
  cpu_before=$(cpu_ticks)
  sleep "$idle_seconds"
  switches_after=$(switches)
  cpu_after=$(cpu_ticks)
  peak_kb=$(awk '/^VmHWM/ {print $2}' "/proc/$app_pid/status")
  kill "$app_pid"
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
  awk -v first=$(($(moment first-frame) - start_ms)) -v list="$list_ms" -v peak="$peak_kb" \
      -v woke=$((switches_after - switches_before)) -v used=$((cpu_after - cpu_before)) \
      -v ticks="$(getconf CLK_TCK)" -v seconds="$idle_seconds" \
      'BEGIN { printf "%d %d %d %.1f %.2f\n", first, list, peak, woke / seconds, used * 100 / ticks / seconds }'
}

median_of() {  # file column
  sort -n -k"$2","$2" "$1" | awk -v column="$2" '{ values[NR] = $column } END { print values[int((NR + 1) / 2)] }'
}

for run in $(seq "$runs"); do
  measure no "$build/bench/minimal/minimal-window" >>"$work/minimal.txt"
  measure yes "$build/proj.linux/quorvex2" --device "$work/key/fido-key" >>"$work/ours.txt"
  echo "run $run of $runs done" >&2
done

for column in 1 2 3 4 5; do
  ours[column]=$(median_of "$work/ours.txt" "$column")
  minimal[column]=$(median_of "$work/minimal.txt" "$column")
done

echo "medians of $runs runs                 Quorvex2   minimal window   ratio or difference   goal"
awk -v o="${ours[1]}" -v m="${minimal[1]}" \
  'BEGIN { printf "first frame (ms after start)   %9d   %14d   %15.2fx       <= 1.30x\n", o, m, o / m }'
awk -v o="${ours[2]}" 'BEGIN { printf "fingerprint list (ms)          %9d   %14s\n", o, "-" }'
awk -v o="${ours[3]}" -v m="${minimal[3]}" \
  'BEGIN { printf "peak resident memory (MB)      %9.1f   %14.1f   %+14.1f MB      <= +8 MB\n", o / 1024, m / 1024, (o - m) / 1024 }'
awk -v o="${ours[4]}" -v m="${minimal[4]}" \
  'BEGIN { printf "idle wake-ups per second       %9.1f   %14.1f   %+14.1f         <= 1/s\n", o, m, o - m }'
awk -v o="${ours[5]}" -v m="${minimal[5]}" \
  'BEGIN { printf "idle CPU (%% of one core)       %9.2f   %14.2f   %+14.2f\n", o, m, o - m }'
