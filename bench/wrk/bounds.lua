-- GET /requests/bounds of a 2 km box around a random point; city() comes from COMMON.
dofile(os.getenv("COMMON"))
request = function()
  local lat, lon = city()
  -- 2 km x 2 km: 0.009 degrees of latitude, 0.0147 of longitude at 52 degrees north.
  return wrk.format("GET", string.format(
    "/api/v1/requests/bounds?min_lon=%.6f&min_lat=%.6f&max_lon=%.6f&max_lat=%.6f",
    lon - 0.00735, lat - 0.0045, lon + 0.00735, lat + 0.0045))
end
