#!/usr/bin/env bash
# Measures plovrek serving with its local-model signals: random-weight models of the real shapes
# (bench/inference/make_models.py: MiniLM-L6 sentence embeddings, a ModernBERT-base fact-check
# classifier, a BERT-base domain classifier) in the files the loader reads, and `serve` in front
# of the loopback nginx upstream of bench/proxy/upstream.sh, which answers at once. Three
# configurations, each with rules on its signals: the embedding signal alone, the fact-check
# classifier alone, all three. For each, wrk at 1, 8 and 32 connections with an 18-word and a
# 198-word prompt, a text of its own per request: requests per second, p50 and p99, plovrek's CPU
# time per request (/proc/PID/stat before and after, once the server is idle again) and the load
# average before each point.
#
# Environment: PLOVREK_BIN (default build/plovrek), DURATION seconds per point (default 10),
# WARMUP seconds of load per prompt before the first point of a configuration (default 3),
# MODELS_DIR to keep the generated models between runs (written when missing or stale; default a
# scratch folder), CASES, CONNECTIONS and WORDS to run some of the points (defaults
# "embedding fact-check all", "1 8 32" and "18 198"), PYTHON (default: the first of python3 on
# PATH and /usr/bin/python3 that imports numpy), SMOKE=1 for tiny models, 1 s and one point per
# configuration. Any answer other than 200 and any signal error fails the run. Pin it with
# `taskset -c CPUS bench/router_inference.sh`: every process it starts inherits the set.
#
# Then the reference, where PYTHON imports torch and bench/inference/reference has its
# onnxruntime-node (`npm ci --ignore-scripts --prefix bench/inference/reference`): the same
# weights exported to ONNX (bench/inference/export_onnx.py, once per models folder) and run by
# bench/inference/reference/harness.js at the same points, one session run per request (the
# best thread split it tries) and dynamically batched, each beside plovrek's req/s and p50 with
# the ratios plovrek/reference. REFERENCE_TRIAL seconds per split tried (default 2, at most
# DURATION); the best is measured for DURATION.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=${PLOVREK_BIN:-build/plovrek}
duration=${DURATION:-10}
warmup=${WARMUP:-3}
shape=real
read -r -a cases <<< "${CASES:-embedding fact-check all}"
read -r -a connections <<< "${CONNECTIONS:-1 8 32}"
read -r -a prompts <<< "${WORDS:-18 198}"
reference_warmup=1
if [[ ${SMOKE:-0} == 1 ]]; then
  duration=1 warmup=1 shape=tiny connections=(8) prompts=(198) reference_warmup=0.2
fi
reference_trial=$(awk -v t="${REFERENCE_TRIAL:-2}" -v d="$duration" 'BEGIN {print t < d ? t : d}')

for tool in nginx wrk curl; do
  command -v "$tool" > /dev/null || { echo "missing $tool: run ./scripts/setup.sh" >&2; exit 1; }
done
[[ -x $bin ]] || { echo "missing $bin: build it (or set PLOVREK_BIN)" >&2; exit 1; }
# A python3 of pyenv or a virtual environment may come first on PATH without Debian's numpy.
python=${PYTHON:-}
if [[ -z $python ]]; then
  for candidate in python3 /usr/bin/python3; do
    if "$candidate" -c 'import numpy' 2> /dev/null; then python=$candidate; break; fi
  done
fi
[[ -n $python ]] || { echo "no python3 with numpy: apt-get install python3-numpy" >&2; exit 1; }

source bench/proxy/upstream.sh
source tests/support/log_is_text.sh

# --- Models -------------------------------------------------------------------------------------

models=${MODELS_DIR:-$work/models}
# Written again whenever the generator, the prompts (their words are in the vocabularies) or the
# shape differ from the stamped ones.
stamp="$shape $(cat bench/inference/make_models.py bench/inference/prompt-*.txt | sha256sum)"
if [[ ! -f $models/stamp || $(< "$models/stamp") != "$stamp" ]]; then
  if [[ -d $models && ! -f $models/stamp && -n $(ls -A "$models") ]]; then
    echo "$models is not empty and holds no models of this script: not writing there" >&2
    exit 1
  fi
  echo "writing $shape models to $models"
  rm -rf "$models"
  "$python" bench/inference/make_models.py "$models" --shape "$shape" bench/inference/prompt-*.txt
  echo "$stamp" > "$models/stamp"
fi

# --- Machine ------------------------------------------------------------------------------------

cpu_model=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
flags=$(awk -F': ' '/^flags/ {print $2; exit}' /proc/cpuinfo)
has() { [[ " $flags " == *" $1 "* ]] && echo yes || echo no; }
echo "cpu: $cpu_model; $(nproc) processors here (of $(getconf _NPROCESSORS_ONLN));" \
  "avx512f $(has avx512f), avx2 $(has avx2)"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# --- Server -------------------------------------------------------------------------------------

start_upstream inference 1
clock_ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$1/stat"; }  # utime + stime

# Waits until the process used at most one clock tick in 0.2 s (at most 30 s): requests wrk
# left behind are finished before the next reading.
wait_idle() {  # pid
  local last now
  last=$(cpu_ticks "$1")
  for _ in $(seq 1 150); do
    sleep 0.2
    now=$(cpu_ticks "$1")
    ((now - last <= 1)) && return 0
    last=$now
  done
  echo "warning: plovrek still busy 30 s after the load stopped" >&2
}

# The sum of a series' samples whose labels contain FILTER (default: all of them).
metric_sum() {  # port name [filter]
  curl -s "http://127.0.0.1:$1/metrics" | awk -v name="$2" -v filter="${3:-}" '
    index($0, name "{") == 1 && (filter == "" || index($0, filter)) {s += $NF}
    END {printf "%d", s}'
}
# Signal evaluations finished; every signal of these configurations runs a local model.
evaluations=plovrek_signal_extraction_duration_seconds_count
# Requests whose signals ran: each configuration has one fact-check or one embedding signal, or
# one of each. A request wrk leaves unanswered at its end counts here with its work, although
# plovrek_requests_total may miss it (one cancelled while its signals ran is not counted there).
handled() {  # port
  local checks embeddings
  checks=$(metric_sum "$1" "$evaluations" 'signal_type="fact_check"')
  embeddings=$(metric_sum "$1" "$evaluations" 'signal_type="embedding"')
  echo $((checks > embeddings ? checks : embeddings))
}

serve_pid=""
serve_port=""
serve_log=""
start_server() {  # case
  local config="$work/$1.yaml"
  sed "s|@UPSTREAM@|$upstream|" bench/inference/models.yaml.in > "$config"
  sed "s|@MODELS@|$models|g" "bench/inference/$1.yaml.in" >> "$config"
  serve_port=$(free_port)
  serve_log="$work/serve-$1.log"
  # The fact-check model is found in the model cache; a dead hub makes sure nothing is fetched.
  PLOVREK_ONNX_MODELS_DIR="$models/hub" HF_ENDPOINT="http://127.0.0.1:$(free_port)" \
    "$bin" serve --quiet --config "$config" --port "$serve_port" 2> "$serve_log" &
  serve_pid=$!
  pids+=("$serve_pid")
  for _ in $(seq 1 600); do
    curl -s -o /dev/null "http://127.0.0.1:$serve_port/metrics" && return 0
    if ! kill -0 "$serve_pid" 2> /dev/null; then
      echo "$1: plovrek stopped at start-up" >&2
      tail -20 "$serve_log" >&2
      exit 1
    fi
    sleep 0.05
  done
  echo "$1: no answer from plovrek on port $serve_port" >&2
  exit 1
}
stop_server() {  # case
  echo "$1: plovrek resident memory $(($(rss_kib "$serve_pid") / 1024)) MiB"
  kill -TERM "$serve_pid"
  wait "$serve_pid" || true
  log_is_text "$serve_log"
}

# The first request loads the models: it must answer 200 with every signal evaluated cleanly.
first_request() {  # case
  local body status started
  body=$(sed 's/{n}/0/' bench/inference/prompt-18.txt)
  body="{\"model\":\"auto\",\"messages\":[{\"role\":\"user\",\"content\":\"$body\"}]}"
  started=$(date +%s.%N)
  status=$(curl -s -o /dev/null -w '%{http_code}' -H 'content-type: application/json' \
    -d "$body" "http://127.0.0.1:$serve_port/v1/chat/completions")
  echo "$1: first request (models load) $status in" \
    "$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}') s"
  local errors
  errors=$(metric_sum "$serve_port" plovrek_signal_errors_total)
  if [[ $status != 200 || $errors != 0 ]]; then
    echo "$1: the first request answered $status with $errors signal errors" >&2
    tail -20 "$serve_log" >&2
    exit 1
  fi
}

run_wrk() {  # prompt-words connections seconds
  local threads=$(($2 < 4 ? $2 : 4))
  PROMPT_FILE="bench/inference/prompt-$1.txt" wrk -t"$threads" -c"$2" -d"$3s" --timeout 120s \
    -s bench/inference/request.lua "http://127.0.0.1:$serve_port/v1/chat/completions" \
    | awk '/^RESULT/'
}
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<< " $2"; }

# --- Points -------------------------------------------------------------------------------------

row() { printf '%-10s %5s %5s %9s %8s %8s %9s %6s %8s %6s %6s %7s  %s' "$@"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b == 0) print "-"; else printf "%.2f", a / b}'; }
ms() { awk -v us="$1" 'BEGIN {printf "%.1f", us / 1000}'; }
failures=0
rows=()
declare -A measured  # "case words conns" -> "req/s p50-ms" of plovrek
for case in "${cases[@]}"; do
  start_server "$case"
  first_request "$case"
  for words in "${prompts[@]}"; do run_wrk "$words" 8 "$warmup" > /dev/null; done
  for words in "${prompts[@]}"; do
    for conns in "${connections[@]}"; do
      wait_idle "$serve_pid"
      load=$(cut -d' ' -f1-3 /proc/loadavg)
      ticks_before=$(cpu_ticks "$serve_pid")
      handled_before=$(handled "$serve_port")
      errors_before=$(metric_sum "$serve_port" plovrek_signal_errors_total)
      evaluated_before=$(metric_sum "$serve_port" "$evaluations")
      line=$(run_wrk "$words" "$conns" "$duration")
      wait_idle "$serve_pid"
      ticks_after=$(cpu_ticks "$serve_pid")
      handled_requests=$(($(handled "$serve_port") - handled_before))
      signal_errors=$(($(metric_sum "$serve_port" plovrek_signal_errors_total) - errors_before))
      evaluated=$(($(metric_sum "$serve_port" "$evaluations") - evaluated_before))
      non200=$(field non200 "$line")
      errors=$(field errors "$line")
      if [[ -z $line || $non200 != 0 || $errors != 0 || $signal_errors != 0 ]]; then
        failures=$((failures + 1))
      fi
      cpu_ms=$(awk -v t=$((ticks_after - ticks_before)) -v hz="$clock_ticks" \
        'BEGIN {print t * 1000 / hz}')
      measured["$case $words $conns"]="$(field rps "$line") $(ms "$(field p50_us "$line")")"
      rows+=("$(row "$case" "$words" "$conns" "$(field rps "$line")" \
        "$(ms "$(field p50_us "$line")")" "$(ms "$(field p99_us "$line")")" \
        "$(ratio "$cpu_ms" "$handled_requests")" "$(ratio "$evaluated" "$handled_requests")" \
        "$(field requests "$line")" "$non200" "$errors" "$signal_errors" "$load")")
      echo "${rows[-1]}"
    done
  done
  stop_server "$case"
done

# --- Reference ----------------------------------------------------------------------------------

reference=bench/inference/reference
# What the reference needs; empty when all is there.
reference_missing() {
  if ! "$python" -c 'import torch' 2> /dev/null; then
    echo "$python cannot import torch (apt-get install python3-torch, and PYTHON=/usr/bin/python3" \
      "where another python3 comes first)"
  elif ! command -v node > /dev/null; then
    echo "no node"
  elif ! node -e "require.resolve('onnxruntime-node', {paths: ['$reference']})" 2> /dev/null; then
    echo "no onnxruntime-node in $reference (npm ci --ignore-scripts --prefix $reference)"
  fi
}

# The same weights in ONNX, written again whenever the models or the exporter change, and
# checked against torch once written.
export_reference() {
  local onnx=$models/onnx
  local onnx_stamp
  onnx_stamp="$(< "$models/stamp") $(sha256sum < bench/inference/export_onnx.py)"
  if [[ ! -f $onnx/stamp || $(< "$onnx/stamp") != "$onnx_stamp" ]]; then
    echo "exporting the $shape models to $onnx"
    rm -rf "$onnx"
    "$python" bench/inference/export_onnx.py "$models" "$onnx"
    node "$reference/harness.js" --check --onnx "$onnx"
    echo "$onnx_stamp" > "$onnx/stamp"
  fi
}

compare_row() {
  printf '%-10s %5s %5s %9s %7s  %9s %7s %6s %6s %6s  %9s %7s %6s %6s %6s' "$@"
}

# For each point of plovrek: the reference's req/s, p50 and thread split (sessions x threads) in
# each mode, and plovrek's req/s and p50 over the reference's.
reference_comparison() {
  local missing
  missing=$(reference_missing)
  if [[ -n $missing ]]; then
    echo "reference comparison skipped: $missing"
    return 0
  fi
  export_reference
  local clients case words line result version tokens conns point rps p50 mode ref_rps ref_p50
  local -a figures comparisons=()
  clients=$(IFS=,; echo "${connections[*]}")
  version=$(node -p "require(require.resolve('onnxruntime-node/package.json',
    {paths: ['$reference']})).version")
  echo "reference: onnxruntime-node $version, ${reference_trial}s per thread split tried"
  for case in "${cases[@]}"; do
    for words in "${prompts[@]}"; do
      result="$work/reference-$case-$words.txt"
      node "$reference/harness.js" --case "$case" --models "$models" --onnx "$models/onnx" \
        --prompt "bench/inference/prompt-$words.txt" --clients "$clients" \
        --duration "$duration" --trial "$reference_trial" --warmup "$reference_warmup" \
        --processors "$(nproc)" > "$result"
      tokens=$(sed -n 's/^REFERENCE .* tokens=\([0-9+]*\).*/\1/p' "$result" | head -1)
      echo "reference: $case, $words words ($tokens tokens)"
      for conns in "${connections[@]}"; do
        point="$case $words $conns"
        read -r rps p50 <<< "${measured[$point]}"
        figures=()
        for mode in per-request batched; do
          line=$(awk -v c="$conns" -v m="$mode" \
            '/^REFERENCE/ && index($0, " clients=" c " ") && index($0, " mode=" m " ")' "$result")
          if [[ -z $line ]]; then
            figures+=(- - - - -)
            continue
          fi
          ref_rps=$(field rps "$line")
          ref_p50=$(ms "$(field p50_us "$line")")
          figures+=("$ref_rps" "$ref_p50" "$(field sessions "$line")x$(field threads "$line")" \
            "$(ratio "$rps" "$ref_rps")" "$(ratio "$p50" "$ref_p50")")
        done
        comparisons+=("$(compare_row "$case" "$words" "$conns" "$rps" "$p50" "${figures[@]}")")
        echo "${comparisons[-1]}"
      done
    done
  done

  echo
  echo "reference: the same models run by onnxruntime-node, ${duration}s per point;" \
    "x: plovrek / reference"
  compare_row case words conns "req/s" "p50 ms" "run req/s" "p50 ms" split "x rps" "x p50" \
    "bat req/s" "p50 ms" split "x rps" "x p50"
  echo
  printf '%s\n' "${comparisons[@]}"
}

echo
echo "plovrek with local models: $shape shapes, ${duration}s per point, $(nproc) processors"
row case words conns "req/s" "p50 ms" "p99 ms" "cpu ms/rq" "sig/rq" requests non200 errors \
  sig.err "load before"
echo
printf '%s\n' "${rows[@]}"
reference_comparison
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

if ((failures > 0)); then
  echo "$failures points saw answers other than 200, socket errors or signal errors" >&2
  exit 1
fi
