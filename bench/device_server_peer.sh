#!/usr/bin/env bash
# A hostile automatic device server against the server's link (tools/hostile_client/
# device_server_peer.py, python3-websockets), each kind on a fresh server:
#   keys     40 device lists of 15 entries with keys of 1 MiB, then 4,000 entries with keys of
#            15,000 characters (15 a list), then one ordinary entry;
#   arrays   4 text messages of 16 MiB of nested empty arrays ({"new_data":[[],[],...]}), then
#            one ordinary entry;
#   new      100,000 entries of new keys (15 a list): the rate at which their devices are made,
#            for each tenth of them.
# Prints the server's resident memory growth at most during (sampled and VmHWM) and 10 s after,
# and for keys the devices stored, their longest name and GET /api/devices.
# Usage: bench/device_server_peer.sh [kind...]   (default: keys arrays; new on its own)
# ZAV_BENCH_SERVER=path runs another binary (the anchor). Needs python3-websockets,
# python3-jwt and a MongoDB (ZAV_BENCH_MONGODB_URI, else the local test server).
set -euo pipefail
cd "$(dirname "$0")/.."
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(keys arrays)

. bench/start_server.sh
server="$(server_binary)"
export ZAV_TEST_MONGODB_URI="${ZAV_BENCH_MONGODB_URI:-$(scripts/test-mongodb shared)}"
for kind in "${kinds[@]}"; do
  echo "== $kind (load $(cut -d' ' -f1 /proc/loadavg))"
  /usr/bin/python3 tools/hostile_client/device_server_peer.py "$server" --attack "$kind" --within "$([ "$kind" = new ] && echo 1500 || echo 400)" || true
done
