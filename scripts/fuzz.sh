#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan + UBSan) and runs each on its corpus.
#
#   scripts/fuzz.sh smoke [SECONDS]     every target for SECONDS (default 15) — the CI run
#   scripts/fuzz.sh long [SECONDS]      every target for SECONDS (default 600)
#   scripts/fuzz.sh run TARGET [SECONDS] [libFuzzer options...]
#   scripts/fuzz.sh merge [TARGET...]   folds the new inputs of earlier runs into fuzz/corpus
#   scripts/fuzz.sh seeds               rewrites fuzz/corpus from a virtual key's real answers (each
#                                       of its profiles) and the hand-written fuzz/seedgen/*.py
#   scripts/fuzz.sh build
#
# Every run first replays fuzz/regressions/TARGET, then fuzzes with fuzz/corpus/TARGET and the
# regressions as read-only seeds; new inputs go to build/fuzz/corpus/TARGET, so the committed
# corpus changes only through "merge" or "seeds". Crashes, leaks, timeouts and out-of-memory
# inputs land in build/fuzz/artifacts/TARGET/ and make the script exit non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${FUZZ_BUILD_DIR:-build/fuzz}
SEEDS_BUILD=${FUZZ_SEEDS_BUILD_DIR:-build/fuzz-seeds}
TARGETS=(fuzz_cbor_decode fuzz_report_descriptor fuzz_ctaphid_response fuzz_getinfo
         fuzz_clientpin fuzz_userverification fuzz_reset fuzz_credentialmanagement)
# Answers may reach the message limit of 7550 bytes plus the input's own framing.
MAX_LEN=8300

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

build() {
  if ! command -v clang++ >/dev/null || ! dpkg -s libclang-rt-14-dev >/dev/null 2>&1; then
    echo "fuzz.sh: needs clang and libclang-rt-14-dev (scripts/install-deps.sh)" >&2
    exit 1
  fi
  if [ ! -f "$BUILD/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DQUORVEX_FUZZ=ON \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$BUILD" --parallel 2 --target fuzz_targets
}

known_target() {
  local target
  for target in "${TARGETS[@]}"; do [ "$target" = "$1" ] && return 0; done
  echo "fuzz.sh: no target $1 (${TARGETS[*]})" >&2
  exit 2
}

# Runs one target for a number of seconds; extra arguments go to libFuzzer.
run_target() {
  local target=$1 seconds=$2
  shift 2
  local binary=$BUILD/fuzz/$target work=$BUILD/corpus/$target artifacts=$BUILD/artifacts/$target/
  local log=$BUILD/logs/$target.log regressions=fuzz/regressions/$target
  mkdir -p "$work" "$artifacts" "$BUILD/logs"
  local inputs=("$work" "fuzz/corpus/$target")
  local common=(-close_fd_mask=3 -max_len=$MAX_LEN -timeout=10 -rss_limit_mb=2048
                -artifact_prefix="$artifacts")

  if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
    if ! "$binary" "${common[@]}" "$regressions"/* >"$log.regressions" 2>&1; then
      echo "FAIL $target: a regression input fails again (log: $log.regressions)"
      tail -n 40 "$log.regressions"
      return 1
    fi
    inputs+=("$regressions")
  fi

  local started=$SECONDS
  if "$binary" "${common[@]}" -max_total_time="$seconds" -print_final_stats=1 "$@" \
       "${inputs[@]}" >"$log" 2>&1; then
    local done_line
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)
    printf 'ok   %-24s %3ds  %s\n' "$target" $((SECONDS - started)) "$(echo "${done_line#*DONE}" | xargs)"
    return 0
  fi
  echo "FAIL $target (log: $log, artifacts: $artifacts)"
  grep -E 'ERROR|SUMMARY|fuzz check failed|Test unit written' "$log" | head -n 10 || true
  return 1
}

run_all() {
  local seconds=$1 failed=0 target
  shift
  build
  for target in "${TARGETS[@]}"; do
    run_target "$target" "$seconds" "$@" || failed=1
  done
  return $failed
}

merge() {
  local target
  build
  for target in "$@"; do
    known_target "$target"
    [ -d "$BUILD/corpus/$target" ] || continue
    mkdir -p "fuzz/corpus/$target"
    "$BUILD/fuzz/$target" -close_fd_mask=3 -max_len=$MAX_LEN -merge=1 \
      "fuzz/corpus/$target" "$BUILD/corpus/$target" >"$BUILD/logs/$target.merge.log" 2>&1
    echo "merged $target: $(ls "fuzz/corpus/$target" | wc -l) files in fuzz/corpus/$target"
  done
}

# The generator runs a virtual key, which clang 14 cannot build: a tree of its own.
seeds() {
  cmake -S . -B "$SEEDS_BUILD" -G Ninja -DQUORVEX_FUZZ=ON -DQUORVEX_FUZZ_SEEDS=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$SEEDS_BUILD" --parallel 2 --target fuzz_seedgen
  local fresh=$SEEDS_BUILD/corpus
  rm -rf "$fresh"
  if ! "$SEEDS_BUILD/fuzz/fuzz_seedgen" "$fresh" >"$SEEDS_BUILD/seedgen.log" 2>&1; then
    tail -n 20 "$SEEDS_BUILD/seedgen.log"
    return 1
  fi
  tail -n 1 "$SEEDS_BUILD/seedgen.log"
  python3 fuzz/seedgen/credentialmanagement_seeds.py "$fresh/fuzz_credentialmanagement"
  local target
  mkdir -p fuzz/corpus
  for target in "${TARGETS[@]}"; do
    # A target no generator writes seeds for keeps its corpus.
    [ -d "$fresh/$target" ] || continue
    rm -rf "fuzz/corpus/$target"
    cp -r "$fresh/$target" "fuzz/corpus/$target"
  done
}

command=${1:-smoke}
shift || true
case $command in
  smoke) run_all "${1:-15}" ;;
  long) run_all "${1:-600}" ;;
  run)
    [ $# -ge 1 ] || { echo "usage: scripts/fuzz.sh run TARGET [SECONDS] [options...]" >&2; exit 2; }
    known_target "$1"
    build
    target=$1
    seconds=${2:-600}
    shift $(( $# >= 2 ? 2 : 1 ))
    run_target "$target" "$seconds" "$@"
    ;;
  merge) if [ $# -eq 0 ]; then merge "${TARGETS[@]}"; else merge "$@"; fi ;;
  seeds) seeds ;;
  build) build ;;
  *) sed -n '2,15p' "$0" >&2; exit 2 ;;
esac
