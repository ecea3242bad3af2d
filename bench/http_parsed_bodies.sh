#!/usr/bin/env bash
# Bodies built to expand as they are parsed, each kind on a fresh server at the default client
# budget (tools/hostile_client/parsed_bodies.py, the clients in eight processes, two bursts):
#   login     48 logins without a token at once, each a 2 MB body [[],[],...];
#   devices   16 device creations at once with a token of devices:create, each with 2 MB of
#             metadata {"k":[[],[],...]}.
# Prints the server's resident memory (VmRSS) before, at most during the bursts and 30 s after
# the last, the answers, and that an honest login and device creation still answer as before.
# Usage: bench/http_parsed_bodies.sh [kind...]   (default: login devices)
# ZAV_BENCH_SERVER=path runs another binary (a build of main, for today's figures).
# Needs python3-jwt and a MongoDB (ZAV_BENCH_MONGODB_URI, else the local test server).
set -euo pipefail
cd "$(dirname "$0")/.."
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(login devices)

server="${ZAV_BENCH_SERVER:-build/release/zav_server/zav_server}"
if [ -z "${ZAV_BENCH_SERVER:-}" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target zav_server >/dev/null
fi
export ZAV_TEST_MONGODB_URI="${ZAV_BENCH_MONGODB_URI:-$(scripts/test-mongodb shared)}"
parsed=(/usr/bin/python3 tools/hostile_client/parsed_bodies.py "$server" --processes 8 --rounds 2 --after 30)

for kind in "${kinds[@]}"; do
  echo "== $kind (load $(cut -d' ' -f1 /proc/loadavg))"
  case "$kind" in
    login) "${parsed[@]}" --attack login --clients 48 --most-growth-mib 128 --settled-mib 64 ;;
    devices) "${parsed[@]}" --attack devices --clients 16 --most-growth-mib 256 --settled-mib 64 ;;
    *) echo "unknown kind: $kind" >&2; exit 2 ;;
  esac || true
done
