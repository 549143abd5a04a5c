-- SPDX-License-Identifier: MIT
-- wrk's counts at the end of a load, as one JSON line: the answers, and every
-- way a request can go without one (connect, read, write, time-out) or get a
-- status outside 2xx and 3xx.
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    '{"requests": %d, "seconds": %.1f, "connect": %d, "read": %d, "write": %d, "status": %d, "timeout": %d}\n',
    summary.requests, summary.duration / 1e6, e.connect, e.read, e.write, e.status, e.timeout))
end
