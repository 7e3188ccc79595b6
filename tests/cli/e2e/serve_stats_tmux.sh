#!/usr/bin/env bash
# Drives `plovrek serve --stats` in a detached tmux window beside a mock upstream: the header and
# the log panel, live figures after two requests, the final usage flush on `q` and on SIGTERM,
# and the terminal given back. Also the busy-port refusal without a terminal.
# Usage: serve_stats_tmux.sh PATH_TO_PLOVREK
set -euo pipefail
BIN=$1
if ! command -v tmux >/dev/null || ! command -v python3 >/dev/null; then
  echo "tmux or python3 missing: skipped"
  exit 77
fi
for v in $(env | grep -o '^PLOVREK_[A-Z_]*' || true); do unset "$v"; done

WORK=$(mktemp -d)
SOCKET="plovrek-stats-test-$$"
T=(tmux -L "$SOCKET" -f /dev/null)
MOCK_PID=""
cleanup() {
  "${T[@]}" kill-server 2>/dev/null || true
  if [[ -n "$MOCK_PID" ]]; then kill "$MOCK_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
source "$(dirname "$0")/../../support/log_is_text.sh"
source "$(dirname "$0")/../../support/tmux_screen.sh"
fail() {
  echo "FAIL: $*"
  "${T[@]}" capture-pane -p -t d 2>/dev/null | sed 's/^/  | /' || true
  [[ -f "$WORK/stderr" ]] && sed 's/^/  stderr| /' "$WORK/stderr"
  exit 1
}

cat >"$WORK/mock.py" <<'PY'
import http.server, json
answer = {"id": "chatcmpl-mock", "object": "chat.completion", "created": 1700000000,
          "model": "mock", "choices": [{"index": 0, "finish_reason": "stop",
          "message": {"role": "assistant", "content": "Hello from the mock."}}],
          "usage": {"prompt_tokens": 5, "completion_tokens": 5, "total_tokens": 10}}
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", "0")))
        data = json.dumps(answer).encode()
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
python3 "$WORK/mock.py" >"$WORK/mock-port" &
MOCK_PID=$!
for _ in $(seq 300); do [[ -s "$WORK/mock-port" ]] && break; sleep 0.1; done
UP=$(cat "$WORK/mock-port")
[[ -n "$UP" ]] || fail "mock did not start"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
S=$(free_port)
cat >"$WORK/config.yaml" <<YAML
version: "v0.1"
defaults:
  default_model: small
models:
  - name: small
    provider: openai
    endpoints:
      - url: http://127.0.0.1:$UP/v1/chat/completions
  - name: large
    provider: openai
    endpoints:
      - url: http://127.0.0.1:$UP/v1/chat/completions
signals:
  keyword:
    - name: code
      keywords: ["code"]
rules:
  - name: coding
    priority: 100
    conditions:
      - signal: keyword.code
        value: true
    action:
      strategy: default
      primary_model: large
persistence:
  enabled: true
  path: $WORK/usage.db
  flush_interval_seconds: 3600
YAML

# Busy port: refused before any terminal work, with no terminal attached.
python3 -c 'import socket,sys,time; s=socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); open(sys.argv[2], "w").close(); time.sleep(30)' "$S" "$WORK/held" &
HOLD=$!
for _ in $(seq 200); do [[ -e $WORK/held ]] && break; sleep 0.05; done
status=0
setsid -w "$BIN" serve --stats --config "$WORK/config.yaml" --port "$S" </dev/null >"$WORK/busy.out" 2>&1 || status=$?
kill "$HOLD" 2>/dev/null || true
wait "$HOLD" 2>/dev/null || true
[[ $status == 1 ]] || fail "busy port: status $status"
grep -qxF "Error (code: 1): Failed to execute serve command: Port $S is already in use. Stop the other process or pick a different port (set --port or PLOVREK_PORT)." "$WORK/busy.out" ||
  { cat "$WORK/busy.out"; fail "busy port message"; }
grep -qF $'\e[?1049h' "$WORK/busy.out" && fail "busy port switched to the alternate screen"
log_is_text "$WORK/busy.out" || fail "busy port: the output is not text"

start() {
  rm -f "$WORK/pid" "$WORK/status" "$WORK/stty.before" "$WORK/stty.after" "$WORK/stderr"
  "${T[@]}" new-session -d -s d -x 140 -y 50 \
    "stty -g >'$WORK/stty.before'; echo BEFORE-MARK; \
     sh -c 'echo \$\$ >\"$WORK/pid\"; exec \"$BIN\" serve --stats --config \"$WORK/config.yaml\" --port $S 2>\"$WORK/stderr\"'; \
     echo \$? >'$WORK/status'; stty -g >'$WORK/stty.after'; sleep 60"
  wait_for " Logs [PgUp/PgDn] [l]ogs selector "
  eventually frame_drawn || fail "the first frame never reached its last line"
}
timed_log_line() { line 43 | grep -qE "│[0-9]{2}:[0-9]{2}:[0-9]{2} "; }
# Also checks the server's standard error before the next start removes it.
expect_clean_exit() {
  for _ in $(seq 200); do [[ -s "$WORK/stty.after" ]] && break; sleep 0.1; done
  [[ "$(cat "$WORK/status" 2>/dev/null)" == 0 ]] || fail "$1: exit status $(cat "$WORK/status" 2>/dev/null)"
  log_is_text "$WORK/stderr" || fail "$1: standard error is not text"
  cmp -s "$WORK/stty.before" "$WORK/stty.after" || fail "$1: terminal settings changed"
  [[ "$("${T[@]}" display -p -t d '#{alternate_on} #{cursor_flag}')" == "0 1" ]] ||
    fail "$1: alternate screen or hidden cursor left behind"
  screen | grep -q BEFORE-MARK || fail "$1: the screen from before is not back"
  python3 -c 'import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(("127.0.0.1", int(sys.argv[1]))) == 0)' "$S" ||
    fail "$1: the port is still open"
  "${T[@]}" kill-session -t d
}
chat() {
  curl -sf -o /dev/null "http://127.0.0.1:$S/v1/chat/completions" -H 'content-type: application/json' \
    -d "{\"model\":\"auto\",\"messages\":[{\"role\":\"user\",\"content\":\"$1\"}]}" || fail "chat request: $1"
}
stored_requests() {
  python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("select coalesce(sum(total_requests),0) from usage_user").fetchone()[0])' "$WORK/usage.db"
}

start
line 7 | grep -qF "  v0.1.5  |  http://127.0.0.1:$S  |  Uptime: " || fail "header line"
line 7 | grep -qF "  |  [r]eset  [q]uit  [l]ogs selector  [m]odel gauge" || fail "key help"
line 42 | grep -qF " Logs [PgUp/PgDn] [l]ogs selector " || fail "log panel title on line 42"
line 49 | grep -q "─" || fail "log panel frame ends on line 49"
eventually timed_log_line || fail "log lines start with a time"
for m in small large; do screen | grep -E "^│ *$m " | grep -qF "  0%" || fail "$m row before traffic"; done
chat "hello"
chat "write some code"
wait_for "Requests: 2"
"${T[@]}" send-keys -t d q
expect_clean_exit "q"
[[ "$(stored_requests)" == 2 ]] || fail "the final flush stored $(stored_requests) requests, not 2"
grep -qF "Starting HTTP server" "$WORK/stderr" && fail "standard error has the serve log line"
grep -qF "█" "$WORK/stderr" && fail "standard error has the banner"

start
chat "hello again"
sleep 1
kill -TERM "$(cat "$WORK/pid")"
expect_clean_exit "SIGTERM"
[[ "$(stored_requests)" == 3 ]] || fail "after SIGTERM the file holds $(stored_requests) requests, not 3"
echo "serve --stats under tmux: ok"
