-- wrk script of the HTTP benchmark: every request asks for a document drawn at random from
-- the site's list (KARBEX_WRK_RESULT=FILE wrk ... -s random_paths.lua URL -- PATHS_FILE).
-- Each thread draws from its own fixed seed, so both servers get the same sequence of paths.
-- done() writes one line for run.sh to FILE:
--   requests duration_us bytes p50_us p99_us connect_errors read_errors write_errors status_errors timeouts

local threads = 0
local resultFile = os.getenv("KARBEX_WRK_RESULT")

function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end

local paths = {}

function init(args)
  for line in io.lines(args[1]) do
    if line ~= "" then paths[#paths + 1] = line end
  end
  math.randomseed(20261201 + id)
end

function request()
  return wrk.format("GET", paths[math.random(#paths)])
end

-- setup() and done() run in the main script's state, where init() and its arguments never
-- run: the result file comes from the environment.
function done(summary, latency, requests)
  local file = assert(io.open(resultFile, "w"))
  local e = summary.errors
  file:write(string.format("%d %d %d %d %d %d %d %d %d %d\n", summary.requests, summary.duration,
    summary.bytes, latency:percentile(50), latency:percentile(99), e.connect, e.read, e.write,
    e.status, e.timeout))
  file:close()
end
