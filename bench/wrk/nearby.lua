-- GET /requests/nearby around a random point; city() comes from COMMON.
dofile(os.getenv("COMMON"))
request = function()
  local lat, lon = city()
  return wrk.format("GET", string.format("/api/v1/requests/nearby?lat=%.6f&lon=%.6f&limit=20", lat, lon))
end
