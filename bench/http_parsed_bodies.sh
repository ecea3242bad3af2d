#!/usr/bin/env bash
# Bodies built to expand as they are parsed, each kind on a fresh server at the default client
# budget (tools/hostile_client/parsed_bodies.py, the clients in eight processes, two bursts):
#   login     48 logins without a token at once, each a 2 MB body [[],[],...];
#   devices   16 device creations at once with a token of devices:create, each with 2 MB of
#             metadata {"k":[[],[],...]};
#   devices-room  the same, each metadata making as much as 2 MB may (131,072 empty arrays and a
#             string for the rest): stored, 201;
#   login-flat, devices-flat  the anchors: bodies as long that parse into one string.
# Prints the server's resident memory (VmRSS) before, at most during the bursts and 30 s after
# the last, the answers, and that an honest login and device creation still answer as before.
# Usage: bench/http_parsed_bodies.sh [kind...]
#        (default: login devices devices-room login-flat devices-flat)
# ZAV_BENCH_SERVER=path runs another binary (a build of main, for today's figures).
# Needs python3-jwt and a MongoDB (ZAV_BENCH_MONGODB_URI, else the local test server).
set -euo pipefail
cd "$(dirname "$0")/.."
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(login devices devices-room login-flat devices-flat)

. bench/start_server.sh
server="$(server_binary)"
export ZAV_TEST_MONGODB_URI="${ZAV_BENCH_MONGODB_URI:-$(scripts/test-mongodb shared)}"
parsed=(/usr/bin/python3 tools/hostile_client/parsed_bodies.py "$server" --processes 8 --rounds 2 --after 30)

for kind in "${kinds[@]}"; do
  echo "== $kind (load $(cut -d' ' -f1 /proc/loadavg))"
  case "$kind" in
    login) "${parsed[@]}" --attack login --clients 48 --most-growth-mib 128 --settled-mib 64 ;;
    devices) "${parsed[@]}" --attack devices --clients 16 --most-growth-mib 256 --settled-mib 64 ;;
    devices-room) "${parsed[@]}" --attack devices --shape room --clients 16 --most-growth-mib 256 --settled-mib 64 ;;
    login-flat) "${parsed[@]}" --attack login --shape flat --clients 48 ;;
    devices-flat) "${parsed[@]}" --attack devices --shape flat --clients 16 ;;
    *) echo "unknown kind: $kind" >&2; exit 2 ;;
  esac || true
done
