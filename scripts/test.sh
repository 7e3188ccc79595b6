#!/usr/bin/env bash
# Builds the Debug build with AddressSanitizer and UBSan in build-test/ and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

# On first use, what building and only the tests and benchmarks need.
install_packages "${RUNTIME_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/plovrek-ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
# Leak reports of the test binaries are wanted; OpenMP's thread pool keeps state on purpose.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# No include runs up the module order.
scripts/check_layers.sh

cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPLOVREK_SANITIZE=ON -DPLOVREK_TESTS=ON \
  -DPLOVREK_BENCH=ON -DPLOVREK_WERROR="${PLOVREK_WERROR:-OFF}" -DPLOVREK_UNITY=ON \
  "${TEST_BUILD_FLAGS[@]}"
cmake --build build-test
if ! ctest --test-dir build-test --output-on-failure -j "$(nproc)"; then
  # The failing tests' own output once more, after ctest's summary, where a log's tail shows it.
  while IFS=: read -r _ name; do
    echo "---- output of $name (last 60 lines) ----"
    awk -v test="$name" '$0 ~ "^[0-9]+/[0-9]+ Test: " test "$" { on = 1; next }
      on && /^<end of output>$/ { exit } on' build-test/Testing/Temporary/LastTest.log | tail -n 60
  done < build-test/Testing/Temporary/LastTestsFailed.log
  exit 1
fi
# Every fuzz target a few seconds over its committed corpus (clang build in build-fuzz/), so
# inputs that once crashed stay regression cases.
scripts/fuzz.sh --regress 5
# Smoke run of the embedding benchmark on a tiny model; nothing timed is asserted.
build-test/bench/embedding_throughput --shape=tiny --benchmark_min_time=0.01 > /dev/null
# Smoke run of the proxy benchmark (nginx upstream, wrk): fails on any error answer.
PLOVREK_BIN=build-test/plovrek SMOKE=1 bench/proxy_overhead.sh > /dev/null
build-test/bench/hot_path --benchmark_min_time=0.01 > /dev/null
