#!/usr/bin/env bash
# Builds the server side under ThreadSanitizer in build-tsan/ and runs the tests of the modules
# that threads share: server (HTTP/1 and HTTP/2), models (the HTTP client), cache, metrics, usage,
# utils (async runtime, logging) and cli, the signals tests of the inference gate, its batches and
# the model states (not the models' numerics: instrumented kernels take minutes a pass), plus the
# end-to-end scripts against the built binary.
#   scripts/tsan.sh             all of them
#   scripts/tsan.sh FILTER      only the tests whose name matches FILTER (ctest -R)
# Not part of scripts/test.sh: a second full build next to the ASan one does not fit CI's time on
# a two-core machine. Run it by hand after changes to threads, workers or shared state.
set -euo pipefail
cd "$(dirname "$0")/.."

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/plovrek-ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

BUILD=build-tsan
# The first report ends the process with a failure. Reports go to files, one per process, since
# the end-to-end scripts and the tests that start the binary do not show a child's standard
# error; they are printed at the end. The suppressions cover uninstrumented third-party code only.
REPORTS=$PWD/$BUILD/tsan-reports
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 history_size=4 \
suppressions=$PWD/scripts/tsan.supp log_path=$REPORTS/report}"
# -O1 keeps TSan's slowdown bearable; the frames stay readable.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DPLOVREK_TSAN=ON -DPLOVREK_TESTS=ON -DPLOVREK_BENCH=OFF \
  -DPLOVREK_WERROR="${PLOVREK_WERROR:-ON}" > /dev/null

LABELS=(server models cache metrics usage utils cli e2e)
METRICS_SUITES=()
for d in tests/metrics/process/*/; do METRICS_SUITES+=("metrics_$(basename "$d")_tests"); done
TARGETS=(plovrek mock_upstream classify signals_tests "${METRICS_SUITES[@]}")
SIGNALS_TESTS='BatchQueue|RunGatedBlocking|InferenceTeam|ResolveInferenceConcurrency|EmbeddingSignal|EvaluatorRegistry|Precompute|ModelState[.]|ClassifierModelState|SequenceClassifierState'

for l in "${LABELS[@]}"; do
  [[ $l == e2e ]] || TARGETS+=("${l}_tests")
done
cmake --build "$BUILD" --parallel "${TSAN_BUILD_JOBS:-$(nproc)}" --target "${TARGETS[@]}"

label_regex="^($(IFS='|'; echo "${LABELS[*]}"))\$"
status=0
ctest --test-dir "$BUILD" --output-on-failure -j "${TSAN_JOBS:-4}" -L "$label_regex" \
  ${1:+-R "$1"} || status=$?
ctest --test-dir "$BUILD" --output-on-failure -j "${TSAN_JOBS:-4}" -L '^signals$' \
  -R "${1:-$SIGNALS_TESTS}" || status=$?
if compgen -G "$REPORTS/report*" > /dev/null; then
  cat "$REPORTS"/report* >&2
  echo "ThreadSanitizer reported the above (also in $REPORTS)" >&2
  status=1
fi
exit $status
