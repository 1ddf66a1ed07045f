-- GET /requests/{id} of a random id; min_id and max_id come from COMMON.
dofile(os.getenv("COMMON"))
request = function()
  return wrk.format("GET", "/api/v1/requests/" .. math.random(min_id, max_id))
end
