#!/usr/bin/env bash
# Load test of login: wrk posting POST /api/auth/login (bcrypt cost 12 on the hashing pool)
# from many connections, and GET /api/status latency measured idle and during that load,
# to show that password hashing stays off the I/O threads.
# Usage: bench/login_load.sh [seconds] [login connections]
#        bench/login_load.sh flood [connections] [seconds]
#        bench/login_load.sh flood-addresses [addresses] [connections each] [seconds]
# The second form: a login flood from one address (tools/hostile_client/login_flood.py): the
# connections (400) keep-alive from 127.0.0.2 log in as unknown users as soon as they are
# answered, for the seconds (40); meanwhile an honest login from 127.0.0.1 once a second must
# answer 200 within 2 s and an operator's 16 MiB import 201 within 30 s. It prints the honest
# logins' times beside those before the flood (the anchor), the flood's answers and the server's
# CPU. ZAV_BENCH_FLOOD_CPUS (a list, "6,7") keeps the flood's processes on those processors, as an
# attacker on a machine of its own would not take the server's.
# Needs wrk, curl and a MongoDB (ZAV_BENCH_MONGODB_URI, else the local test server of
# scripts/test-mongodb).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = flood-addresses ]; then
  # Logins from many addresses: [addresses] (8) x [connections each] (16) for [seconds] (20), no
  # import; an honest login once a second must answer 200 within 2 s, and so must three made 5 s
  # after the flood's end.
  . bench/start_server.sh
  binary="$(server_binary)"
  ZAV_TEST_MONGODB_URI="${ZAV_BENCH_MONGODB_URI:-$(scripts/test-mongodb shared)}" \
    exec /usr/bin/python3 tools/hostile_client/login_flood.py "$binary" --addresses "${2:-8}" \
    --connections "${3:-16}" --processes 4 --hold "${4:-20}" --establish 3 --sheet-mib 0 --login-within 2 --after 5 \
    --most-between 100000 ${ZAV_BENCH_FLOOD_CPUS:+--flood-cpus "$ZAV_BENCH_FLOOD_CPUS"}
fi
if [ "${1:-}" = flood ]; then
  . bench/start_server.sh
  binary="$(server_binary)"
  ZAV_TEST_MONGODB_URI="${ZAV_BENCH_MONGODB_URI:-$(scripts/test-mongodb shared)}" \
    exec /usr/bin/python3 tools/hostile_client/login_flood.py "$binary" --connections "${2:-400}" --processes 4 \
    --hold "${3:-40}" --establish 5 --sheet-mib 16 --anchor-import --login-within 2 --import-within 30 \
    --most-between 100000 ${ZAV_BENCH_FLOOD_CPUS:+--flood-cpus "$ZAV_BENCH_FLOOD_CPUS"}
fi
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
