#!/usr/bin/env bash
# One device's stored readings over HTTP: GET /api/readings?device_id=... for a device holding
# 100,000 readings of ten values each. Prints the body size and the wall time of each request,
# the server's resident memory before it, its peak during it (VmHWM, set back before each
# request) and its resident memory after it.
# Usage: bench/http_readings.sh [readings] [requests]
# Needs python3-pymongo, python3-jwt, curl and a MongoDB (ZAV_BENCH_MONGODB_URI, else the local
# test server of scripts/test-mongodb). The readings stored in "zav_bench_readings" are replaced.
set -euo pipefail
cd "$(dirname "$0")/.."
count="${1:-100000}"
requests="${2:-3}"

. bench/start_server.sh
start_server zav_bench_readings
uri="${ZAV_BENCH_MONGODB_URI:-$(scripts/test-mongodb shared)}"
device=67e55044-10b1-426f-9247-bb680e5fe0c8

# Seeded by pymongo, in the stored form the polls write: hourly readings, ten values each.
/usr/bin/python3 - "$uri" "$device" "$count" <<'PY'
import datetime, sys, uuid
from bson import Binary, Int64
from pymongo import MongoClient
uri, device, count = sys.argv[1], uuid.UUID(sys.argv[2]), int(sys.argv[3])
readings = MongoClient(uri)["zav_bench_readings"]["readings"]
readings.delete_many({})
start = datetime.datetime(2014, 1, 1, tzinfo=datetime.timezone.utc)
names = ["Q1", "Q2", "M1", "M2", "V1", "V2", "T1", "T2", "P1", "P2"]
units = ["Гкал", "Гкал", "т", "т", "м³", "м³", "°C", "°C", "МПа", "МПа"]
batch = []
for i in range(count):
    time = (start + datetime.timedelta(hours=i)).strftime("%Y-%m-%dT%H:%M:%SZ")
    values = [{"name": n, "value": 1000.0 + i * 0.125 + k, "unit": u, "raw_value": Int64(i + k)}
              for k, (n, u) in enumerate(zip(names, units))]
    batch.append({"device_id": Binary(device.bytes, 0), "timestamp": time, "data_type": "hourly", "values": values,
                  "status": "ok"})
    if len(batch) == 10000:
        readings.insert_many(batch, ordered=False)
        batch = []
if batch:
    readings.insert_many(batch, ordered=False)
readings.create_index([("device_id", 1), ("timestamp", 1)])
print(f"stored {readings.count_documents({})} readings")
PY

token="$(bench_token readings:read)"

echo "server resident before: $(rss) kB"
for i in $(seq "$requests"); do
  before="$(rss)"
  # The peak is set back to what is resident now, so that the next peak is this request's.
  echo 5 >"/proc/$server/clear_refs"
  curl -fsS -o /dev/null -w "request $i: status %{http_code}, body %{size_download} bytes, %{time_total} s\n" \
    -H "Authorization: Bearer $token" "$base/api/readings?device_id=$device"
  sleep 1  # the database threads close the cursor
  echo "request $i: resident before $before kB, peak $(hwm) kB (growth $(( $(hwm) - before )) kB), resident after $(rss) kB"
done
