#!/usr/bin/env bash
# How long the window stops answering while the key works: for each flow (launch, arrival,
# create PIN, change PIN, verify PIN then delete, enrol, factory reset, the Factory Reset and Info
# tabs, close) and each key condition (a normal key; a key that takes 400 ms over every clientPIN
# request; a key that stays silent once, at the flow's first PIN request, at getInfo for launch
# and arrival, at the first answered request for flows without a PIN request), the longest gap
# between two runs of a 1 ms heartbeat timer on the window's thread, from the flow's first action
# to its end. Goal: under 50 ms.
#
#   bench/responsiveness.sh [BUILD_DIR]     (default build/release; configured and built as needed)
#
# RUNS=N runs every row N times (default 1) and shows the median and the worst. Each row is one
# process of its own (a fresh program and virtual key) with a time limit (FLOW_TIMEOUT seconds,
# default 60): a flow that does not end within 30 s is reported as "timeout", a process that
# does not end at all as "killed". Runs on Qt's offscreen platform; the whole table takes about
# two minutes per run. The figures never fail anything.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
runs=${RUNS:-1}
flow_timeout=${FLOW_TIMEOUT:-60}

source bench/configure.sh
configure_bench_build "$build"
cmake --build "$build" --parallel 2 --target quorvex2-responsiveness virtual-key >"$build/responsiveness-build.log" 2>&1 || {
  tail -n 30 "$build/responsiveness-build.log" >&2
  echo "responsiveness: the build failed (log: $build/responsiveness-build.log)" >&2
  exit 1
}
driver="$build/bench/responsiveness/quorvex2-responsiveness"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/runtime"
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/runtime"

# One run of a flow under a condition; prints its "row" line (and "target" line), or a row of
# its own when the process failed or had to be stopped.
run_once() {  # flow condition [silence-after]
  local status=0
  timeout -k 5 "$flow_timeout" "$driver" --flow "$1" --condition "$2" ${3:+--silence-after "$3"} \
    >"$work/out" 2>>"$work/driver.log" || status=$?
  if grep -q '^row' "$work/out"; then
    cat "$work/out"
  elif [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    printf 'row\t%s\t%s\tkilled\t-\t-\t-\t-\n' "$1" "$2"
  else
    printf 'row\t%s\t%s\tfailed\t-\t-\t-\t-\n' "$1" "$2"
  fi
}

# Median and worst of the stalls of one row's runs, how the runs ended, the end screen, and the
# requests the key got during the worst run's longest stall.
summarise() {  # file with the row lines of one flow and condition
  awk -F'\t' '
    { if ($4 != "ended") bad = $4; screen = $7
      if ($5 != "-") { stalls[++n] = $5; if (n == 1 || $5 + 0 > worst + 0) { worst = $5; during = $10 } } }
    END {
      if (n == 0) { printf "-\t-\t%s\t%s\t-\n", bad, screen; exit }
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (stalls[j] + 0 < stalls[i] + 0) { t = stalls[i]; stalls[i] = stalls[j]; stalls[j] = t }
      printf "%.0f\t%.0f\t%s\t%s\t%s\n", stalls[int((n + 1) / 2)], stalls[n], (bad == "" ? "ended" : bad), screen, during
    }' "$1"
}

label() {
  case $1 in
    normal) echo "normal key" ;;
    slow-pin) echo "400 ms per PIN step" ;;
    silent) echo "silent once" ;;
  esac
}

echo "responsiveness: $runs run(s) of each flow and key condition (about two minutes a run)..." >&2
rows=()
for flow in $("$driver" --list); do
  target=-1
  target_name=-
  for condition in normal slow-pin silent; do
    : >"$work/rows"
    for _ in $(seq "$runs"); do
      if [ "$condition" = silent ]; then
        [ "$target" -ge 0 ] || break
        run_once "$flow" silent "$target" >"$work/one"
      else
        run_once "$flow" "$condition" >"$work/one"
      fi
      grep '^row' "$work/one" >>"$work/rows" || true
      if [ "$condition" = normal ] && line=$(grep '^target' "$work/one"); then
        target=$(cut -f2 <<<"$line")
        target_name=$(cut -f3 <<<"$line")
      fi
    done
    if [ ! -s "$work/rows" ]; then
      rows+=("$flow	$(label "$condition")	-	-	n/a	-	-	no request of the flow waits for an answer")
      continue
    fi
    summary=$(summarise "$work/rows")
    note=""
    [ "$condition" = silent ] && note="silent at $target_name"
    rows+=("$flow	$(label "$condition")	$summary	$note")
  done
  echo "  $flow done" >&2
done

if [ "$runs" -gt 1 ]; then stall_title="longest stall ms (median, worst of $runs)"; else stall_title="longest stall ms"; fi
printf '%-17s | %-19s | %s | %-7s | %-3s | %-9s | %-46s | %s\n' flow "key" "$stall_title" goal met "ends on" \
  "requests the key got during the stall" note
printf '%s\n' "------------------+---------------------+-$(printf '%*s' "${#stall_title}" '' | tr ' ' -)-+---------+-----+-----------+------------------------------------------------+-----"
for row in "${rows[@]}"; do
  IFS=$'\t' read -r flow condition median worst outcome screen during note <<<"$row"
  if [ "$median" = - ]; then
    figure="-"
    met="-"
  else
    if [ "$runs" -gt 1 ]; then figure="$median ($worst)"; else figure="$median"; fi
    if [ "$worst" -lt 50 ]; then met=yes; else met=no; fi
  fi
  [ "$during" != - ] || during="none"
  [ "$median" != - ] || during="-"
  [ "$outcome" = ended ] || [ "$outcome" = n/a ] || note="${outcome}${note:+; $note}"
  printf '%-17s | %-19s | %*s | %-7s | %-3s | %-9s | %-46s | %s\n' "$flow" "$condition" "${#stall_title}" "$figure" \
    "< 50 ms" "$met" "$screen" "$during" "$note"
done
