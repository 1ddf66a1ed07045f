-- wrk script: keep-alive GET /health, failing loudly on any other answer.
wrk.method = "GET"
wrk.path = "/health"
wrk.headers["Host"] = "bench"

local bad = 0

response = function(status, headers, body)
  if status ~= 200 or body ~= "OK" then
    bad = bad + 1
  end
end

done = function(summary, latency, requests)
  io.write(string.format("non-200 or unexpected bodies: %d\n", bad))
  io.write(string.format("p50 %.3f ms, p99 %.3f ms\n", latency:percentile(50) / 1000,
    latency:percentile(99) / 1000))
end
