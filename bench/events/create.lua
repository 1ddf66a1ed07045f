-- POST /api/v1/requests: a new help request at a random point each time, as
-- the bearer of TOKEN.
local token = os.getenv("TOKEN")
local type_id = os.getenv("TYPE_ID")
request = function()
  local body = string.format(
    '{"request_type_id":%s,"title":"Groceries","description":"Two bags from the shop",' ..
    '"latitude":%.6f,"longitude":%.6f,"address":"1 Harbour Road"}',
    type_id, math.random() * 100 - 50, math.random() * 300 - 150)
  return wrk.format("POST", "/api/v1/requests",
    { ["Content-Type"] = "application/json", ["Authorization"] = "Bearer " .. token }, body)
end
