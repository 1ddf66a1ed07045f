-- Registrations through a trusted proxy, each naming another client in
-- X-Forwarded-For: LIMIT distinct addresses in all, then the threads stop.
-- The body is refused before the database ("email is required").
local started = 0
function setup(thread)
  thread:set("id", started)
  started = started + 1
end
function init(args)
  count = tonumber(os.getenv("THREADS"))
  limit = tonumber(os.getenv("LIMIT"))
  n = 0
end
request = function()
  local k = n * count + id
  n = n + 1
  if k >= limit then
    wrk.thread:stop()
  end
  local address = string.format("10.%d.%d.%d", math.floor(k / 65536) % 256,
                                math.floor(k / 256) % 256, k % 256)
  return wrk.format("POST", "/api/v1/auth/register",
                    {["Content-Type"] = "application/json", ["X-Forwarded-For"] = address}, "{}")
end
