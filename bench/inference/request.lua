-- wrk script: POSTs one-message chat requests whose text is the prompt file PROMPT_FILE with
-- "{n}" replaced by a number of its own per request (thread and counter), so that no cache of
-- answers or embeddings ever holds a request's text. Counts answers other than 200 itself and
-- prints one machine-readable line. The prompt holds no character JSON would need escaped.
local counter = 0
local seed = 0
local threads = {}

function setup(thread)
  seed = seed + 1
  thread:set("tid", seed)
  thread:set("non200", 0)
  table.insert(threads, thread)
end

function init(args)
  local file = assert(io.open(os.getenv("PROMPT_FILE"), "r"))
  template = file:read("*a"):gsub("%s+$", "")
  file:close()
  wrk.method = "POST"
  wrk.headers["content-type"] = "application/json"
end

function request()
  counter = counter + 1
  local text = template:gsub("{n}", string.format("%d%06d", tid, counter), 1)
  local body = '{"model":"auto","messages":[{"role":"user","content":"' .. text ..
               '"}],"max_tokens":64}'
  return wrk.format(nil, nil, nil, body)
end

function response(status, headers, body)
  if status ~= 200 then non200 = non200 + 1 end
end

function done(summary, latency, requests)
  local non200 = 0
  for _, thread in ipairs(threads) do non200 = non200 + thread:get("non200") end
  local errors = summary.errors.connect + summary.errors.read + summary.errors.write +
                 summary.errors.timeout
  io.write(string.format(
    "RESULT requests=%d rps=%.2f p50_us=%d p99_us=%d non200=%d errors=%d\n",
    summary.requests, summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99), non200, errors))
end
