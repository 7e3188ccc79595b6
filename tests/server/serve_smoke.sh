#!/usr/bin/env bash
# Serves the starter template on a free loopback port, scrapes /metrics, stops with SIGTERM.
set -euo pipefail
binary="$1"
source_dir="$2"
for v in $(env | grep -o '^PLOVREK_[A-Z_]*' || true); do unset "$v"; done
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
log=$(mktemp)
trap 'rm -f "$log"; [ -n "${pid:-}" ] && kill -9 "$pid" 2>/dev/null || true' EXIT

"$binary" serve --quiet --config "$source_dir/config/templates/config.template.yaml" --port "$port" 2>"$log" &
pid=$!
for _ in $(seq 1 100); do
  grep -q "Starting HTTP server on 127.0.0.1:$port" "$log" && break
  sleep 0.1
done
body=$(curl -sf "http://127.0.0.1:$port/metrics")
grep -q '^plovrek_build_info{version="0.1.5"} 1$' <<<"$body"
grep -q '^# TYPE plovrek_active_connections gauge$' <<<"$body"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
grep -q "Shutdown signal received, starting graceful shutdown" "$log"
if [ "$status" -ne 0 ]; then
  cat "$log" >&2
  exit 1
fi
source "$source_dir/tests/support/log_is_text.sh"
log_is_text "$log"
echo "serve smoke test passed"
