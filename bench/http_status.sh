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

database=zav_bench source bench/start_server.sh

echo "wrk -t$threads -c$connections -d${duration}s --latency http://127.0.0.1:$port/api/status ($(nproc) cores)"
wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "http://127.0.0.1:$port/api/status"
