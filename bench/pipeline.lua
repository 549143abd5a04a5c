-- SPDX-License-Identifier: MIT
-- Pipelined load: each write carries `depth` GET requests back to back (the
-- first script argument, 16 by default). wrk counts every answer as one request.
local depth = 16

function init(args)
  depth = tonumber(args[1]) or depth
  local batch = {}
  for i = 1, depth do
    batch[i] = wrk.format()
  end
  requests = table.concat(batch)
end

function request()
  return requests
end
