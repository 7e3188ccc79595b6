#!/usr/bin/env bash
# Streaming answers end to end: plovrek serve in front of the loopback mock upstream.
#   chat_stream_e2e.sh PLOVREK MOCK_UPSTREAM
set -euo pipefail
plovrek="$1"
mock="$2"
for v in $(env | grep -o '^PLOVREK_[A-Z_]*' || true); do unset "$v"; done
work=$(mktemp -d)
mock_pid=
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill -9 "$server_pid" 2>/dev/null || true
  if [ -n "$mock_pid" ]; then
    kill -TERM "$mock_pid" 2>/dev/null || true
    wait "$mock_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
source "$(dirname "$0")/../support/log_is_text.sh"
# SIGTERM and up to 60 s for a clean exit; a server that hangs has its stacks shown. Its log is
# checked before the next server writes over it.
stop_server() {
  kill -TERM "$server_pid"
  for _ in $(seq 1 600); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$server_pid" 2>/dev/null; then
    gdb -p "$server_pid" -batch -ex 'thread apply all bt 40' >>"$work/server.log" 2>&1 || true
    fail "server did not stop within 60 s"
  fi
  local status=0
  wait "$server_pid" || status=$?
  server_pid=
  log_is_text "$work/server.log" || fail "the server log is not text"
  return "$status"
}
fail() {
  echo "FAIL: $*" >&2
  echo "--- server log" >&2
  cat "$work/server.log" >&2 || true
  echo "--- mock log" >&2
  cat "$work/mock.log" >&2 || true
  exit 1
}

timeout 10 "$mock" --help | grep -qxF 'usage: mock_upstream [--port N] [--help]' || fail "mock_upstream --help"
"$mock" >"$work/mock.log" &
mock_pid=$!
for _ in $(seq 1 300); do
  grep -q listening "$work/mock.log" && break
  sleep 0.1
done
upstream=$(awk '/listening/ {print $3}' "$work/mock.log")

# Serves one configuration whose model m1 calls the given mock path.
serve() {
  local path="$1" passthrough="$2" timeout="${3:-30000}"
  [ -n "$server_pid" ] && { stop_server || true; }
  cat >"$work/config.yaml" <<YAML
version: "v0.1"
defaults:
  default_model: m1
  include_cost_headers: true
  stream_passthrough: $passthrough
models:
  - name: m1
    provider: openai
    endpoints:
      - url: $upstream$path
        weight: 1
        timeout_ms: $timeout
    pricing:
      prompt_per_1m: 0.0
      completion_per_1m: 0.0
  - name: m2
    provider: openai
    endpoints:
      - url: $upstream/v1/error
        weight: 1
signals:
  keyword:
    - name: never
      keywords: ["zzz-never-matches"]
rules:
  - name: never
    priority: 1
    conditions:
      - signal: keyword.never
        value: true
    action:
      strategy: default
      primary_model: m2
YAML
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  : >"$work/server.log"
  PLOVREK_SKIP_MODEL_DOWNLOAD=1 PLOVREK_LOG=warn,plovrek=debug NO_COLOR=1 \
    "$plovrek" serve --quiet --config "$work/config.yaml" --port "$port" 2>"$work/server.log" &
  server_pid=$!
  for _ in $(seq 1 300); do
    grep -q "Starting HTTP server on 127.0.0.1:$port" "$work/server.log" && return 0
    sleep 0.1
  done
  fail "server did not start"
}

n=0
# Waits up to 10 s for a line of /metrics matching the pattern: a stream is accounted after its
# last byte has left, so the client may ask before the count is made.
metrics_show() {
  for _ in $(seq 1 100); do
    curl -s --max-time 10 "http://127.0.0.1:$port/metrics" | grep -q "$1" && return 0
    sleep 0.1
  done
  return 1
}

ask() {  # ask EXTRA_JSON [curl options...]: one streaming request with its own prompt
  local extra="$1"
  shift
  n=$((n + 1))
  local seen
  seen=$(grep -c '^request ' "$work/mock.log" || true)
  curl -sN --max-time 30 -D "$work/h" "$@" -d "{\"model\":\"x\",\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}],\"stream\":true$extra}" \
    "http://127.0.0.1:$port/v1/chat/completions" >"$work/body" || true
  # Every request reaches the mock, which logs it from a polling loop: wait (bounded) for its line.
  for _ in $(seq 1 50); do
    [ "$(grep -c '^request ' "$work/mock.log" || true)" -gt "$seen" ] && break
    sleep 0.1
  done
}
last_upstream_body() { grep '^request ' "$work/mock.log" | tail -1 | cut -d' ' -f5-; }
chunk() {
  printf 'data: {"id":"chatcmpl-mock","object":"chat.completion.chunk","created":1700000000,"model":"mock","choices":[{"index":0,"delta":{"content":"%s"},"finish_reason":null}]}\n\n' "$1"
}
usage_chunk='data: {"id":"chatcmpl-mock","object":"chat.completion.chunk","created":1700000000,"model":"mock","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}}'

# Passthrough: upstream bytes re-framed, comment kept, usage chunk dropped, one [DONE].
serve /v1/stream-usage true
ask ""
headers=$(tr -d '\r' <"$work/h" | grep -E '^(content-type|cache-control|x-accel-buffering|x-plovrek-[a-z-]+):' || true)
expected_headers='content-type: text/event-stream
cache-control: no-cache
x-accel-buffering: no
x-plovrek-cost: 0.000000
x-plovrek-model: m1
x-plovrek-tokens-prompt: 7
x-plovrek-tokens-completion: 0'
[ "$headers" = "$expected_headers" ] || fail "passthrough headers: $headers"
{ chunk Hel; printf ': keepalive\n\n'; chunk lo; printf 'data: [DONE]\n\n'; } >"$work/expected"
cmp -s "$work/body" "$work/expected" || fail "passthrough body: $(cat "$work/body")"
last_upstream_body | grep -q '"stream":true' || fail "upstream not asked to stream"
last_upstream_body | grep -q '"stream_options":{"include_usage":true}' || fail "no stream_options upstream"

# With include_usage the usage chunk is forwarded; an upstream [DONE] appears once.
serve /v1/stream-done true
ask ',"stream_options":{"include_usage":true}'
grep -qF "$usage_chunk" "$work/body" || fail "usage chunk not forwarded: $(cat "$work/body")"
[ "$(grep -c '^data: \[DONE\]$' "$work/body")" = 1 ] || fail "[DONE] not exactly once"

# Mid-stream time-out: the error event and [DONE] after the first chunk.
serve /v1/stream-pause true 500
ask ""
{
  chunk Hello
  printf '%s\n\n' 'data: {"error":{"message":"Model '"'m1'"' timed out","type":"upstream_timeout","code":"upstream_timeout"}}'
  printf 'data: [DONE]\n\n'
} >"$work/expected"
cmp -s "$work/body" "$work/expected" || fail "time-out body: $(cat "$work/body")"
metrics_show '^plovrek_model_request_errors_total{.*reason="timeout".*} 1$' || fail "time-out not counted"

# Replay with passthrough off: the message, the finish reason, the usage chunk include_usage asks
# for and [DONE]; no x-accel-buffering, upstream called buffered.
serve /v1/echo false
ask ',"stream_options":{"include_usage":true}'
grep -qi '^x-accel-buffering' "$work/h" && fail "replay carries x-accel-buffering"
grep -qi '^content-type: text/event-stream' "$work/h" || fail "replay not an event stream"
grep -q '"stream":false' <<<"$(last_upstream_body)" || fail "replay upstream call not buffered"
grep -q 'stream_options' <<<"$(last_upstream_body)" && fail "replay upstream call kept stream_options"
[ "$(grep -c '^data: ' "$work/body")" = 4 ] || fail "replay is not four events: $(cat "$work/body")"
grep -q '"finish_reason":"stop"' "$work/body" || fail "replay without finish reason"
grep '^data: ' "$work/body" | sed -n 3p |
  grep -qE '"choices":\[\],"usage":\{"completion_tokens":[0-9]+,"prompt_tokens":[0-9]+,"total_tokens":[0-9]+\}\}$' ||
  fail "replay without the usage chunk before [DONE]: $(cat "$work/body")"
# Without include_usage the replay has no usage chunk.
ask ""
[ "$(grep -c '^data: ' "$work/body")" = 3 ] || fail "replay is not three events: $(cat "$work/body")"
grep -q '"usage"' "$work/body" && fail "replay carries usage unasked: $(cat "$work/body")"

# A model that answers a stream request with JSON: one request, whose answer is replayed.
serve /v1/chat/completions true
before=$(grep -c '^request ' "$work/mock.log")
ask ',"messages":[{"role":"user","content":"json please"}]'
# The mock logs a request from its own thread; give the line a bounded moment to land. The
# answer was complete before the ask returned, so no second request can follow.
for _ in $(seq 1 100); do
  after=$(grep -c '^request ' "$work/mock.log")
  [ $((after - before)) -ge 1 ] && break
  sleep 0.1
done
[ $((after - before)) = 1 ] || fail "expected one stream request, got $((after - before))"
grep -q '"content":"Hello from the mock."' "$work/body" || fail "degraded replay: $(cat "$work/body")"

# The client leaving: the upstream connection closes soon after, the usage is estimated.
serve /v1/paced true
ask "" --max-time 1
for _ in $(seq 1 100); do
  grep -q "^finished .* client_closed" "$work/mock.log" && break
  sleep 0.1
done
grep -q "^finished .* client_closed" "$work/mock.log" || fail "upstream not aborted"
# The forwarding task notices at once; a loaded machine may take a while.
for _ in $(seq 1 100); do
  grep -q "Client disconnected mid-stream; aborting upstream" "$work/server.log" && break
  sleep 0.1
done
grep -q "Client disconnected mid-stream; aborting upstream" "$work/server.log" || fail "no disconnect log"
metrics_show '^plovrek_usage_estimated_total{model="m1",reason="missing_usage"} 1$' ||
  fail "missing usage not counted"

# Failure before the first chunk (the upstream answered 500): a JSON 502 without cost headers,
# naming the model and not its endpoint.
serve /v1/error true
ask ""
head -1 "$work/h" | grep -q ' 502' || fail "expected 502"
grep -q '"code":"upstream_error"' "$work/body" || fail "502 body: $(cat "$work/body")"
grep -q "Model 'm1' failed" "$work/body" || fail "502 body: $(cat "$work/body")"
grep -q '127.0.0.1' "$work/body" && fail "502 body names the endpoint: $(cat "$work/body")"
grep -qi '^x-plovrek-' "$work/h" && fail "502 carries cost headers"

stop_server || fail "server did not stop cleanly"
echo "chat stream end-to-end test passed"
