#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the program and runs it; arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEX_BUILD_TESTS=OFF
cmake --build "$build" --parallel 2 --target quorvex2
exec "$build/proj.linux/quorvex2" "$@"
