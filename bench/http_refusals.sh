#!/usr/bin/env bash
# What refused clients cost (tools/hostile_client/refusals.py, each client in a process of its
# own): four keep-alive connections of an account without permissions pipelining GET /api/devices
# for 10 s, then four live channels of it sending {"type":"stop_scheduler","data":null} as fast
# as they can for 10 s. Prints for each the refusals, the new event-log entries (and those that
# carry a count) and the server's resident memory before, at most during, as they ended and once
# the counts were journaled.
# Usage: bench/http_refusals.sh [seconds]   (ZAV_BENCH_SERVER=path: another binary, as an anchor)
# Needs python3-jwt, python3-pymongo and a MongoDB (ZAV_BENCH_MONGODB_URI, else the local test server).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/start_server.sh
server="$(server_binary)"
export ZAV_TEST_MONGODB_URI="${ZAV_BENCH_MONGODB_URI:-$(scripts/test-mongodb shared)}"
echo "== refusals (load $(cut -d' ' -f1 /proc/loadavg))"
/usr/bin/python3 tools/hostile_client/refusals.py "$server" --seconds "${1:-10}" --connections 4 \
  --most-entries 1000000000
