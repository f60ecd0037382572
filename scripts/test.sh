#!/usr/bin/env bash
# Sets up a fresh Debian machine and runs every test: the whole suite built with
# AddressSanitizer and UndefinedBehaviorSanitizer, a short run of every fuzz target, and the
# threaded tests (the program against virtual keys, the virtual key itself) built with
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

configure_and_build() {  # build-dir sanitizers [targets...]
  local build=$1 sanitizers=$2
  shift 2
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEX_SANITIZE="$sanitizers"
  cmake --build "$build" --parallel 2 ${1:+--target "$@"}
}

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: all tests"
configure_and_build build/test address,undefined
ctest --test-dir build/test --output-on-failure --parallel 2 --timeout 300 -LE faults

# Every flow with a fault at each step; the cases mostly wait for time limits and screen
# changes, so more of them run at once than there are cores.
echo "== The fault table (AddressSanitizer + UndefinedBehaviorSanitizer)"
ctest --test-dir build/test --output-on-failure --parallel 6 --timeout 300 -L faults

echo "== Fuzz smoke: every fuzz target on its corpus and regressions"
scripts/fuzz.sh smoke

echo "== ThreadSanitizer: the threaded tests"
configure_and_build build/tsan thread integration_tests gui_tests fault_table_tests virtualkey_tests virtual-key quorvex2
export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp second_deadlock_stack=1"
# Of the fault table, the key pulled out at every step (workers, the key monitor and the window
# all act at once there) and every flow with another client on the key.
ctest --test-dir build/tsan --output-on-failure --parallel 6 --timeout 300 -L faults -R '_unplug( |$)|_another_client( |$)'
# The GUI tests at device pixel ratio 2 draw differently but thread alike: they stay out.
ctest --test-dir build/tsan --output-on-failure --parallel 2 --timeout 300 -L 'integration|gui|virtualkey' -E '^ratio2\.'
