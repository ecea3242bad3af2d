#!/usr/bin/env bash
# Load test of the HTTP front: wrk against GET /api/status of an optimised server build.
# Usage: bench/http_status.sh [seconds] [connections] [threads]
# Needs wrk and a MongoDB for the start-up (ZAV_BENCH_MONGODB_URI, else the local test
# server of scripts/test-mongodb).
set -euo pipefail
cd "$(dirname "$0")/.."
duration="${1:-10}"
connections="${2:-64}"
threads="${3:-2}"

cmake --preset release >/dev/null
cmake --build --preset release --target zav_server >/dev/null

uri="${ZAV_BENCH_MONGODB_URI:-$(scripts/test-mongodb shared)}"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
work="$(mktemp -d)"
trap 'kill "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
cat >"$work/zavserver.json" <<JSON
{"mongodb":{"uri":"$uri","database":"zav_bench"},"api":{"host":"127.0.0.1","port":$port},"jwt_secret":"bench"}
JSON
NO_COLOR=1 build/release/zav_server/zav_server -c "$work/zavserver.json" >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$port/api/status" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -fs "http://127.0.0.1:$port/api/status" >/dev/null || { cat "$work/server.log"; exit 1; }

echo "wrk -t$threads -c$connections -d${duration}s --latency http://127.0.0.1:$port/api/status ($(nproc) cores)"
wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "http://127.0.0.1:$port/api/status"
