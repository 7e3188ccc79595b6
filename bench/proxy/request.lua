-- wrk script: POSTs chat requests; each request's prompt differs unless FIXED_PROMPT is set and
-- not empty, so the response cache answers only the cache case. BODY=conversation sends the
-- 8 KB conversation of conversation.lua (beside this script) instead of the short prompt, its
-- last user message ending in the same varying words. Prints one machine-readable line.
local fixed = os.getenv("FIXED_PROMPT")
if fixed == "" then fixed = nil end
local conversation = nil
if os.getenv("BODY") == "conversation" then
  local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
  conversation = dofile(dir .. "conversation.lua")
end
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

local function body_of(prompt)
  if conversation then
    return '{"model":"auto","messages":[' .. conversation.before .. ',{"role":"user","content":"' ..
           conversation.question .. ' ' .. prompt .. '"}],"max_tokens":64}'
  end
  return '{"model":"auto","messages":[{"role":"system","content":"You are terse."},' ..
         '{"role":"user","content":"' .. prompt .. '"}],"max_tokens":64}'
end

local function prompt_of(n, random)
  return string.format("Please explain request %d-%d-%d of the benchmark in two sentences.",
                       tid or 0, n, random)
end

function request()
  counter = counter + 1
  return wrk.format(nil, nil, nil,
                    body_of(fixed or prompt_of(counter, math.random(1, 1000000000))))
end

function done(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local errors = summary.errors.connect + summary.errors.read + summary.errors.write +
                 summary.errors.status + summary.errors.timeout
  -- A typical request's body: a varying prompt of median length.
  local bytes = #body_of(fixed or prompt_of(1, 500000000))
  io.write(string.format("RESULT requests=%d rps=%.1f p50_us=%d p99_us=%d errors=%d body_bytes=%d\n",
                         summary.requests, summary.requests / seconds,
                         latency:percentile(50), latency:percentile(99), errors, bytes))
end
