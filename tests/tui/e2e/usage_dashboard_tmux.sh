#!/usr/bin/env bash
# Drives `plovrek usage` in a detached tmux window against a mock /v1/usage, as a user would:
# what the screen shows, its colours, the keys, resizing, and that every way out gives the
# terminal back. Usage: usage_dashboard_tmux.sh PATH_TO_PLOVREK
set -euo pipefail
BIN=$1
if ! command -v tmux >/dev/null || ! command -v python3 >/dev/null; then
  echo "tmux or python3 missing: skipped"
  exit 77
fi

WORK=$(mktemp -d)
SOCKET="plovrek-usage-test-$$"
T=(tmux -L "$SOCKET" -f /dev/null)
source "$(dirname "$0")/../../support/tmux_screen.sh"
MOCK_PID=""
cleanup() {
  "${T[@]}" kill-server 2>/dev/null || true
  if [[ -n "$MOCK_PID" ]]; then kill "$MOCK_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  "${T[@]}" capture-pane -p -t d 2>/dev/null | sed 's/^/  | /' || true
  exit 1
}

cat >"$WORK/mock.py" <<'PY'
import http.server, json, sys
body = {"usage": {"total_cost": 3, "total_savings": 1, "total_requests": 1234567,
  "active_connections": 0, "errors": 5,
  "model_tokens": {"gpt-big": {"input": 1000, "output": 500},
                   "tiny": {"input": 2345678, "output": 999999},
                   "ghost": {"input": 10, "output": 10}},
  "model_costs": {"gpt-big": 2.5, "tiny": 0.5, "zed": 0},
  "model_latencies": {"gpt-big": 0.9996, "tiny": 1.5},
  "model_selections": {},
  "triggered_routes": {"route-b": 10, "other": 1234, "route-a": 10},
  "errors_by_type": {"timeout": 3, "model_error": 5, "auth:denied": 5}},
  "quota": {"period": "monthly",
            "requests": {"limit": 100, "used": 79.6, "remaining": 20.4},
            "cost": {"limit": 10, "used": 15, "remaining": 0},
            "tokens": {"limit": None, "used": 0, "remaining": None}}}
log = open(sys.argv[1], "a", buffering=1)
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        log.write(self.path + " " + self.headers.get("authorization", "") + "\n")
        data = json.dumps(body).encode()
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
python3 "$WORK/mock.py" "$WORK/requests.log" >"$WORK/port" &
MOCK_PID=$!
for _ in $(seq 300); do [[ -s "$WORK/port" ]] && break; sleep 0.1; done
PORT=$(cat "$WORK/port")
[[ -n "$PORT" ]] || fail "mock did not start"

# Display column of the first occurrence of $2 on line $1, or -1.
column_of() {
  line "$1" | python3 -c 'import sys; l = sys.stdin.read(); print(l.find(sys.argv[1]))' "$2"
}
alive() { kill -0 "$(cat "$WORK/pid")" 2>/dev/null; }
resized_panels() {
  [[ $(column_of 9 "┌ Requests ") == 50 && $(column_of 19 "┌ Top Errors ") == 60 ]] &&
    line 36 | grep -qF " Quota — monthly "
}

# Starts the dashboard in a fresh window; the shell records the terminal settings before and
# after and the exit status.
start() {
  rm -f "$WORK/pid" "$WORK/status" "$WORK/stty.before" "$WORK/stty.after"
  "${T[@]}" new-session -d -s d -x 140 -y 50 \
    "stty -g >'$WORK/stty.before'; echo BEFORE-MARK; \
     PLOVREK_TOKEN='  tok-good  ' sh -c 'echo \$\$ >\"$WORK/pid\"; exec \"$BIN\" usage --endpoint http://127.0.0.1:$PORT'; \
     echo \$? >'$WORK/status'; stty -g >'$WORK/stty.after'; sleep 60"
  wait_for "Quota — monthly"
  eventually frame_drawn || fail "the first frame never reached its last line"
}
tokens_order() { line 15 | grep -qF "tiny" && line 15 | grep -qF " 99%"; }
# Waits for the dashboard to end and checks that the terminal is back as it was.
expect_clean_exit() {
  for _ in $(seq 100); do [[ -s "$WORK/stty.after" ]] && break; sleep 0.1; done
  [[ "$(cat "$WORK/status" 2>/dev/null)" == 0 ]] || fail "$1: exit status $(cat "$WORK/status" 2>/dev/null)"
  cmp -s "$WORK/stty.before" "$WORK/stty.after" || fail "$1: terminal settings changed"
  [[ "$("${T[@]}" display -p -t d '#{alternate_on} #{cursor_flag}')" == "0 1" ]] ||
    fail "$1: alternate screen or hidden cursor left behind"
  screen | grep -q BEFORE-MARK || fail "$1: the screen from before is not back"
  "${T[@]}" kill-session -t d
}

start
[[ -z "$(line 0 | tr -d ' ')" ]] || fail "line 0 not empty"
line 1 | grep -q "█████" || fail "banner missing"
[[ -z "$(line 6 | tr -d ' ')" && -z "$(line 8 | tr -d ' ')" ]] || fail "lines 6 and 8 not empty"
line 7 | grep -qF "  v0.1.5  |  http://127.0.0.1:$PORT · window: lifetime  |  Uptime: 0h 0m " ||
  fail "header line"
line 7 | grep -qF "  |  [r]eset  [q]uit  [w]indow  [m]odel gauge" || fail "key help"
screen | grep -qF " Logs " && fail "remote dashboard shows a log panel"
[[ $(column_of 9 " Cost & Savings ") == 1 && $(column_of 9 "┌ Requests ") == 70 ]] ||
  fail "top panels"
screen | grep -qF "Cost:   \$3.0000" && screen | grep -qF "Rate:   25.0%" || fail "cost panel"
screen | grep -qF "Requests: 1,234,567" && screen | grep -qF "Errors:   5" || fail "requests"
for y in 14 18; do line $y | grep -q "─" || fail "per-model frame at $y"; done
line 14 | grep -qF " Per-Model [cost] " || fail "per-model title"
line 15 | grep -qF "gpt-big    \$2.5000     1K↑   500↓   1000ms" && line 15 | grep -qF " 83%" ||
  fail "gpt-big row"
line 16 | grep -qF "tiny       \$0.5000   2.3M↑  999K↓    1.50s" && line 16 | grep -qF " 16%" ||
  fail "tiny row"
line 17 | grep -qF "zed        \$0.0000      0↑     0↓      0ms" && line 17 | grep -qF "  0%" ||
  fail "zed row"
screen | grep -q ghost && fail "ghost has a row"
[[ $(column_of 19 "┌ Top Errors ") == 84 ]] || fail "top errors column"
line 20 | grep -qF "other     1,234" && line 21 | grep -qF "route-a      10" &&
  line 22 | grep -qF "route-b      10" || fail "routes"
line 20 | grep -qF "auth:denied       5" && line 21 | grep -qF "model_error       5" &&
  line 22 | grep -qF "timeout           3" || fail "errors"
line 46 | grep -qF " Quota — monthly " || fail "quota title"
line 47 | grep -qF "requests        79 /      100" && line 47 | grep -qF " 80%" || fail "quota requests"
line 48 | grep -qF "cost      \$15.0000 / \$10.0000" && line 48 | grep -qF "150%" || fail "quota cost"
grep -qF "/v1/usage?window=lifetime Bearer tok-good" "$WORK/requests.log" || fail "request"

colours=$("${T[@]}" capture-pane -p -e -t d)
coloured() { sed -n "$(($1 + 1))p" <<<"$colours" | grep -qF -- "$2" || fail "line $1 lacks colour $2"; }
coloured 1 "38;2;255;140;50"
coloured 5 "38;2;190;80;170"
coloured 9 "38;2;220;85;130"
coloured 9 "38;2;255;184;152"
coloured 12 "38;2;240;100;100mErrors:"
coloured 20 "38;2;240;100;100mauth:denied"
coloured 47 "38;2;120;200;130m 80%"
coloured 48 "38;2;240;100;100m150%"
coloured 7 "90m"

"${T[@]}" send-keys -t d m
wait_for " Per-Model [tokens] "
eventually tokens_order || fail "tokens order"
"${T[@]}" send-keys -t d m
wait_for " Per-Model [cost] "
"${T[@]}" send-keys -t d c Escape Up Down Left Right PageUp PageDown l f Space + -
sleep 0.5
alive || fail "a key ended the dashboard"
"${T[@]}" resize-window -t d -x 100 -y 40
eventually resized_panels || fail "resized panels"
"${T[@]}" resize-window -t d -x 30 -y 10
sleep 1
alive || fail "a tiny window ended the dashboard"
"${T[@]}" resize-window -t d -x 140 -y 50
"${T[@]}" send-keys -t d M-q
expect_clean_exit "Alt+q"

start
"${T[@]}" send-keys -t d C-c
expect_clean_exit "Ctrl+C"

for sig in TERM HUP; do
  start
  kill -s "$sig" "$(cat "$WORK/pid")"
  expect_clean_exit "SIG$sig"
done
echo "usage dashboard under tmux: ok"
