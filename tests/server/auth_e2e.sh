#!/usr/bin/env bash
# Bearer-token authentication of a served configuration, end to end over curl and a raw socket:
# the layer choice and its start-up failures, the 401 and its close, /metrics outside the layer.
set -uo pipefail
binary="$1"
source_dir="$2"
for v in $(env | grep -o '^PLOVREK_[A-Z_]*' || true); do unset "$v"; done
unset ALICE_TOKEN T1 http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$work"' EXIT
cp "$source_dir"/tests/fixtures/auth/*.yaml "$work"/
cd "$work" || exit 1
source "$source_dir/tests/support/log_is_text.sh"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start CONFIG: serves in the background with the caller's environment; logs to serve.log, which
# stop checks before the next start writes over it.
start() {
  serving="$1"
  port=$(free_port)
  "$binary" serve --quiet --config "$1" --port "$port" 2>serve.log &
  pid=$!
  for _ in $(seq 1 200); do
    grep -q "Starting HTTP server on 127.0.0.1:$port" serve.log && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  fail "server with $1 did not start"
  cat serve.log >&2
  return 1
}
stop() {
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=
  log_is_text serve.log || fail "the log of the server with $serving is not text"
}
url() { echo "http://127.0.0.1:$port$1"; }

expected_body='{"error":{"message":"Invalid or missing authentication token","type":"invalid_request_error","code":"invalid_api_key"}}'

# expect_401 NAME CURL-ARGS...: exactly the 401 body, its headers and connection: close.
expect_401() {
  local name="$1"
  shift
  local out
  out=$(curl -s -D h -w '\n%{http_code}' "$@")
  [ "$out" = "$expected_body"$'\n401' ] || fail "$name: got '$out'"
  grep -qi '^content-type: application/json' h || fail "$name: no json content-type"
  grep -qi '^connection: close' h || fail "$name: no connection: close"
  ! grep -qi '^www-authenticate' h || fail "$name: www-authenticate sent"
}
expect_status() {
  local name="$1" want="$2"
  shift 2
  local got
  got=$(curl -s -o /dev/null -w '%{http_code}' "$@")
  [ "$got" = "$want" ] || fail "$name: status $got, wanted $want"
}
expect_not_401() {
  local name="$1"
  shift
  local got
  got=$(curl -s -o /dev/null -w '%{http_code}' "$@")
  [ "$got" != "401" ] && [ "$got" != "000" ] || fail "$name: status $got"
}

# --- the tokens-file layer ---
if ALICE_TOKEN=s3cret start auth.yaml; then
  grep -qF "Loaded 1 user token(s) from tokens.yaml" serve.log || fail "no tokens-file line"
  chat=$(url /v1/chat/completions)
  expect_401 "no token" -d '{}' "$chat"
  expect_401 "lower-case scheme" -H 'authorization: bearer s3cret' -d '{}' "$chat"
  expect_401 "two blanks" -H 'authorization: Bearer  s3cret' -d '{}' "$chat"
  expect_401 "basic" -H 'authorization: Basic s3cret' -d '{}' "$chat"
  expect_401 "prefix" -H 'authorization: Bearer s3cre' -d '{}' "$chat"
  expect_401 "extension" -H 'authorization: Bearer s3cret2' -d '{}' "$chat"
  expect_401 "utf-8 byte" -H $'authorization: Bearer s3cret\xc3\xa9' -d '{}' "$chat"
  expect_401 "usage without token" "$(url /v1/usage)"
  expect_401 "GET chat without token" "$chat"
  # Two headers are refused whichever holds the token.
  expect_status "second of two headers" 400 -H 'authorization: Bearer nope' \
    -H 'authorization: Bearer s3cret' -d '{}' "$chat"
  expect_status "first of two headers" 400 -H 'authorization: Bearer s3cret' \
    -H 'authorization: Bearer nope' -d '{}' "$chat"
  expect_status "GET chat with token" 405 -H 'authorization: Bearer s3cret' "$chat"
  expect_not_401 "chat with token" -H 'authorization: Bearer s3cret' -d '{}' "$chat"
  expect_not_401 "trailing blank after the token" -H 'authorization: Bearer s3cret ' -d '{}' "$chat"
  expect_status "usage with token" 200 -H 'authorization: Bearer s3cret' "$(url /v1/usage)"
  expect_status "metrics without token" 200 "$(url /metrics)"
  expect_status "metrics with a wrong token" 200 -H 'authorization: Bearer nope' "$(url /metrics)"
  expect_status "unknown path" 404 "$(url /nope)"

  # A wrong token with a body that looks like a second request: one answer, then the close.
  answer=$(python3 - "$port" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
body = b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
assert len(body) == 34
s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nauthorization: Bearer wrong\r\n"
          b"content-length: 34\r\n\r\n" + body)
s.settimeout(5)
data = b""
closed = False
try:
    while True:
        chunk = s.recv(65536)
        if not chunk:
            closed = True
            break
        data += chunk
except socket.timeout:
    pass
print(data.count(b"HTTP/1.1 "), data.split(b"\r\n")[0].decode(), "closed" if closed else "open")
PY
)
  [ "$answer" = "1 HTTP/1.1 401 Unauthorized closed" ] || fail "smuggled body: $answer"

  stop
  grep -qF "Authenticated request from user: alice" serve.log || fail "no authenticated-user line"
  ! grep -qF "s3cret" serve.log || fail "the token reached the log"
  grep -qF "Authentication failed: invalid or missing token" serve.log || fail "no failure warning"
fi

# --- start-up failures: exit 1, no server line, the rendered error last ---
# expect_refusal NAME CONFIG LAST-LINE [VAR=VALUE...]
expect_refusal() {
  local name="$1" config="$2" want="$3"
  shift 3
  port=$(free_port)
  local status=0
  env "$@" timeout 30 "$binary" serve --quiet --config "$config" --port "$port" 2>refusal.log ||
    status=$?
  [ "$status" = 1 ] || fail "$name: exit status $status"
  ! grep -q "Starting HTTP server" refusal.log || fail "$name: the server started"
  [ "$(tail -n 1 refusal.log)" = "$want" ] || fail "$name: last line '$(tail -n 1 refusal.log)'"
  log_is_text refusal.log || fail "$name: the log is not text"
}
prefix="Error (code: 1): Failed to execute serve command:"
cp tokens.yaml tokens.orig.yaml
printf 'tokens: []\n' >tokens.yaml
expect_refusal "no tokens" auth.yaml \
  "$prefix Authentication enabled but tokens file 'tokens.yaml' contains no valid tokens" \
  ALICE_TOKEN=s3cret
cp tokens.orig.yaml tokens.yaml
expect_refusal "unset variable" auth.yaml \
  "$prefix Failed to load tokens file 'tokens.yaml': Validation error: Token entry[0] (user: alice): Environment variable \`ALICE_TOKEN\` is not set"
expect_refusal "empty variable" auth.yaml \
  "$prefix Failed to load tokens file 'tokens.yaml': Validation error: Token entry[0] (user: alice): resolved token is empty" \
  ALICE_TOKEN=
printf '  - id: bob\n    secret: {env: ALICE_TOKEN}\n' >>tokens.yaml
expect_refusal "shared token" auth.yaml \
  "$prefix Failed to load tokens file 'tokens.yaml': Validation error: Token entry[1] (user: bob): token duplicates the token of user 'alice'" \
  ALICE_TOKEN=s3cret
cp tokens.orig.yaml tokens.yaml

# --- inline tokens ---
sed 's/^  tokens_file: tokens.yaml$/  tokens: [{env: T1}]/' auth.yaml >inline.yaml
if T1=t0ken start inline.yaml; then
  grep -qF "Using inline tokens without user IDs. Consider migrating to tokens_file for user tracking." serve.log ||
    fail "no inline-token warning"
  grep -qF "Authentication enabled with 1 token(s)" serve.log || fail "no inline-token count"
  expect_not_401 "inline token" -H 'authorization: Bearer t0ken' -d '{}' "$(url /v1/chat/completions)"
  expect_401 "inline without token" -d '{}' "$(url /v1/chat/completions)"
  stop
  ! grep -qF "Authenticated request from user" serve.log || fail "inline token named a user"
  ! grep -qF "t0ken" serve.log || fail "the inline token reached the log"
fi
expect_refusal "empty inline token" inline.yaml \
  "$prefix Failed to resolve authentication tokens: Validation error: Authentication token[0]: resolved token is empty" \
  T1=

# --- disabled, and the file winning over inline tokens ---
sed 's/^  enabled: true$/  enabled: false/' auth.yaml >disabled.yaml
if start disabled.yaml; then
  grep -qF "Authentication is disabled in configuration" serve.log || fail "no disabled line"
  expect_not_401 "disabled" -d '{}' "$(url /v1/chat/completions)"
  expect_status "disabled usage" 200 "$(url /v1/usage)"
  stop
fi
sed 's/^  tokens_file: tokens.yaml$/  tokens_file: tokens.yaml\n  tokens: [{env: T1}]/' auth.yaml >both.yaml
if ALICE_TOKEN=s3cret T1=t0ken start both.yaml; then
  ! grep -qF "Using inline tokens" serve.log || fail "inline warning beside a tokens file"
  expect_401 "inline token beside a file" -H 'authorization: Bearer t0ken' -d '{}' \
    "$(url /v1/chat/completions)"
  expect_not_401 "file token beside inline tokens" -H 'authorization: Bearer s3cret' -d '{}' \
    "$(url /v1/chat/completions)"
  stop
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures auth end-to-end check(s) failed" >&2
  exit 1
fi
echo "auth end-to-end checks passed"
