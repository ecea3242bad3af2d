#!/usr/bin/env bash
# Load test of login: wrk posting POST /api/auth/login (bcrypt cost 12 on the hashing pool)
# from many connections, and GET /api/status latency measured idle and during that load,
# to show that password hashing stays off the I/O threads.
# Usage: bench/login_load.sh [seconds] [login connections]
# Needs wrk, curl and a MongoDB (ZAV_BENCH_MONGODB_URI, else the local test server of
# scripts/test-mongodb).
set -euo pipefail
cd "$(dirname "$0")/.."
duration="${1:-10}"
connections="${2:-32}"

. bench/start_server.sh
start_server "zav_bench_login_$$"

credentials='{"username":"bench","password":"bench-password"}'
curl -fs -H 'Content-Type: application/json' -d "$credentials" "$base/api/auth/register" >/dev/null
cat >"$work/login.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '$credentials'
LUA

echo "== GET /api/status, idle ($(nproc) cores)"
wrk -t1 -c4 -d"${duration}s" --latency "$base/api/status" | grep -E "Requests/sec|99%|50%"
echo "== POST /api/auth/login, $connections connections, with GET /api/status alongside"
wrk -t2 -c"$connections" -d"${duration}s" --timeout 30s --latency -s "$work/login.lua" "$base/api/auth/login" >"$work/login.txt" &
login=$!
sleep 1
wrk -t1 -c4 -d"$((duration - 2))s" --latency "$base/api/status" | grep -E "Requests/sec|99%|50%" | sed 's/^/status under load: /'
wait "$login"
grep -E "Requests/sec|99%|50%|Non-2xx|errors" "$work/login.txt" | sed 's/^/login: /'
