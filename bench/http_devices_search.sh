#!/usr/bin/env bash
# Load test of the device search: wrk against GET /api/devices?search=... over 10,000 stored
# devices, with a token that holds devices:read.
# Usage: bench/http_devices_search.sh [seconds] [connections] [threads] [search]
# Needs wrk, python3-jwt and a MongoDB (ZAV_BENCH_MONGODB_URI, else the local test server of
# scripts/test-mongodb). The devices stored in "zav_bench_search" are deleted first.
set -euo pipefail
cd "$(dirname "$0")/.."
duration="${1:-10}"
connections="${2:-16}"
threads="${3:-2}"
search="${4:-a.b}"

. bench/start_server.sh
start_server zav_bench_search
port="${base##*:}"

token="$(bench_token devices:read devices:delete devices:import)"
# Empty the collection through the API, then import 10,000 devices in one request.
/usr/bin/python3 - "$port" "$token" <<'PY'
import json, sys, urllib.request, uuid
port, token = sys.argv[1], sys.argv[2]
def call(method, path, body=None):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    with urllib.request.urlopen(request) as reply:
        return reply.read()
for device in json.loads(call("GET", "/api/devices")):
    call("DELETE", "/api/devices/" + device["id"])
devices = [{"id": str(uuid.uuid4()), "name": f"ВКТ-7 #{100000 + i}", "device_type": "vkt7", "resource_type": "heating",
            "connection": {"client": {"host": "10.0.%d.%d" % (i // 250, i % 250), "port": 4001}}, "modbus_address": 1,
            "serial_number": str(100000 + i), "location": f"Омск, ул. Ленина, {i}", "enabled": True,
            "created_at": "2026-03-01T00:00:00Z", "updated_at": "2026-03-01T00:00:00Z",
            "metadata": {"consumer": "ООО Тепло" if i % 100 else "xA.By", "address": f"дом {i}"}} for i in range(10000)]
print(call("POST", "/api/devices/import", devices).decode())
PY

echo "wrk -t$threads -c$connections -d${duration}s --latency /api/devices?search=$search over 10000 devices ($(nproc) cores)"
wrk -t"$threads" -c"$connections" -d"${duration}s" --latency -H "Authorization: Bearer $token" \
  "http://127.0.0.1:$port/api/devices?search=$search"
