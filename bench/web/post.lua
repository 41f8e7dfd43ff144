-- One request shape for every connection: METHOD (default POST), BODY
-- (default "{}") and, when set, TOKEN in the header "Token". A reply counts
-- as failed unless it is HTTP 200 and, for JSON, carries "status":0.
wrk.method = os.getenv("METHOD") or "POST"
if wrk.method == "POST" then
  wrk.body = os.getenv("BODY") or "{}"
  wrk.headers["Content-Type"] = "application/json"
end
local token = os.getenv("TOKEN")
if token ~= nil and token ~= "" then
  wrk.headers["Token"] = token
end
local check_json = wrk.method == "POST"

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  failed = 0
end

function response(status, headers, body)
  if status ~= 200 or (check_json and not string.find(body, '"status":0', 1, true)) then
    failed = failed + 1
  end
end

function done(summary, latency, requests)
  local bad = 0
  for _, t in ipairs(threads) do
    bad = bad + t:get("failed")
  end
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d failed_replies=%d connect=%d read=%d write=%d timeout=%d " ..
    "rps=%.0f p50_ms=%.2f p99_ms=%.2f max_ms=%.2f\n",
    summary.requests, bad, e.connect, e.read, e.write, e.timeout,
    summary.requests / (summary.duration / 1e6),
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, latency.max / 1000))
end
