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

. bench/start_server.sh
start_server zav_bench

echo "wrk -t$threads -c$connections -d${duration}s --latency $base/api/status ($(nproc) cores)"
wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "$base/api/status"
