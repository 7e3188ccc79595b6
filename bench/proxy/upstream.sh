# Shared by bench/proxy_overhead.sh and scripts/soak.sh (sourced, from the repository root):
# a scratch folder removed on exit with every process listed in `pids`, loopback helpers, the
# nginx upstream of bench/proxy/nginx.conf.in and a plain nginx reverse proxy in front of it.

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

# Starts nginx with the fixed JSON answer and, under /sse, an event stream of CHUNKS content
# chunks, a usage chunk and the end marker; sets `upstream` to its base address.
start_upstream() {  # NAME CHUNKS
  local name="$1" chunks="$2" sse="" i port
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
  sed -e "s|@DIR@|$work|g" -e "s|@PORT@|$port|g" bench/proxy/nginx.conf.in > "$work/nginx.conf"
  nginx -p "$work" -e "$work/nginx-error.log" -c "$work/nginx.conf" &
  pids+=($!)
  upstream="http://127.0.0.1:$port"
  wait_for "$upstream/v1/chat/completions"
}

# Starts a plain nginx reverse proxy with WORKERS worker processes in front of `upstream`
# (bench/proxy/nginx-proxy.conf.in); sets `nginx_proxy` to its base address and
# `nginx_proxy_pid` to its master process.
start_nginx_proxy() {  # WORKERS
  local port
  port=$(free_port)
  sed -e "s|@DIR@|$work|g" -e "s|@PORT@|$port|g" -e "s|@UPSTREAM_PORT@|${upstream##*:}|g" \
    -e "s|@WORKERS@|$1|g" bench/proxy/nginx-proxy.conf.in > "$work/nginx-proxy.conf"
  nginx -p "$work" -e "$work/nginx-proxy-error.log" -c "$work/nginx-proxy.conf" &
  nginx_proxy_pid=$!
  pids+=("$nginx_proxy_pid")
  nginx_proxy="http://127.0.0.1:$port"
  wait_for "$nginx_proxy/v1/chat/completions"
}
