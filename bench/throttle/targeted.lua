-- Guesses at the passwords of twenty accounts (PREFIX-0 to PREFIX-19) from
-- ever new networks: the trusted proxy (127.0.0.1) names a new /24 in
-- X-Forwarded-For for every guess, so that no per-address rate holds the
-- attack back. Counts the guesses that reached the password check (any
-- answer but 429) and those refused.
local threads = {}
function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end
function init(args)
  admitted, refused, n = 0, 0, 0
  prefix = os.getenv("PREFIX")
end
request = function()
  n = n + 1
  local body = string.format('{"email":"%s-%d@example.test","password":"wrong-guess"}', prefix, n % 20)
  local client = string.format("%d.%d.%d.1", 10 + id, math.floor(n / 256) % 256, n % 256)
  return wrk.format("POST", "/api/v1/auth/login",
    {["Content-Type"] = "application/json", ["X-Forwarded-For"] = client}, body)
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
