# Sourced by the benchmark scripts: configure_bench_build BUILD_DIR makes BUILD_DIR a build
# the benchmarks can use. A new folder is configured for measuring (RelWithDebInfo, no tests,
# no sanitizers); a folder configured before keeps its settings, with the benchmarks switched
# on where they were off.
configure_bench_build() {
  local build=$1
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEX_BUILD_TESTS=OFF \
      -DQUORVEX_BUILD_BENCH=ON >/dev/null
  elif ! grep -q '^QUORVEX_BUILD_BENCH:BOOL=ON$' "$build/CMakeCache.txt"; then
    cmake -S . -B "$build" -DQUORVEX_BUILD_BENCH=ON >/dev/null
  fi
}
