#!/usr/bin/env bash
# Measures what plovrek adds in front of an upstream: wrk against a loopback nginx that answers
# chat completions at once, directly, through a plain nginx reverse proxy and through plovrek, at
# 1 and 64 connections, plus the cache-hit path, the streamed answer's first byte and plovrek's
# resident memory. Each proxy's CPU time and voluntary context switches per request come from
# /proc before and after every run.
#
# Environment: PLOVREK_BIN (default build/plovrek), DURATION seconds per wrk run (default 5),
# REPEATS runs per case, median reported (default 3), STREAM_RUNS (default 20),
# SMOKE=1 for a short run that fails on any error answer (used by scripts/test.sh). Any run
# fails when plovrek's log holds a NUL byte or bytes that are not UTF-8.
set -euo pipefail
cd "$(dirname "$0")/.."


bin=${PLOVREK_BIN:-build/plovrek}
duration=${DURATION:-5}
repeats=${REPEATS:-3}
stream_runs=${STREAM_RUNS:-20}
if [[ ${SMOKE:-0} == 1 ]]; then duration=1 repeats=1 stream_runs=3; fi

for tool in nginx wrk curl python3 pgrep; do
  command -v "$tool" > /dev/null || { echo "missing $tool: run ./scripts/setup.sh" >&2; exit 1; }
done
[[ -x $bin ]] || { echo "missing $bin: run ./scripts/setup.sh" >&2; exit 1; }

source bench/proxy/upstream.sh
source tests/support/log_is_text.sh
median() { sort -g | awk '{a[NR]=$1} END {if (NR == 0) print 0; else print a[int((NR + 1) / 2)]}'; }

echo "load before: $(uptime)"

# The upstream answers a stream with 200 content chunks, a usage chunk and the end marker.
start_upstream bench 200
direct=$upstream
# The plain proxy gets half the cores, from 2 to 4 workers.
nginx_workers=$(($(nproc) / 2))
((nginx_workers < 2)) && nginx_workers=2
((nginx_workers > 4)) && nginx_workers=4
start_nginx_proxy "$nginx_workers"

sed "s|@UPSTREAM@|$direct|" bench/proxy/plovrek.yaml.in > "$work/plovrek.yaml"
proxy_port=$(free_port)
"$bin" serve --quiet --config "$work/plovrek.yaml" --port "$proxy_port" 2> "$work/serve.log" &
plovrek_pid=$!
pids+=("$plovrek_pid")
proxy="http://127.0.0.1:$proxy_port"
wait_for "$proxy/metrics"

clock_ticks=$(getconf CLK_TCK)
# The processes of the proxy a case goes through: plovrek, nginx's master and workers, or none.
proxy_pids() {  # case
  case $1 in
    plovrek | cache) echo "$plovrek_pid" ;;
    nginx) echo "$nginx_proxy_pid" $(pgrep -P "$nginx_proxy_pid") ;;
  esac
}
# "cpu_ticks voluntary_switches" summed over the processes and all their threads: user+system
# time from /proc/PID/stat (fields 14 and 15), switches from every thread's status.
usage_of() {  # pid...
  local ticks=0 switches=0 pid
  for pid in "$@"; do
    ticks=$((ticks + $(awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$pid/stat")))
    switches=$((switches + $(cat /proc/"$pid"/task/*/status 2> /dev/null \
      | awk '/^voluntary_ctxt_switches/ {s += $2} END {printf "%d", s}')))
  done
  echo "$ticks $switches"
}

run_wrk() {  # url connections fixed-prompt pid...: the RESULT line, with cpu_us= and vcs= per request
  local url=$1 conns=$2 fixed=$3 threads=1 before after line
  shift 3
  ((conns > 1)) && threads=4
  before=$(usage_of "$@")
  line=$(FIXED_PROMPT=$fixed wrk -t"$threads" -c"$conns" -d"${duration}s" \
    -s bench/proxy/request.lua "$url" | awk '/^RESULT/')
  after=$(usage_of "$@")
  if (($# > 0)); then
    awk -v line="$line" -v b="$before" -v a="$after" -v hz="$clock_ticks" 'BEGIN {
      split(b, x, " "); split(a, y, " ")
      n = line; sub(/.*requests=/, "", n); sub(/ .*/, "", n); n += 0
      if (n == 0) { print line " cpu_us=0 vcs=0"; exit }
      printf "%s cpu_us=%.1f vcs=%.2f\n", line, (y[1] - x[1]) * 1e6 / hz / n, (y[2] - x[2]) / n
    }'
  else
    echo "$line"
  fi
}
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p"; }

# Warm-up: connections, pools and caches settle before the first reading of memory.
run_wrk "$proxy/v1/chat/completions" 4 "" > /dev/null
run_wrk "$nginx_proxy/v1/chat/completions" 4 "" > /dev/null
rss_start=$(rss_kib "$plovrek_pid")

cases=(direct nginx plovrek cache)
failures=0
declare -A rps p50 p99 cpu vcs
for conns in 1 64; do
  for target in "${cases[@]}"; do
    case $target in
      direct) url="$direct/v1/chat/completions" ;;
      nginx) url="$nginx_proxy/v1/chat/completions" ;;
      *) url="$proxy/v1/chat/completions" ;;
    esac
    fixed=""
    [[ $target == cache ]] && fixed="What is the capital of France?"
    results=()
    for _ in $(seq 1 "$repeats"); do
      # shellcheck disable=SC2046 # one word per process id
      results+=("$(run_wrk "$url" "$conns" "$fixed" $(proxy_pids "$target"))")
    done
    for line in "${results[@]}"; do
      errors=$(field errors <<< " $line")
      [[ -z $errors || $errors != 0 ]] && failures=$((failures + 1))
    done
    key="$target/$conns"
    for name in rps p50_us p99_us cpu_us vcs; do
      value=$(for l in "${results[@]}"; do field "$name" <<< " $l"; done | median)
      [[ $target == direct && ($name == cpu_us || $name == vcs) ]] && value="-"
      case $name in
        rps) rps[$key]=$value ;;
        p50_us) p50[$key]=$value ;;
        p99_us) p99[$key]=$value ;;
        cpu_us) cpu[$key]=$value ;;
        vcs) vcs[$key]=$value ;;
      esac
    done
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
read -r nginx_ttfb nginx_total < <(stream_times "$nginx_proxy/sse/v1/chat/completions" "$stream_body")
read -r proxy_ttfb proxy_total < <(stream_times "$proxy/v1/chat/completions" "$stream_body")
stream_events=$(curl -sN -H 'content-type: application/json' -d "$stream_body" \
  "$proxy/v1/chat/completions" | grep -c '^data: ' || true)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b == 0) print "-"; else printf "%.2f", a / b}'; }
added() { printf '%+d' "$((${1%.*} - ${2%.*}))"; }
echo "plovrek proxy overhead: $(nproc) cores, ${duration}s per run, median of $repeats;" \
  "nginx proxy with $nginx_workers workers"
printf '%-8s %6s %10s %8s %8s %8s %8s %9s %9s %10s %8s\n' case conns "req/s" "p50 us" \
  "p99 us" "rps/dir" "rps/ngx" "+p50 dir" "+p50 ngx" "cpu us/rq" "vcs/rq"
for conns in 1 64; do
  for target in "${cases[@]}"; do
    key="$target/$conns"
    printf '%-8s %6s %10s %8s %8s %8s %8s %9s %9s %10s %8s\n' "$target" "$conns" "${rps[$key]}" \
      "${p50[$key]}" "${p99[$key]}" "$(ratio "${rps[$key]}" "${rps[direct/$conns]}")" \
      "$(ratio "${rps[$key]}" "${rps[nginx/$conns]}")" \
      "$(added "${p50[$key]}" "${p50[direct/$conns]}")" \
      "$(added "${p50[$key]}" "${p50[nginx/$conns]}")" "${cpu[$key]}" "${vcs[$key]}"
  done
  echo "added by plovrek at $conns: p50 $(added "${p50[plovrek/$conns]}" "${p50[direct/$conns]}") us" \
    "over direct, $(added "${p50[plovrek/$conns]}" "${p50[nginx/$conns]}") us over nginx;" \
    "p99 $(added "${p99[plovrek/$conns]}" "${p99[direct/$conns]}") us over direct," \
    "$(added "${p99[plovrek/$conns]}" "${p99[nginx/$conns]}") us over nginx"
done
echo "streaming (201 events): first byte direct $direct_ttfb us, nginx $nginx_ttfb us," \
  "plovrek $proxy_ttfb us ($(added "$proxy_ttfb" "$direct_ttfb") us over direct," \
  "$(added "$proxy_ttfb" "$nginx_ttfb") us over nginx); total direct $direct_total us," \
  "nginx $nginx_total us, plovrek $proxy_total us;" \
  "$stream_events data lines through plovrek"
echo "plovrek resident memory: $((rss_start / 1024)) MiB after warm-up," \
  "$((rss_end / 1024)) MiB after $served requests"
echo "load after: $(uptime)"

# plovrek stops first, so that its log is whole when it is checked.
kill -TERM "$plovrek_pid"
wait "$plovrek_pid" || true
if [[ ${SMOKE:-0} == 1 ]] && ((failures > 0)); then
  echo "smoke run: $failures wrk runs saw errors or non-2xx answers" >&2
  tail -20 "$work/serve.log" >&2
  exit 1
fi
log_is_text "$work/serve.log"
