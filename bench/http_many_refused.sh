#!/usr/bin/env bash
# Many accounts refused at once (tools/hostile_client/many_refused.py, four keep-alive connections
# pipelining refused requests, each in a process of its own), each on a fresh server:
#   128 accounts without permissions on 18 routes (16 permissions) for 20 s, while a registered
#   account's password is guessed wrongly every 0.2 s and another account is refused once a second;
#   5,000 accounts on one route for 16 s, while another account is refused once a second and an
#   operator adds a device every 2 s (its answer and its audit entry each within 2 s).
# Prints the refusals and failed guesses the clients got, what the event log's entries stand for,
# how many of the other account's refusals are journaled under its name, and the operator's times.
# The connections: ZAV_BENCH_CONNECTIONS (default 4).
# Usage: bench/http_many_refused.sh   (ZAV_BENCH_SERVER=path: another binary, as an anchor)
# Needs python3-jwt, python3-pymongo and a MongoDB (ZAV_BENCH_MONGODB_URI, else the local test server).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/start_server.sh
server="$(server_binary)"
export ZAV_TEST_MONGODB_URI="${ZAV_BENCH_MONGODB_URI:-$(scripts/test-mongodb shared)}"
echo "== 128 accounts on 18 routes, a password guessed (load $(cut -d' ' -f1 /proc/loadavg))"
/usr/bin/python3 tools/hostile_client/many_refused.py "$server" --accounts 128 --seconds 20 --guess-every 0.2 \
  --connections "${ZAV_BENCH_CONNECTIONS:-4}" || true
echo "== 5,000 accounts on one route (load $(cut -d' ' -f1 /proc/loadavg))"
/usr/bin/python3 tools/hostile_client/many_refused.py "$server" --accounts 5000 --routes 1 --seconds 16 \
  --connections "${ZAV_BENCH_CONNECTIONS:-4}" --operator-every 2 --operator-within 2 || true
