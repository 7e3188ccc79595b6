-- wrk script: POSTs chat requests; each request's prompt differs unless FIXED_PROMPT is set and
-- not empty, so the response cache answers only the cache case. Prints one machine-readable line.
local fixed = os.getenv("FIXED_PROMPT")
if fixed == "" then fixed = nil end
local counter = 0
local seed = 0

function setup(thread)
  seed = seed + 1
  thread:set("tid", seed)
end

function init(args)
  math.randomseed(os.time() + (tid or 0) * 7919)
  wrk.method = "POST"
  wrk.headers["content-type"] = "application/json"
end

function request()
  counter = counter + 1
  local prompt
  if fixed then
    prompt = fixed
  else
    prompt = string.format("Please explain request %d-%d-%d of the benchmark in two sentences.",
                           tid or 0, counter, math.random(1, 1000000000))
  end
  local body = '{"model":"auto","messages":[{"role":"system","content":"You are terse."},' ..
               '{"role":"user","content":"' .. prompt .. '"}],"max_tokens":64}'
  return wrk.format(nil, nil, nil, body)
end

function done(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local errors = summary.errors.connect + summary.errors.read + summary.errors.write +
                 summary.errors.status + summary.errors.timeout
  io.write(string.format("RESULT requests=%d rps=%.1f p50_us=%d p99_us=%d errors=%d\n",
                         summary.requests, summary.requests / seconds,
                         latency:percentile(50), latency:percentile(99), errors))
end
