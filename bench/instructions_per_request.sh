#!/usr/bin/env bash
# Counts the instructions plovrek spends on one buffered request, by callgrind over the whole
# server process: 20 requests for warm-up, the counters zeroed, N requests on one kept-alive
# connection (each with a prompt of its own), the counters dumped. KIND=short sends the prompt of
# bench/proxy/request.lua, KIND=long a conversation of about 9 KB (a system prompt and five
# user/assistant turns). Prints the total and the top functions by their own cost; divide by N.
#
# Environment: PLOVREK_BIN (default build/plovrek, a Release build), KIND (short), N (100),
# OUT (callgrind's output prefix, default a scratch file). Needs valgrind, nginx and python3.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=${PLOVREK_BIN:-build/plovrek}
kind=${KIND:-short}
n=${N:-100}
for tool in valgrind callgrind_annotate nginx python3 curl; do
  command -v "$tool" > /dev/null || { echo "missing $tool" >&2; exit 1; }
done
source bench/proxy/upstream.sh
out=${OUT:-$work/callgrind}

start_upstream bench 20
sed "s|@UPSTREAM@|$upstream|" bench/proxy/plovrek.yaml.in > "$work/plovrek.yaml"
port=$(free_port)
# GOMP_SPINCOUNT set: the server would otherwise restart itself to set it, out of valgrind's reach.
GOMP_SPINCOUNT=10000 valgrind --tool=callgrind --callgrind-out-file="$out.%p" \
  "$bin" serve --quiet --config "$work/plovrek.yaml" --port "$port" 2> "$work/serve.log" &
server=$!
pids+=("$server")
for _ in $(seq 1 600); do
  curl -s -o /dev/null "http://127.0.0.1:$port/metrics" && break
  sleep 0.2
done

python3 - "$port" "$kind" "$n" "$server" << 'PY'
import http.client, json, random, subprocess, sys
port, kind, n, server = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
connection = http.client.HTTPConnection("127.0.0.1", port)

def body(i):
    prompt = "Please explain request %d-%d of the benchmark in two sentences." % (
        i, random.randint(1, 10**9))
    if kind == "short":
        messages = [{"role": "system", "content": "You are terse."},
                    {"role": "user", "content": prompt}]
    else:
        turn = "Here is some context about the project and what we discussed earlier. " * 12
        messages = [{"role": "system", "content": "You are a careful assistant. " * 40}]
        for t in range(5):
            messages.append({"role": "user", "content": turn + str(t)})
            messages.append({"role": "assistant", "content": turn[:500] + str(t)})
        messages.append({"role": "user", "content": prompt})
    return json.dumps({"model": "auto", "messages": messages, "max_tokens": 64})

def send(i):
    text = body(i)
    connection.request("POST", "/v1/chat/completions", text, {"content-type": "application/json"})
    answer = connection.getresponse()
    answer.read()
    if answer.status != 200:
        sys.exit("answer %d" % answer.status)
    return len(text)

for i in range(20):
    send(i)
subprocess.run(["callgrind_control", "-z", server], check=True, capture_output=True)
size = 0
for i in range(n):
    size = send(1000 + i)
subprocess.run(["callgrind_control", "-d", server], check=True, capture_output=True)
print("requests %d, body %d bytes" % (n, size))
PY
dump=$(ls "$out".*.1 | head -1)
callgrind_annotate --auto=no --threshold=100 "$dump" | grep -v -e "^--" -e "^$" | sed -n "/PROGRAM TOTALS/,\$p" | head -45
