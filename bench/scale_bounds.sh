#!/usr/bin/env bash
# What a rule's run and the corrections' list hold at the data's scale
# (tools/hostile_client/scale_bounds.py): 50 rules filtering by type over 20,000 devices of that
# type with 2,000 bytes of metadata each, run now by 4 accounts (runnow) or by the scheduler's
# first tick (tick); 40 unread lists of 20,000 corrections of 1,000 characters from one account,
# then 16 from 4 (overrides). Each prints the server's growth and an operator's slowest
# GET /api/devices/{id} meanwhile; a server past 4 GiB is stopped there.
# Usage: bench/scale_bounds.sh runnow|tick|overrides [options of scale_bounds.py]
# ZAV_BENCH_SERVER=path runs another binary (a build of main, for the anchor's figures).
# Needs python3-jwt, python3-pymongo and a MongoDB (ZAV_BENCH_MONGODB_URI, else the local test
# server).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/start_server.sh
server="$(server_binary)"
export ZAV_TEST_MONGODB_URI="${ZAV_BENCH_MONGODB_URI:-$(scripts/test-mongodb shared)}"
scenario="$1"
shift
exec /usr/bin/python3 tools/hostile_client/scale_bounds.py "$server" --scenario "$scenario" "$@"
