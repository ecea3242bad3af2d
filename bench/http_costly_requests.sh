#!/usr/bin/env bash
# Requests whose work once cost far more than their bytes, each kind on a fresh server
# (tools/hostile_client/costly_requests.py):
#   update        8 PUTs at once of a device with 32,093 metadata members (about 1.8 MB each):
#                 GET /api/status meanwhile within 1 s, the PUTs' CPU at most 4 CPU-s;
#   update-accounts  64 such PUTs at once from 8 devices:update accounts: GET /api/status
#                 within 1 s, growth at most +384 MiB (their bodies and parsed forms in the budget);
#   facilities, devices   4 JSON list imports of 16 MB at once from 2 accounts: each 201, growth
#                 at most +256 MiB, within +64 MiB of the start 30 s after;
#   settings      traffic_stats_period_hours and reconnect_interval_secs at their type's largest:
#                 422 naming the field, nothing stored.
# Usage: bench/http_costly_requests.sh [kind...]   (default: update facilities devices settings)
# ZAV_BENCH_SERVER=path runs another binary (a build of main, for today's figures).
# Needs python3-jwt and a MongoDB (ZAV_BENCH_MONGODB_URI, else the local test server).
set -euo pipefail
cd "$(dirname "$0")/.."
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(update facilities devices settings)

. bench/start_server.sh
server="$(server_binary)"
export ZAV_TEST_MONGODB_URI="${ZAV_BENCH_MONGODB_URI:-$(scripts/test-mongodb shared)}"
costly=(/usr/bin/python3 tools/hostile_client/costly_requests.py "$server")

for kind in "${kinds[@]}"; do
  echo "== $kind (load $(cut -d' ' -f1 /proc/loadavg))"
  case "$kind" in
    update) "${costly[@]}" --attack update --clients 8 --members 32093 --most-cpu 4 --status-within 1 --after 5 ;;
    update-accounts) "${costly[@]}" --attack update --clients 64 --accounts 8 --members 32093 --status-within 1 \
                       --most-growth-mib 384 --after 5 ;;
    facilities) "${costly[@]}" --attack import-facilities --clients 4 --most-growth-mib 256 --settled-mib 64 ;;
    devices) "${costly[@]}" --attack import-devices --clients 4 --most-growth-mib 256 --settled-mib 64 ;;
    settings) "${costly[@]}" --attack settings ;;
    *) echo "unknown kind: $kind" >&2; exit 2 ;;
  esac || true
done
