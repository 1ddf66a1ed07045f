-- One address sending log-ins as fast as it can, each for another e-mail
-- (account spraying): counts what the throttle let through and refused.
local threads = {}
function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end
function init(args)
  admitted, refused, n = 0, 0, 0
end
request = function()
  n = n + 1
  local body = string.format('{"email":"spray-%d-%d@example.test","password":"wrong-password"}', id, n)
  return wrk.format("POST", "/api/v1/auth/login", {["Content-Type"] = "application/json"}, body)
end
response = function(status, headers, body)
  if status == 429 then refused = refused + 1 else admitted = admitted + 1 end
end
function done(summary, latency, requests)
  local a, r = 0, 0
  for _, thread in ipairs(threads) do
    a = a + thread:get("admitted")
    r = r + thread:get("refused")
  end
  io.write(string.format("attacker admitted %d refused %d\n", a, r))
end
