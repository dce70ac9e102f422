-- wrk script: POST /msg with a JSON body. By default a 40-byte message and
-- the user name turning over 8 names (8 files on the server); after wrk's
-- "--" it takes the message size in bytes and the number of user names:
--
--   wrk ... -s post.lua URL -- 4096        4 KiB messages, 8 names
--   wrk ... -s post.lua URL -- 40 10000    10,000 names u00001..u10000
--
-- With many names each thread starts at its own place in the turn, so the
-- threads do not post to the same files in step. The requests are built once
-- per thread. done() prints one RESULT line of key=value pairs, the
-- latencies in microseconds, for the scripts to read.
local few_names = {"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi"}
local sentence = "the quick brown fox jumps over lazy dogs"
local requests = {}
local next_request = 0
local threads_made = 0

function setup(thread)
  threads_made = threads_made + 1
  thread:set("thread_number", threads_made)
end

local function message_of(bytes)
  local text = string.rep(sentence .. " ", math.floor(bytes / (#sentence + 1)) + 1)
  return text:sub(1, bytes)
end

function init(args)
  local text = args[1] and message_of(tonumber(args[1])) or sentence
  local name_count = tonumber(args[2] or #few_names)
  for i = 1, name_count do
    local name = name_count <= #few_names and few_names[i] or string.format("u%05d", i)
    local body = '{"username":"' .. name .. '","message":"' .. text .. '"}'
    requests[i] = wrk.format("POST", "/msg", {["Content-Type"] = "application/json"}, body)
  end
  if name_count > #few_names then
    next_request = ((thread_number or 1) - 1) * 1667 % #requests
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
