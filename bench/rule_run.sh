#!/usr/bin/env bash
# A run-now of a rule listing one device 30,000 times and of a rule over 30,000 distinct devices
# at one silent address, against an optimised server build under 20,000 descriptors, with the
# poll settings at their defaults: the meters' connections at once, the server's descriptors,
# "Too many open files" in its log, and GET /api/status every 200 ms (the anchor: the same before
# the runs). tools/hostile_client/rule_run.py does the work; this names the figures.
# Usage: bench/rule_run.sh [seconds watched] [devices]
# The database: ZAV_BENCH_MONGODB_URI, else ZAV_TEST_MONGODB_URI, else the checkout's shared
# test server. ZAV_BENCH_SERVER names another server binary (an older commit's, for a before).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
devices="${2:-30000}"
. bench/start_server.sh
server="$(server_binary)"
export ZAV_TEST_MONGODB_URI="${ZAV_BENCH_MONGODB_URI:-${ZAV_TEST_MONGODB_URI:-$(scripts/test-mongodb shared)}}"
exec /usr/bin/python3 tools/hostile_client/rule_run.py "$server" --descriptors 20000 --devices "$devices" \
  --repeat "$devices" --watch "$seconds" --status-within 1 --poll-settings '{}'
