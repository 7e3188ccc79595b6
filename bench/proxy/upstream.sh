# Shared by bench/proxy_overhead.sh, bench/router_inference.sh and scripts/soak.sh (sourced, from
# the repository root): a scratch folder removed on exit with every process listed in `pids`,
# loopback helpers, the nginx upstream of bench/proxy/nginx.conf.in, and a plain nginx reverse
# proxy and HAProxy in front of it. A CPUS argument is a `taskset -c` list (`8-11,14`) the
# process and its workers are pinned to; empty, they run where the caller may.

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2> /dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_for() {  # url
  for _ in $(seq 1 200); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.05
  done
  echo "no answer from $1" >&2
  exit 1
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# The processors of a `taskset -c` list, one a word: `8-10,14` -> `8 9 10 14`.
cpu_list_expand() {  # LIST
  local part parts out=()
  IFS=, read -ra parts <<< "$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then
      mapfile -t -O "${#out[@]}" out < <(seq "${part%-*}" "${part#*-}")
    elif [[ -n $part ]]; then
      out+=("$part")
    fi
  done
  echo "${out[*]}"
}
cpu_list_count() { local cpus; read -ra cpus <<< "$(cpu_list_expand "$1")"; echo "${#cpus[@]}"; }
# Sets `pin` to the command prefix that pins to CPUS, empty when CPUS is. A prefix rather than a
# wrapper function, so that `"${pin[@]}" cmd &` leaves the command's own process id in `$!`.
pin_to() {  # CPUS
  pin=()
  if [[ -n $1 ]]; then pin=(taskset -c "$1"); fi
}

# Starts nginx with the fixed JSON answer and, under /sse, an event stream of CHUNKS content
# chunks, a usage chunk and the end marker; sets `upstream` to its base address. Pinned to CPUS,
# it runs a worker per processor of the list, otherwise two.
start_upstream() {  # NAME CHUNKS [CPUS]
  local name="$1" chunks="$2" on="${3:-}" workers=2 sse="" i port
  if [[ -n $on ]]; then workers=$(cpu_list_count "$on"); fi
  for i in $(seq 1 "$chunks"); do
    sse+="data: {\"id\":\"chatcmpl-$name\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
    sse+="\"model\":\"$name-model\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"token$i \"},"
    sse+="\"finish_reason\":null}]}"$'\n\n'
  done
  sse+="data: {\"id\":\"chatcmpl-$name\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
  sse+="\"model\":\"$name-model\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],"
  sse+="\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":$chunks,\"total_tokens\":$((12 + chunks))}}"$'\n\n'
  sse+="data: [DONE]"$'\n\n'
  port=$(free_port)
  mkdir -p "$work/body" "$work/static/sse/v1/chat"
  printf '%s' "$sse" > "$work/static/sse/v1/chat/completions"
  chmod -R a+rX "$work"
  sed -e "s|@DIR@|$work|g" -e "s|@PORT@|$port|g" -e "s|@WORKERS@|$workers|g" \
    bench/proxy/nginx.conf.in > "$work/nginx.conf"
  pin_to "$on"
  "${pin[@]}" nginx -p "$work" -e "$work/nginx-error.log" -c "$work/nginx.conf" &
  pids+=($!)
  upstream="http://127.0.0.1:$port"
  wait_for "$upstream/v1/chat/completions"
}

# Starts a plain nginx reverse proxy with WORKERS worker processes in front of `upstream`
# (bench/proxy/nginx-proxy.conf.in); sets `nginx_proxy` to its base address and
# `nginx_proxy_pid` to its master process.
start_nginx_proxy() {  # WORKERS [CPUS]
  local port
  port=$(free_port)
  sed -e "s|@DIR@|$work|g" -e "s|@PORT@|$port|g" -e "s|@UPSTREAM_PORT@|${upstream##*:}|g" \
    -e "s|@WORKERS@|$1|g" bench/proxy/nginx-proxy.conf.in > "$work/nginx-proxy.conf"
  pin_to "${2:-}"
  "${pin[@]}" nginx -p "$work" -e "$work/nginx-proxy-error.log" -c "$work/nginx-proxy.conf" &
  nginx_proxy_pid=$!
  pids+=("$nginx_proxy_pid")
  nginx_proxy="http://127.0.0.1:$port"
  wait_for "$nginx_proxy/v1/chat/completions"
}

# Starts HAProxy with THREADS threads in front of `upstream` (bench/proxy/haproxy.cfg.in), in the
# foreground as one process; sets `haproxy` to its base address and `haproxy_pid` to the process.
# Fails, with HAProxy's messages on stderr, when it exits or does not answer.
start_haproxy() {  # THREADS [CPUS]
  local port
  port=$(free_port)
  sed -e "s|@PORT@|$port|g" -e "s|@UPSTREAM_PORT@|${upstream##*:}|g" -e "s|@THREADS@|$1|g" \
    bench/proxy/haproxy.cfg.in > "$work/haproxy.cfg"
  pin_to "${2:-}"
  "${pin[@]}" haproxy -db -f "$work/haproxy.cfg" 2> "$work/haproxy.log" &
  haproxy_pid=$!
  pids+=("$haproxy_pid")
  haproxy="http://127.0.0.1:$port"
  for _ in $(seq 1 200); do
    curl -s -o /dev/null "$haproxy/v1/chat/completions" && return 0
    kill -0 "$haproxy_pid" 2> /dev/null || break
    sleep 0.05
  done
  echo "haproxy did not answer at $haproxy:" >&2
  cat "$work/haproxy.log" >&2
  return 1
}
