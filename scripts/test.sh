#!/usr/bin/env bash
# Sets up a fresh Debian machine and runs every test: the whole suite built with
# AddressSanitizer and UndefinedBehaviorSanitizer, a short run of every fuzz target, and the
# threaded tests (the program against virtual keys, the virtual key itself) built with
# ThreadSanitizer.
#
# The full run needs root (CI runs as root): the desktop tests run the program as an ordinary
# user, make mount namespaces and device nodes, and give files to another user. Where a test
# cannot do that (not root, unshare or mount refused) it is skipped, and a skipped test fails
# the run: QUORVEX_ALLOW_SKIPS=1 lets skips through, and says which tests did not run.
# Each ctest run's output is kept in build/ctest-logs/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

logs=build/ctest-logs
mkdir -p "$logs"
rm -f "$logs"/*.log
skipped_runs=()

# run_ctest NAME CTEST-ARGUMENTS...: ctest, its output also written to $logs/NAME.log. A failed
# test ends the script (pipefail); a test that did not run (ctest's "***Skipped", and its list
# "The following tests did not run:", which takes GTEST_SKIP too) is named here and fails the
# script at the end, unless QUORVEX_ALLOW_SKIPS=1.
run_ctest() {
  local name=$1
  shift
  local log=$logs/$name.log
  ctest "$@" 2>&1 | tee "$log"
  if grep -q -E -e '^The following tests did not run:' -e '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*Skipped' "$log"; then
    echo "== $name: tests that did not run (see $log):"
    awk '/^The following tests did not run:/ { listing = 1; next } listing && /^[ \t]+[0-9]+ - / { print; next } { listing = 0 }' "$log"
    skipped_runs+=("$name")
  fi
}

configure_and_build() {  # build-dir sanitizers [targets...]
  local build=$1 sanitizers=$2
  shift 2
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEX_SANITIZE="$sanitizers"
  cmake --build "$build" --parallel 2 ${1:+--target "$@"}
}

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: all tests"
configure_and_build build/test address,undefined
run_ctest sanitizers --no-tests=error --test-dir build/test --output-on-failure --parallel 2 --timeout 300 -LE faults

# Every flow with a fault at each step; the cases mostly wait for time limits and screen
# changes, so more of them run at once than there are cores.
echo "== The fault table (AddressSanitizer + UndefinedBehaviorSanitizer)"
run_ctest fault-table --no-tests=error --test-dir build/test --output-on-failure --parallel 6 --timeout 300 -L faults

echo "== Fuzz smoke: every fuzz target on its corpus and regressions"
scripts/fuzz.sh smoke

echo "== ThreadSanitizer: the threaded tests"
configure_and_build build/tsan thread integration_tests gui_tests fault_table_tests reference_trace_tests \
  window_thread_tests virtualkey_tests virtual-key quorvex2
export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp second_deadlock_stack=1"
# Of the fault table, the key pulled out at every step (workers, the key monitor and the window
# all act at once there) and every flow with another client on the key.
run_ctest tsan-fault-table --no-tests=error --test-dir build/tsan --output-on-failure --parallel 6 --timeout 300 -L faults -R '_unplug( |$)|_another_client( |$)'
# The GUI tests at device pixel ratio 2 draw differently but thread alike: they stay out. So does
# the Cancel pressed while the enrolment screen fades in: the fade lasts 0.2 s, which the slowed
# frames of this build leave behind before the test can press.
run_ctest tsan --no-tests=error --test-dir build/tsan --output-on-failure --parallel 2 --timeout 300 -L 'integration|gui|virtualkey' -E '^ratio2\.|CancelTest.*WhileTheScreenComesIn'

if [ ${#skipped_runs[@]} -gt 0 ]; then
  if [ "${QUORVEX_ALLOW_SKIPS:-}" = 1 ]; then
    echo "== Tests were skipped (in: ${skipped_runs[*]}), let through by QUORVEX_ALLOW_SKIPS=1."
  else
    echo "== FAIL: tests were skipped (in: ${skipped_runs[*]}), listed above; ctest -V -R NAME in their" \
      "build folder says why. The full run needs root; QUORVEX_ALLOW_SKIPS=1 lets skips through."
    exit 1
  fi
fi
