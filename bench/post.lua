-- wrk script: POST /msg with a JSON body, the user name turning over 8
-- names (8 files on the server), a 40-byte message. The requests are built
-- once per thread. done() prints one RESULT line of key=value pairs, the
-- latencies in microseconds, for the scripts to read.
local names = {"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi"}
local text = "the quick brown fox jumps over lazy dogs"
local requests = {}
local next_request = 0

function init(args)
  for i, name in ipairs(names) do
    local body = '{"username":"' .. name .. '","message":"' .. text .. '"}'
    requests[i] = wrk.format("POST", "/msg", {["Content-Type"] = "application/json"}, body)
  end
end

function request()
  next_request = next_request % #requests + 1
  return requests[next_request]
end

function done(summary, latency, _)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d bytes=%d err_connect=%d err_read=%d err_write=%d" ..
    " err_status=%d err_timeout=%d p50_us=%d p90_us=%d p99_us=%d max_us=%d mean_us=%.1f\n",
    summary.requests, summary.duration, summary.bytes, e.connect, e.read, e.write,
    e.status, e.timeout, latency:percentile(50), latency:percentile(90),
    latency:percentile(99), latency.max, latency.mean))
end
