-- wrk script: requests at a fixed total rate, each thread keeping its share
-- on a schedule of its own (a request's due time does not move when an
-- earlier one was slow), and at most COUNT in all; then the connections
-- idle until wrk's duration ends.
--
--   wrk -t T -c C -d D -s bench/mail/paced.lua URL -- MODE PREFIX COUNT RATE T [TOKEN ID]
--
-- MODE "forgot": POST /api/v1/auth/forgot-password for the addresses
-- PREFIX-0@example.org .. PREFIX-(COUNT-1)@example.org, each once;
-- MODE "health": GET /health on the same schedule; MODE "read": GET
-- /api/v1/requests/ID with the bearer TOKEN. Any other answer than 202
-- (forgot), 200 "OK" (health) or 200 (read) is counted and printed.
local ffi = require("ffi")
ffi.cdef [[
typedef struct { long tv_sec; long tv_nsec; } paced_timespec;
int clock_gettime(int clock, paced_timespec *ts);
]]
local kClockMonotonic = 1
local now_ts = ffi.new("paced_timespec")
local function now_ms()
  ffi.C.clock_gettime(kClockMonotonic, now_ts)
  return tonumber(now_ts.tv_sec) * 1000 + tonumber(now_ts.tv_nsec) / 1e6
end

local threads = {}
local next_id = 0

function setup(thread)
  thread:set("id", next_id)
  next_id = next_id + 1
  table.insert(threads, thread)
end

local mode, prefix, count, interval_ms, stride, read_headers, read_path
local start_ms
local reserved = 0   -- slots of this thread handed out by delay()
local queue = {}     -- their address numbers, in the order delay() gave them
local head, tail = 1, 0
bad = 0
sent = 0

function init(args)
  mode, prefix = args[1], args[2]
  count = tonumber(args[3])
  stride = tonumber(args[5])
  -- This thread's share of RATE per second.
  interval_ms = 1000 * stride / tonumber(args[4])
  if mode == "read" then
    read_headers = { ["Host"] = "bench", ["Authorization"] = "Bearer " .. args[6] }
    read_path = "/api/v1/requests/" .. args[7]
  elseif mode ~= "forgot" and mode ~= "health" then
    error("paced.lua: MODE must be forgot, health or read, not " .. tostring(mode))
  end
end

-- Reserves the next slot of this thread and waits until it is due; once the
-- thread's addresses are used up, it waits past the end of the run.
function delay()
  start_ms = start_ms or now_ms()
  local number = id + reserved * stride
  if number >= count then
    return 3600 * 1000
  end
  local due = start_ms + reserved * interval_ms
  reserved = reserved + 1
  tail = tail + 1
  queue[tail] = number
  local wait = due - now_ms()
  return wait > 0 and math.floor(wait) or 0
end

function request()
  local number = queue[head]
  if number == nil then
    -- wrk checks the script by building one request outside any thread.
    return wrk.format("GET", "/health")
  end
  queue[head] = nil
  head = head + 1
  sent = sent + 1
  if mode == "health" then
    return wrk.format("GET", "/health", { ["Host"] = "bench" })
  elseif mode == "read" then
    return wrk.format("GET", read_path, read_headers)
  end
  return wrk.format("POST", "/api/v1/auth/forgot-password",
    { ["Host"] = "bench", ["Content-Type"] = "application/json" },
    string.format('{"email":"%s-%d@example.org"}', prefix, number))
end

function response(status, headers, body)
  if mode == "health" then
    if status ~= 200 or body ~= "OK" then bad = bad + 1 end
  elseif mode == "read" then
    if status ~= 200 then bad = bad + 1 end
  elseif status ~= 202 then
    bad = bad + 1
  end
end

function done(summary, latency, requests)
  local bad_total, sent_total = 0, 0
  for _, thread in ipairs(threads) do
    bad_total = bad_total + thread:get("bad")
    sent_total = sent_total + thread:get("sent")
  end
  io.write(string.format("requests sent %d, other answers %d\n", sent_total, bad_total))
  io.write(string.format("p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, latency.max / 1000))
end
