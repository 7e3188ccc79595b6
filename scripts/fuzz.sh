#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs them.
#   scripts/fuzz.sh TARGET SECONDS [libFuzzer flags]  fuzz one target; new inputs are kept in
#                                                     build-fuzz/corpus/TARGET, crashes in
#                                                     build-fuzz/artifacts/TARGET/
#   scripts/fuzz.sh --regress SECONDS                 every target SECONDS over its committed
#                                                     corpus (used by scripts/test.sh)
#   scripts/fuzz.sh --list                            the target names
# Found crash inputs belong in fuzz/corpus/TARGET/ once fixed, so they stay regression cases.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

TARGETS=(chat_request config_loader tokens_file sse_parser upstream_answer answer_splice usage_query
  tokenizer safetensors pytorch_checkpoint state_dict_pickle http1_request upstream_exchange)

if [[ ${1:-} == --list ]]; then
  printf '%s\n' "${TARGETS[@]}"
  exit 0
fi
if [[ $# -lt 2 ]]; then
  echo "usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer flags] | --regress SECONDS | --list" >&2
  exit 2
fi

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/plovrek-ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# The readers must not start inference threads; one OpenMP thread keeps runs cheap.
export OMP_NUM_THREADS=1
if [[ -z ${ASAN_SYMBOLIZER_PATH:-} ]] && command -v llvm-symbolizer > /dev/null; then
  export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi
unset $(env | grep -o '^PLOVREK_[A-Z_]*' || true)

BUILD=build-fuzz
if [[ ! -f $BUILD/build.ninja ]]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE=fuzz/clang-toolchain.cmake \
    -DCMAKE_BUILD_TYPE=Debug -DPLOVREK_FUZZ=ON -DPLOVREK_TESTS=OFF -DPLOVREK_UNITY=ON \
    "${TEST_BUILD_FLAGS[@]}" > /dev/null
fi

# Common flags: inputs up to 64 KiB, a hang is an input that takes over 30 s (a loaded machine
# stalls runs for seconds).
FLAGS=(-max_len=65536 -timeout=30 -rss_limit_mb=2048 -print_final_stats=1)

# One target over its committed corpus for SECONDS; its scratch folder takes new inputs so the
# committed corpus stays as it is, and is kept with the log when the target fails.
regress_one() {
  local t=$1 seconds=$2 scratch
  scratch=$(mktemp -d)
  if ! "$BUILD/fuzz/fuzz_$t" "${FLAGS[@]}" -max_total_time="$seconds" \
      -artifact_prefix="$scratch/" "$scratch" "fuzz/corpus/$t" > "$scratch/log" 2>&1; then
    tail -n 60 "$scratch/log" >&2
    echo "fuzz target $t failed; the input is in $scratch" >&2
    return 1
  fi
  echo "fuzz $t: $(grep -o 'stat::number_of_executed_units: [0-9]*' "$scratch/log" | grep -o '[0-9]*$') runs"
  rm -rf "$scratch"
}

if [[ $1 == --regress ]]; then
  seconds=$2
  cmake --build "$BUILD" --target fuzz_all
  # As many targets at once as there are processors: each still has a processor of its own for
  # its SECONDS, so it runs as many inputs as it would alone.
  # nproc would count OMP_NUM_THREADS, set to 1 above, instead of the processors.
  jobs=$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)
  running=0 failed=0
  for t in "${TARGETS[@]}"; do
    if ((running >= jobs)); then
      wait -n || failed=1
      running=$((running - 1))
    fi
    regress_one "$t" "$seconds" &
    running=$((running + 1))
  done
  while ((running > 0)); do
    wait -n || failed=1
    running=$((running - 1))
  done
  exit $failed
fi

target=$1
seconds=$2
shift 2
if [[ ! " ${TARGETS[*]} " == *" $target "* ]]; then
  echo "unknown fuzz target '$target'; one of: ${TARGETS[*]}" >&2
  exit 2
fi
cmake --build "$BUILD" --target "fuzz_$target"
mkdir -p "$BUILD/corpus/$target" "$BUILD/artifacts/$target"
exec "$BUILD/fuzz/fuzz_$target" "${FLAGS[@]}" -max_total_time="$seconds" \
  -artifact_prefix="$BUILD/artifacts/$target/" "$@" "$BUILD/corpus/$target" "fuzz/corpus/$target"
