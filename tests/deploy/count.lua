-- SPDX-License-Identifier: MIT
-- wrk's counts at the end of a load, as one JSON line: the answers, every
-- way a request can go without one (connect, read, write, time-out), the
-- statuses over 399 (wrk's own count) and every answer outside 2xx (counted
-- here, in each thread, added up at the end).
local threads = {}
function setup(thread)
  table.insert(threads, thread)
end
function init(args)
  non2xx = 0
end
function response(status, headers, body)
  if status < 200 or status > 299 then
    non2xx = non2xx + 1
  end
end
done = function(summary, latency, requests)
  local e = summary.errors
  local other = 0
  for _, thread in ipairs(threads) do
    other = other + thread:get("non2xx")
  end
  io.write(string.format(
    '{"requests": %d, "seconds": %.1f, "connect": %d, "read": %d, "write": %d, "status": %d, "timeout": %d, "non2xx": %d}\n',
    summary.requests, summary.duration / 1e6, e.connect, e.read, e.write, e.status, e.timeout, other))
end
