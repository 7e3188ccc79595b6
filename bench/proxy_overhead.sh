#!/usr/bin/env bash
# Measures what plovrek adds in front of an upstream, against two plain proxies in the same run:
# wrk against a loopback nginx that answers chat completions at once, directly, through an nginx
# reverse proxy, through HAProxy and through plovrek, at 1 and 64 connections, with the short
# prompt of bench/proxy/request.lua and the 8 KB conversation of bench/proxy/conversation.lua,
# plus the cache-hit path, the streamed answer's first byte and plovrek's resident memory. Each
# proxy's CPU time and voluntary context switches per request come from /proc before and after
# every run. The proxies run on the same processors with as many workers as there are of them;
# wrk and the upstream run on others, so that no proxy is helped or hurt by the load generator.
# The rounds of the proxies are interleaved and every figure is the median of the rounds.
#
# Environment: PLOVREK_BIN (default build/plovrek), DURATION seconds per wrk run (default 5),
# REPEATS rounds (default 3), STREAM_RUNS (default 20), SMOKE=1 for a short run that fails on
# any error answer (used by scripts/test.sh). PROXY_CPUS, WRK_CPUS and UPSTREAM_CPUS are
# `taskset -c` lists; those not set split the processors this script may use and the others do
# not take, half to the proxies and a quarter each to wrk and the upstream (on 8: 4, 2, 2), and
# with fewer than four they share, which the output says. Without haproxy installed its rows are
# skipped. Any run fails when plovrek's log holds a NUL byte or bytes that are not UTF-8.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=${PLOVREK_BIN:-build/plovrek}
duration=${DURATION:-5}
repeats=${REPEATS:-3}
stream_runs=${STREAM_RUNS:-20}
if [[ ${SMOKE:-0} == 1 ]]; then duration=1 repeats=1 stream_runs=3; fi

for tool in nginx wrk curl python3 pgrep taskset; do
  command -v "$tool" > /dev/null || { echo "missing $tool: run ./scripts/setup.sh" >&2; exit 1; }
done
[[ -x $bin ]] || { echo "missing $bin: run ./scripts/setup.sh" >&2; exit 1; }
have_haproxy=0
command -v haproxy > /dev/null && have_haproxy=1

source bench/proxy/upstream.sh
source tests/support/log_is_text.sh
median() { sort -g | awk '{a[NR]=$1} END {if (NR == 0) print 0; else print a[int((NR + 1) / 2)]}'; }
join_cpus() {  # processor... -> a `taskset -c` list, runs of consecutive ones as ranges: 8-11,14
  printf '%s\n' "$@" | awk 'NR > 1 && $1 == last + 1 {last = $1; next}
    {if (NR > 1) out = out sep(first, last) ","; first = last = $1}
    function sep(a, b) {return a == b ? a : a "-" b}
    END {print out sep(first, last)}'
}

# Processors: the lists given, and the rest of this script's own processors split among the roles
# left (weights 2, 1, 1 in the order proxy, wrk, upstream). A role left without a processor of
# its own shares the last one handed out.
read -ra allowed <<< \
  "$(cpu_list_expand "$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)")"
declare -A cpus_of=([proxy]=${PROXY_CPUS:-} [wrk]=${WRK_CPUS:-} [upstream]=${UPSTREAM_CPUS:-})
declare -A weight=([proxy]=2 [wrk]=1 [upstream]=1)
taken=" $(cpu_list_expand "${cpus_of[proxy]},${cpus_of[wrk]},${cpus_of[upstream]}") "
pool=()
for c in "${allowed[@]}"; do [[ $taken == *" $c "* ]] || pool+=("$c"); done
((${#pool[@]})) || pool=("${allowed[@]}")
unset_roles=()
total_weight=0
for role in proxy wrk upstream; do
  if [[ -z ${cpus_of[$role]} ]]; then
    unset_roles+=("$role")
    total_weight=$((total_weight + weight[$role]))
  fi
done
next=0
for i in "${!unset_roles[@]}"; do
  role=${unset_roles[$i]}
  left=$((${#pool[@]} - next))
  if ((i == ${#unset_roles[@]} - 1)); then
    count=$left
  else
    count=$((${#pool[@]} * weight[$role] / total_weight))
    ((count < 1)) && count=1
    ((count > left)) && count=$left
  fi
  if ((count == 0)); then
    cpus_of[$role]=${pool[$((${#pool[@]} - 1))]}
  else
    cpus_of[$role]=$(join_cpus "${pool[@]:next:count}")
    next=$((next + count))
  fi
done
proxy_cpus=${cpus_of[proxy]} wrk_cpus=${cpus_of[wrk]} upstream_cpus=${cpus_of[upstream]}
proxy_cores=$(cpu_list_count "$proxy_cpus")
wrk_threads=$(cpu_list_count "$wrk_cpus")
shared=()
for pair in proxy:wrk proxy:upstream wrk:upstream; do
  a=" $(cpu_list_expand "${cpus_of[${pair%:*}]}") " common=()
  for c in $(cpu_list_expand "${cpus_of[${pair#*:}]}"); do
    [[ $a == *" $c "* ]] && common+=("$c")
  done
  ((${#common[@]})) && shared+=("${pair%:*} and ${pair#*:} share $(join_cpus "${common[@]}")")
done

echo "load before: $(uptime)"
cpu_model=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
has_flag() { grep -qw "$1" /proc/cpuinfo && echo yes || echo no; }
echo "cpu: $cpu_model, $(nproc --all) processors, AVX2 $(has_flag avx2)," \
  "AVX-512 $(has_flag avx512f)"
plural() { if (($1 == 1)); then echo "$1 $2"; else echo "$1 $2s"; fi; }  # count word
echo "processors: proxies on $proxy_cpus ($proxy_cores), wrk on $wrk_cpus" \
  "($(plural "$wrk_threads" thread)), upstream nginx on $upstream_cpus" \
  "($(plural "$(cpu_list_count "$upstream_cpus")" worker))"
((${#shared[@]})) && echo "shared processors (the figures are rough):" \
  "$(printf '%s; ' "${shared[@]}" | sed 's/; $//')"

# The upstream answers a stream with 200 content chunks, a usage chunk and the end marker.
start_upstream bench 200 "$upstream_cpus"
direct=$upstream
start_nginx_proxy "$proxy_cores" "$proxy_cpus"
haproxy_note=""
if ((!have_haproxy)); then
  haproxy_note="HAProxy not installed (apt-get install haproxy): skipped"
elif ! start_haproxy "$proxy_cores" "$proxy_cpus"; then
  have_haproxy=0 haproxy_note="HAProxy did not start: skipped"
fi
[[ -n $haproxy_note ]] && echo "$haproxy_note"

sed "s|@UPSTREAM@|$direct|" bench/proxy/plovrek.yaml.in > "$work/plovrek.yaml"
proxy_port=$(free_port)
# `serve` runs a connection worker per processor it may use, so the pinning sets their number.
pin_to "$proxy_cpus"
"${pin[@]}" "$bin" serve --quiet --config "$work/plovrek.yaml" --port "$proxy_port" \
  2> "$work/serve.log" &
plovrek_pid=$!
pids+=("$plovrek_pid")
proxy="http://127.0.0.1:$proxy_port"
wait_for "$proxy/metrics"

clock_ticks=$(getconf CLK_TCK)
# The processes of the proxy a case goes through: plovrek, nginx's master and workers, HAProxy,
# or none.
proxy_pids() {  # case
  case $1 in
    plovrek | cache) echo "$plovrek_pid" ;;
    nginx) echo "$nginx_proxy_pid" $(pgrep -P "$nginx_proxy_pid") ;;
    haproxy) echo "$haproxy_pid" ;;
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
# "thread_id cpu_ticks" of every thread of a process.
thread_ticks() {  # pid
  local task
  for task in /proc/"$1"/task/*; do
    awk -v t="${task##*/}" '{sub(/^.*\) /, ""); print t, $12 + $13}' "$task/stat" 2> /dev/null ||
      true
  done
}
# How many threads ran at least a quarter of the busiest one's time between two thread_ticks.
busy_thread_count() {  # before after
  awk 'NR == FNR {b[$1] = $2; next} {d[$1] = $2 - b[$1]; if (d[$1] > m) m = d[$1]}
    END {for (t in d) if (m > 0 && d[t] * 4 >= m) n++; printf "%d", n}' <(echo "$1") <(echo "$2")
}

run_wrk() {  # url connections body fixed-prompt pid...: the RESULT line, with cpu_us= and vcs=
  local url=$1 conns=$2 body=$3 fixed=$4 threads=1 before after line
  shift 4
  ((conns > 1)) && threads=$((wrk_threads < conns ? wrk_threads : conns))
  before=$(usage_of "$@")
  line=$(BODY=$body FIXED_PROMPT=$fixed taskset -c "$wrk_cpus" wrk -t"$threads" -c"$conns" \
    -d"${duration}s" -s bench/proxy/request.lua "$url" | awk '/^RESULT/')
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

targets=(direct nginx)
((have_haproxy)) && targets+=(haproxy)
targets+=(plovrek cache)
url_of() {  # target
  case $1 in
    direct) echo "$direct" ;;
    nginx) echo "$nginx_proxy" ;;
    haproxy) echo "$haproxy" ;;
    *) echo "$proxy" ;;
  esac
}
sizes=(short conversation)

# Warm-up: connections, pools and caches settle before the first reading of memory (not in a
# smoke run, which checks answers, not figures).
warm_up=2
for target in nginx haproxy plovrek; do
  [[ ${SMOKE:-0} == 1 ]] && break
  [[ $target == haproxy ]] && ((!have_haproxy)) && continue
  for size in "${sizes[@]}"; do
    duration=$warm_up run_wrk "$(url_of "$target")/v1/chat/completions" 4 "$size" "" > /dev/null
  done
done
rss_start=$(rss_kib "$plovrek_pid")
plovrek_threads=$(find "/proc/$plovrek_pid/task" -mindepth 1 -maxdepth 1 | wc -l)

# Rounds outermost, so that every proxy's runs of a case are spread over the same stretch of time.
failures=0
busy_threads=""
declare -A results body_bytes
for _ in $(seq 1 "$repeats"); do
  for size in "${sizes[@]}"; do
    for conns in 1 64; do
      for target in "${targets[@]}"; do
        fixed=""
        [[ $target == cache ]] && fixed="What is the capital of France?"
        # Once, the threads of plovrek that work at 64 connections: its connection workers.
        watch_threads=0
        [[ $target == plovrek && $conns == 64 && -z $busy_threads ]] && watch_threads=1
        ((watch_threads)) && threads_before=$(thread_ticks "$plovrek_pid")
        # shellcheck disable=SC2046 # one word per process id
        line=$(run_wrk "$(url_of "$target")/v1/chat/completions" "$conns" "$size" "$fixed" \
          $(proxy_pids "$target"))
        if ((watch_threads)); then
          busy_threads=$(busy_thread_count "$threads_before" "$(thread_ticks "$plovrek_pid")")
        fi
        errors=$(field errors <<< " $line")
        [[ -z $errors || $errors != 0 ]] && failures=$((failures + 1))
        results[$size/$target/$conns]+="$line"$'\n'
        [[ $target == cache ]] || body_bytes[$size]=$(field body_bytes <<< " $line")
      done
    done
  done
done
rss_end=$(rss_kib "$plovrek_pid")
served=$(curl -s "$proxy/metrics" |
  awk '/^plovrek_requests_total/ {s += $NF} END {printf "%d", s}')

declare -A value
for key in "${!results[@]}"; do
  for name in rps p50_us p99_us cpu_us vcs; do
    value[$key/$name]=$(field "$name" <<< "${results[$key]}" | median)
  done
  [[ $key == */direct/* ]] && value[$key/cpu_us]="-" value[$key/vcs]="-"
done

stream_times() {  # url body -> "ttfb_us total_us" medians
  local ttfb=() total=()
  for _ in $(seq 1 "$stream_runs"); do
    read -r a b < <(taskset -c "$wrk_cpus" curl -sN -o /dev/null \
      -w '%{time_starttransfer} %{time_total}\n' -H 'content-type: application/json' -d "$2" "$1")
    ttfb+=("$a") total+=("$b")
  done
  echo "$(printf '%s\n' "${ttfb[@]}" | median | awk '{printf "%d", $1 * 1e6}')" \
    "$(printf '%s\n' "${total[@]}" | median | awk '{printf "%d", $1 * 1e6}')"
}
stream_body='{"model":"auto","stream":true,"messages":[{"role":"user",'
stream_body+='"content":"stream-case please"}]}'
# shellcheck disable=SC2034 # read through a reference in `streamed`
declare -A stream_ttfb stream_total
for target in direct nginx haproxy plovrek; do
  [[ $target == haproxy ]] && ((!have_haproxy)) && continue
  path=/sse/v1/chat/completions
  [[ $target == plovrek ]] && path=/v1/chat/completions
  read -r "stream_ttfb[$target]" "stream_total[$target]" \
    < <(stream_times "$(url_of "$target")$path" "$stream_body")
done
stream_events=$(curl -sN -H 'content-type: application/json' -d "$stream_body" \
  "$proxy/v1/chat/completions" | grep -c '^data: ' || true)

ratio() {  # a b: a / b, or "-" where either is missing
  awk -v a="$1" -v b="$2" \
    'BEGIN {if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b}'
}
added() { printf '%+d' "$((${1%.*} - ${2%.*}))"; }
added_cpu() {  # a b: a - b with one decimal, or "-" where either is missing
  awk -v a="$1" -v b="$2" 'BEGIN {if (a == "-" || b == "-") print "-"; else printf "%+.1f", a - b}'
}
v() { echo "${value[$1/$2]}"; }  # key name

nginx_version=$(nginx -v 2>&1 | sed 's|.*/||')
proxies="nginx $nginx_version with $(plural "$proxy_cores" worker)"
if ((have_haproxy)); then
  proxies+=", HAProxy $(haproxy -v | awk 'NR == 1 {print $3}')"
  proxies+=" with $(plural "$proxy_cores" thread)"
else
  proxies+=", $haproxy_note"
fi
echo "plovrek proxy overhead: ${duration}s per run, median of $repeats interleaved rounds;" \
  "$proxies; plovrek with $plovrek_threads threads, $busy_threads of them busy at 64" \
  "connections (its connection workers: one per processor it may use, $proxy_cores)"
declare -A size_name=([short]="short prompt" [conversation]="8 KB conversation")
row='%-8s %6s %10s %8s %8s %8s %8s %9s %9s %10s %8s %8s\n'
for size in "${sizes[@]}"; do
  echo
  echo "${size_name[$size]} (${body_bytes[$size]}-byte body)"
  # shellcheck disable=SC2059 # the format is the row's
  printf "$row" case conns "req/s" "p50 us" "p99 us" "rps/dir" "rps/ngx" "+p50 dir" "+p50 ngx" \
    "cpu us/rq" "cpu/ngx" "vcs/rq"
  for conns in 1 64; do
    for target in "${targets[@]}"; do
      k=$size/$target/$conns d=$size/direct/$conns n=$size/nginx/$conns
      # shellcheck disable=SC2059
      printf "$row" "$target" "$conns" "$(v "$k" rps)" "$(v "$k" p50_us)" "$(v "$k" p99_us)" \
        "$(ratio "$(v "$k" rps)" "$(v "$d" rps)")" "$(ratio "$(v "$k" rps)" "$(v "$n" rps)")" \
        "$(added "$(v "$k" p50_us)" "$(v "$d" p50_us)")" \
        "$(added "$(v "$k" p50_us)" "$(v "$n" p50_us)")" "$(v "$k" cpu_us)" \
        "$(ratio "$(v "$k" cpu_us)" "$(v "$n" cpu_us)")" "$(v "$k" vcs)"
    done
  done
done

# The issue's view: each proxy against nginx, both bodies, and what the larger body adds.
echo
echo "against nginx: req/s and CPU a request at 64 connections, p50 at 1 (direct p50" \
  "$(v short/direct/1 p50_us) us short, $(v conversation/direct/1 p50_us) us 8 KB)"
row='%-8s %-5s %9s %6s %9s %8s %9s %6s %9s %6s\n'
# shellcheck disable=SC2059
printf "$row" proxy body "req/s@64" "x ngx" "p50@1 us" "+ngx us" "cpu@64 us" "x ngx" \
  "+cpu 8KB" "x ngx"
for target in "${targets[@]}"; do
  [[ $target == direct ]] && continue
  for size in "${sizes[@]}"; do
    k=$size/$target n=$size/nginx body=short more="" more_ratio=""
    if [[ $size == conversation ]]; then
      body="8 KB"
      more=$(added_cpu "$(v "$k/64" cpu_us)" "$(v "short/$target/64" cpu_us)")
      more_ratio=$(ratio "$more" "$(added_cpu "$(v "$n/64" cpu_us)" "$(v short/nginx/64 cpu_us)")")
    fi
    # shellcheck disable=SC2059
    printf "$row" "$target" "$body" "$(v "$k/64" rps)" \
      "$(ratio "$(v "$k/64" rps)" "$(v "$n/64" rps)")" "$(v "$k/1" p50_us)" \
      "$(added "$(v "$k/1" p50_us)" "$(v "$n/1" p50_us)")" \
      "$(v "$k/64" cpu_us)" "$(ratio "$(v "$k/64" cpu_us)" "$(v "$n/64" cpu_us)")" \
      "$more" "$more_ratio"
  done
done
echo "(+cpu 8KB: the CPU a request the 8 KB body adds to the short prompt's at 64 connections)"

echo
streamed() {  # figures: "direct 538, nginx 581, ... us" from stream_ttfb or stream_total
  local -n of=$1
  local text="" target
  for target in direct nginx haproxy plovrek; do
    [[ -n ${of[$target]:-} ]] && text+=", $target ${of[$target]}"
  done
  echo "${text#, } us"
}
echo "streaming (201 events): first byte $(streamed stream_ttfb)" \
  "(plovrek $(added "${stream_ttfb[plovrek]}" "${stream_ttfb[direct]}") over direct," \
  "$(added "${stream_ttfb[plovrek]}" "${stream_ttfb[nginx]}") over nginx);" \
  "whole answer $(streamed stream_total); $stream_events data lines through plovrek"
echo "plovrek resident memory: $((rss_start / 1024)) MiB after warm-up," \
  "$((rss_end / 1024)) MiB after $served requests"
((failures > 0)) && echo "$failures wrk runs saw errors or non-2xx answers"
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
