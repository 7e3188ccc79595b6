#!/usr/bin/env bash
# Measures what plovrek adds in front of an upstream: wrk against a loopback nginx that answers
# chat completions at once, directly and through plovrek, at 1 and 64 connections, plus the
# cache-hit path, the streamed answer's first byte and plovrek's resident memory.
#
# Environment: PLOVREK_BIN (default build/plovrek), DURATION seconds per wrk run (default 5),
# REPEATS runs per case, median reported (default 3), STREAM_RUNS (default 20),
# SMOKE=1 for a short run that fails on any error answer (used by scripts/test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."


bin=${PLOVREK_BIN:-build/plovrek}
duration=${DURATION:-5}
repeats=${REPEATS:-3}
stream_runs=${STREAM_RUNS:-20}
if [[ ${SMOKE:-0} == 1 ]]; then duration=1 repeats=1 stream_runs=3; fi

for tool in nginx wrk curl python3; do
  command -v "$tool" > /dev/null || { echo "missing $tool: run ./scripts/setup.sh" >&2; exit 1; }
done
[[ -x $bin ]] || { echo "missing $bin: run ./scripts/setup.sh" >&2; exit 1; }

source bench/proxy/upstream.sh
median() { sort -g | awk '{a[NR]=$1} END {if (NR == 0) print 0; else print a[int((NR + 1) / 2)]}'; }

# The upstream answers a stream with 200 content chunks, a usage chunk and the end marker.
start_upstream bench 200
direct=$upstream

sed "s|@UPSTREAM@|$direct|" bench/proxy/plovrek.yaml.in > "$work/plovrek.yaml"
proxy_port=$(free_port)
"$bin" serve --quiet --config "$work/plovrek.yaml" --port "$proxy_port" 2> "$work/serve.log" &
plovrek_pid=$!
pids+=("$plovrek_pid")
proxy="http://127.0.0.1:$proxy_port"
wait_for "$proxy/metrics"

run_wrk() {  # url connections [fixed prompt]
  local threads=1
  (($2 > 1)) && threads=4
  FIXED_PROMPT=${3:-} wrk -t"$threads" -c"$2" -d"${duration}s" -s bench/proxy/request.lua "$1" \
    | awk '/^RESULT/'
}
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p"; }

# Warm-up: connections, pools and caches settle before the first reading of memory.
run_wrk "$proxy/v1/chat/completions" 4 > /dev/null
rss_start=$(rss_kib "$plovrek_pid")

failures=0
declare -A rps p50 p99
for conns in 1 64; do
  for target in direct plovrek cache; do
    url="$proxy/v1/chat/completions"
    [[ $target == direct ]] && url="$direct/v1/chat/completions"
    fixed=""
    [[ $target == cache ]] && fixed="What is the capital of France?"
    results=()
    for _ in $(seq 1 "$repeats"); do results+=("$(run_wrk "$url" "$conns" "$fixed")"); done
    for line in "${results[@]}"; do
      errors=$(field errors <<< " $line")
      [[ -z $errors || $errors != 0 ]] && failures=$((failures + 1))
    done
    key="$target/$conns"
    rps[$key]=$(for l in "${results[@]}"; do field rps <<< " $l"; done | median)
    p50[$key]=$(for l in "${results[@]}"; do field p50_us <<< " $l"; done | median)
    p99[$key]=$(for l in "${results[@]}"; do field p99_us <<< " $l"; done | median)
  done
done
rss_end=$(rss_kib "$plovrek_pid")
served=$(curl -s "$proxy/metrics" | awk '/^plovrek_requests_total/ {s += $NF} END {printf "%d", s}')

stream_times() {  # url body -> "ttfb_us total_us" medians
  local ttfb=() total=()
  for _ in $(seq 1 "$stream_runs"); do
    read -r a b < <(curl -sN -o /dev/null -w '%{time_starttransfer} %{time_total}\n' \
      -H 'content-type: application/json' -d "$2" "$1")
    ttfb+=("$a") total+=("$b")
  done
  echo "$(printf '%s\n' "${ttfb[@]}" | median | awk '{printf "%d", $1 * 1e6}')" \
    "$(printf '%s\n' "${total[@]}" | median | awk '{printf "%d", $1 * 1e6}')"
}
stream_body='{"model":"auto","stream":true,"messages":[{"role":"user","content":"stream-case please"}]}'
read -r direct_ttfb direct_total < <(stream_times "$direct/sse/v1/chat/completions" "$stream_body")
read -r proxy_ttfb proxy_total < <(stream_times "$proxy/v1/chat/completions" "$stream_body")
stream_events=$(curl -sN -H 'content-type: application/json' -d "$stream_body" \
  "$proxy/v1/chat/completions" | grep -c '^data: ' || true)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b == 0) print "-"; else printf "%.2f", a / b}'; }
echo "plovrek proxy overhead: $(nproc) cores, ${duration}s per run, median of $repeats"
printf '%-12s %6s %12s %10s %10s %10s\n' case conns "req/s" "p50 us" "p99 us" "rps ratio"
for conns in 1 64; do
  for target in direct plovrek cache; do
    key="$target/$conns"
    printf '%-12s %6s %12s %10s %10s %10s\n' "$target" "$conns" "${rps[$key]}" "${p50[$key]}" \
      "${p99[$key]}" "$(ratio "${rps[$key]}" "${rps[direct/$conns]}")"
  done
  echo "added p50 at $conns: $((${p50[plovrek/$conns]%.*} - ${p50[direct/$conns]%.*})) us," \
    "added p99: $((${p99[plovrek/$conns]%.*} - ${p99[direct/$conns]%.*})) us"
done
echo "streaming (201 events): first byte direct $direct_ttfb us, plovrek $proxy_ttfb us" \
  "(+$((proxy_ttfb - direct_ttfb)) us); total direct $direct_total us, plovrek $proxy_total us;" \
  "$stream_events data lines through plovrek"
echo "plovrek resident memory: $((rss_start / 1024)) MiB after warm-up," \
  "$((rss_end / 1024)) MiB after $served requests"

if [[ ${SMOKE:-0} == 1 ]] && ((failures > 0)); then
  echo "smoke run: $failures wrk runs saw errors or non-2xx answers" >&2
  tail -20 "$work/serve.log" >&2
  exit 1
fi
