#!/usr/bin/env bash
# HTTP/2 with prior knowledge on the serve port, end to end over curl, in front of the loopback
# mock upstream: the same answers as over HTTP/1.1, an upgrade offer served as HTTP/1.1, the
# bearer-token 401 without connection headers, streamed chats, a client leaving mid-stream, and
# an open stream finishing through the drain at SIGTERM.
#   http2_e2e.sh PLOVREK MOCK_UPSTREAM SOURCE_DIR
set -uo pipefail
plovrek="$1"
mock="$2"
source_dir="$3"
for v in $(env | grep -o '^PLOVREK_[A-Z_]*' || true); do unset "$v"; done
unset ALICE_TOKEN http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

work=$(mktemp -d)
mock_pid=
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill -9 "$server_pid" 2>/dev/null
  if [ -n "$mock_pid" ]; then
    kill -TERM "$mock_pid" 2>/dev/null
    wait "$mock_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
dump_logs() {
  echo "--- server log" >&2
  cat serve.log >&2
  echo "--- mock log" >&2
  cat mock.log >&2
}
give_up() {
  fail "$*"
  dump_logs
  exit 1
}
# wait_for SECONDS COMMAND...: polls every 0.1 s until the command succeeds.
wait_for() {
  local rounds=$(($1 * 10))
  shift
  for _ in $(seq 1 "$rounds"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

"$mock" >mock.log &
mock_pid=$!
wait_for 10 grep -q listening mock.log || give_up "mock upstream did not start"
upstream=$(awk '/listening/ {print $3}' mock.log)

# The default model streams 100 chunks 100 ms apart; the coding rule's model answers at once.
cp "$source_dir"/tests/fixtures/auth/*.yaml .
fixture_url='http://127.0.0.1:9/v1/chat/completions'
sed -e "0,\|$fixture_url|s||$upstream/v1/paced|" -e "s|$fixture_url|$upstream/v1/chat/completions|" \
  auth.yaml >config.yaml
grep -qF "$upstream/v1/paced" config.yaml && grep -qF "$upstream/v1/chat/completions" config.yaml ||
  give_up "config not rewritten"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
ALICE_TOKEN=s3cret NO_COLOR=1 "$plovrek" serve --quiet --config config.yaml --port "$port" \
  2>serve.log &
server_pid=$!
wait_for 20 grep -q "Starting HTTP server on 127.0.0.1:$port" serve.log || give_up "server did not start"

base="http://127.0.0.1:$port"
h2=(curl --http2-prior-knowledge --max-time 10 -s)
auth=(-H 'authorization: Bearer s3cret' -H 'content-type: application/json')
stream_request='{"model":"auto","messages":[{"role":"user","content":"hello"}],"stream":true}'
# curl writes an HTTP/2 status line with a blank after the code.
first_line() { head -n 1 "$1" | sed 's/[[:space:]]*$//'; }
# The number of the mock's latest request to /v1/paced.
last_paced() { awk '/^request [0-9]+ POST \/v1\/paced / {n = $2} END {print n}' mock.log; }

# --- /metrics: the same exposition over both protocols ---
"${h2[@]}" -i "$base/metrics" >metrics2
[ "$(first_line metrics2)" = "HTTP/2 200" ] || fail "metrics over HTTP/2: $(first_line metrics2)"
grep -qi '^content-type: text/plain; version=0.0.4' metrics2 || fail "metrics content-type"
curl --max-time 10 -s "$base/metrics" >metrics1
build_info=$(grep '^plovrek_build_info{' metrics1)
[[ "$build_info" =~ ^plovrek_build_info\{version=\"[^\"]+\"\}\ 1$ ]] ||
  fail "build_info over HTTP/1.1: '$build_info'"
[ "$(tr -d '\r' <metrics2 | grep '^plovrek_build_info{')" = "$build_info" ] ||
  fail "build_info differs over HTTP/2"

# --- HTTP/1.1 on the same port, with and without an upgrade offer ---
for mode in "" --http2; do
  got=$(curl --max-time 10 -s $mode -o /dev/null -w '%{http_version} %{http_code}' "$base/metrics")
  [ "$got" = "1.1 200" ] || fail "curl $mode: '$got'"
done

# --- routing errors over HTTP/2 ---
got=$("${h2[@]}" -o /dev/null -w '%{http_version} %{http_code}' "$base/nope")
[ "$got" = "2 404" ] || fail "/nope: '$got'"
got=$("${h2[@]}" -D h -o /dev/null -w '%{http_version} %{http_code}' -X POST "$base/metrics")
[ "$got" = "2 405" ] || fail "POST /metrics: '$got'"
tr -d '\r' <h | grep -qx 'allow: GET' || fail "POST /metrics without allow: GET"

# --- the bearer-token layer over HTTP/2 ---
expected_401='{"error":{"message":"Invalid or missing authentication token","type":"invalid_request_error","code":"invalid_api_key"}}'
# The answer comes before the body is read, then a reset with NO_ERROR; curl 7.88 reports such a
# reset as a failure (exit 92) when it arrives before curl has sent the body, so that is retried.
for _ in 1 2 3 4 5; do
  rc=0
  got=$("${h2[@]}" -D h -w '\n%{http_code}' -d '{}' "$base/v1/chat/completions") || rc=$?
  [ "$rc" = 92 ] || break
done
[ "$got" = "$expected_401"$'\n401' ] || fail "401 body: '$got'"
[ "$(first_line h)" = "HTTP/2 401" ] || fail "401 status line: $(first_line h)"
grep -qi '^content-type: application/json' h || fail "401 content-type"
! grep -qi '^www-authenticate' h || fail "401 carries www-authenticate"
! grep -qi '^connection' h || fail "401 carries connection"

got=$("${h2[@]}" -D h -w '\n%{http_code}' "${auth[@]}" \
  -d '{"model":"auto","messages":[{"role":"user","content":"write code"}]}' \
  "$base/v1/chat/completions")
[ "${got##*$'\n'}" = 200 ] || fail "authorised chat: '$got'"
grep -qF '"content":"Hello from the mock."' <<<"$got" || fail "authorised chat body: '$got'"
[ "$(first_line h)" = "HTTP/2 200" ] || fail "authorised chat status line: $(first_line h)"

# --- a streamed chat: headers, chunks as the mock sends them, one [DONE] ---
check_stream() {  # check_stream NAME: the headers in h and the body in body
  local name="$1"
  [ "$(first_line h)" = "HTTP/2 200" ] || fail "$name: status line $(first_line h)"
  for header in 'content-type: text/event-stream' 'cache-control: no-cache' 'x-accel-buffering: no'; do
    tr -d '\r' <h | grep -qix "$header" || fail "$name: no '$header'"
  done
  [ "$(grep -c '^data: \[DONE\]$' body)" = 1 ] || fail "$name: [DONE] not exactly once"
  [ "$(grep '^data: ' body | tail -n 1)" = 'data: [DONE]' ] || fail "$name: [DONE] not last"
  [ "$(grep -c '"content":"[0-9]* "' body)" = 100 ] || fail "$name: not all 100 chunks"
}
# start_stream: a streamed chat in the background; waits for its first data line while the mock
# has not finished that request.
start_stream() {
  "${h2[@]}" --max-time 60 -N -D h "${auth[@]}" -d "$stream_request" \
    "$base/v1/chat/completions" >body &
  curl_pid=$!
  wait_for 10 grep -q '^data: {' body || give_up "no streamed chunk arrived"
  local n
  n=$(last_paced)
  [ -n "$n" ] || give_up "the stream never reached the mock"
  ! grep -q "^finished $n " mock.log || fail "the first chunk arrived only after the mock finished"
}

start_stream
curl_status=0
wait "$curl_pid" || curl_status=$?
[ "$curl_status" = 0 ] || fail "streamed chat: curl exit $curl_status"
check_stream "streamed chat"

# --- a client leaving mid-stream ends nothing else ---
before=$(last_paced)
status=0
"${h2[@]}" --max-time 1 -N -o /dev/null "${auth[@]}" -d "$stream_request" \
  "$base/v1/chat/completions" || status=$?
[ "$status" = 28 ] || fail "leaving client: curl exit $status, wanted its time-out"
n=$(last_paced)
if [ "$n" = "$before" ]; then
  fail "the leaving client's stream never reached the mock"
else
  wait_for 10 grep -q "^finished $n client_closed" mock.log || fail "the mock never saw its request closed"
fi
got=$("${h2[@]}" -o /dev/null -w '%{http_version} %{http_code}' "$base/metrics")
[ "$got" = "2 200" ] || fail "metrics over HTTP/2 after the leaving client: '$got'"
got=$(curl --max-time 10 -s -o /dev/null -w '%{http_version} %{http_code}' "$base/metrics")
[ "$got" = "1.1 200" ] || fail "metrics over HTTP/1.1 after the leaving client: '$got'"

# --- SIGTERM with an open stream: it runs to its end, then serve exits 0 ---
start_stream
kill -TERM "$server_pid"
curl_status=0
wait "$curl_pid" || curl_status=$?
[ "$curl_status" = 0 ] || fail "stream through the drain: curl exit $curl_status"
check_stream "stream through the drain"
wait_for 30 bash -c "! kill -0 $server_pid 2>/dev/null" || give_up "serve did not stop after the stream"
server_status=0
wait "$server_pid" || server_status=$?
server_pid=
[ "$server_status" = 0 ] || fail "serve exit status $server_status"
grep -qF "Shutdown signal received, starting graceful shutdown" serve.log || fail "no shutdown line"

source "$source_dir/tests/support/log_is_text.sh"
for f in "$work"/*.log; do
  [ ! -e "$f" ] || log_is_text "$f" || failures=$((failures + 1))
done
if [ "$failures" -ne 0 ]; then
  dump_logs
  echo "$failures HTTP/2 end-to-end check(s) failed" >&2
  exit 1
fi
echo "HTTP/2 end-to-end checks passed"
