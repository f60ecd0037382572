#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEX_SANITIZE=address,undefined
cmake --build "$build" --parallel 2
ctest --test-dir "$build" --output-on-failure --parallel 2 --timeout 300
