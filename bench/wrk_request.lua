-- One request, repeated by wrk: the method, the form body and the bearer token
-- come from BENCH_METHOD, BENCH_BODY and BENCH_TOKEN. At the end it prints one
-- line, "result REQUESTS_PER_SECOND P99_MS ERRORS REQUESTS MB_PER_SECOND", where
-- errors count failed connections, timeouts and answers outside 2xx, and MB are
-- 10^6 bytes received (headers included).
wrk.method = os.getenv("BENCH_METHOD") or "GET"
local body = os.getenv("BENCH_BODY") or ""
if body ~= "" then
  wrk.body = body
  wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
end
local token = os.getenv("BENCH_TOKEN") or ""
if token ~= "" then
  wrk.headers["Authorization"] = "Bearer " .. token
end

function done(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local e = summary.errors
  local errors = e.connect + e.read + e.write + e.status + e.timeout
  io.write(string.format("result %.1f %.3f %d %d %.1f\n", summary.requests / seconds,
                         latency:percentile(99) / 1000, errors, summary.requests, summary.bytes / seconds / 1e6))
end
