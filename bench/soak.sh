#!/usr/bin/env bash
# A soak run: the program driven through CYCLES management cycles against a virtual key (each
# enrols a fingerprint and deletes it; every 10th also changes the PIN, every 25th unplugs and
# replugs the key, every 50th resets it and creates the PIN again; a cycle 0 first does each of
# these once), with the key checked after every task. Prints the resident memory, open file
# descriptors and threads after warm-up and at the end, next to their goals; exits non-zero
# when a cycle was wrong or a count grew.
#
#   bench/soak.sh [BUILD_DIR] [CYCLES]     (default build/release and 200)
#
# Runs on Qt's offscreen platform. A 200-cycle run takes a few minutes.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
cycles=${2:-200}

source bench/configure.sh
configure_bench_build "$build"
cmake --build "$build" --parallel 2 --target quorvex2-soak virtual-key

echo "goals: every cycle correct; memory growth after warm-up under 1 MB; file descriptors and threads constant"
export QT_QPA_PLATFORM=offscreen
exec "$build/bench/soak/quorvex2-soak" --cycles "$cycles" --failures "$build/soak-failures"
