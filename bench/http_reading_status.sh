#!/usr/bin/env bash
# The month's reading-status summary over HTTP: GET /api/devices/reading-status for a month in
# which each of N devices has an hourly, a daily and a monthly archive-status document (the
# first ten days polled: 240 hour marks, 10 day marks, 1 month mark) and every tenth device
# two failed readings. Prints, for each request, the status, the body size and the wall time,
# and the server's resident memory before it, its peak during it (VmHWM, set back before each
# request) and after it.
# With a third argument K: then K summaries from one account whose clients send the request and
# never read, and meanwhile another account's summary and its GET /api/schedules, timed, with the
# server's peak growth over the whole.
# Usage: bench/http_reading_status.sh [devices] [requests] [unread]
# Needs python3-pymongo, python3-jwt, curl and a MongoDB (ZAV_BENCH_MONGODB_URI, else the local
# test server of scripts/test-mongodb). The collections of "zav_bench_reading_status" are replaced.
set -euo pipefail
cd "$(dirname "$0")/.."
devices="${1:-10000}"
requests="${2:-3}"
unread="${3:-0}"

. bench/start_server.sh
start_server zav_bench_reading_status
uri="${ZAV_BENCH_MONGODB_URI:-$(scripts/test-mongodb shared)}"

/usr/bin/python3 - "$uri" "$devices" <<'PY'
import sys, uuid
from bson import Binary
from pymongo import MongoClient
uri, count = sys.argv[1], int(sys.argv[2])
db = MongoClient(uri)["zav_bench_reading_status"]
db.archive_status.delete_many({})
db.readings.delete_many({})
hourly = {str(day): list(range(24)) for day in range(1, 11)}
daily = {str(day): [0] for day in range(1, 11)}
batch, failed = [], []
for i in range(count):
    device = Binary(uuid.UUID(int=i + 1).bytes, 0)
    for kind, days in (("hourly", hourly), ("daily", daily), ("monthly", {"1": [0]})):
        batch.append({"device_id": device, "year": 2026, "month": 11, "data_type": kind, "days": days,
                      "updated_at": "2026-11-10T23:10:00+00:00"})
    if i % 10 == 0:
        for hour in (3, 4):
            failed.append({"device_id": device, "timestamp": f"2026-11-05T{hour:02}:00:00Z", "data_type": "hourly",
                           "values": [], "status": "timeout"})
    if len(batch) >= 3000:
        db.archive_status.insert_many(batch, ordered=False)
        batch = []
if batch:
    db.archive_status.insert_many(batch, ordered=False)
if failed:
    db.readings.insert_many(failed, ordered=False)
print(f"stored {db.archive_status.count_documents({})} archive-status documents, "
      f"{db.readings.count_documents({})} failed readings")
PY

token="$(bench_token readings:read)"

echo "server resident before: $(rss) kB"
for i in $(seq "$requests"); do
  before="$(rss)"
  echo 5 >"/proc/$server/clear_refs"
  curl -sS -o "$work/answer.json" -w "request $i: status %{http_code}, body %{size_download} bytes, %{time_total} s\n" \
    -H "Authorization: Bearer $token" "$base/api/devices/reading-status?year=2026&month=11"
  sleep 1
  echo "request $i: resident before $before kB, peak $(hwm) kB (growth $(( $(hwm) - before )) kB), resident after $(rss) kB"
done
/usr/bin/python3 - "$work/answer.json" "$devices" <<'PY'
import json, sys
try:
    statuses = json.load(open(sys.argv[1]))["statuses"]
except Exception as e:
    print(f"answer: not a summary ({e})")
    sys.exit(0)
errors = sum(1 for s in statuses if s["error_count"] == 2)
full = sum(1 for s in statuses if (s["hourly_count"], s["daily_count"], s["monthly_count"]) == (240, 10, 1))
print(f"answer: {len(statuses)} devices listed (of {sys.argv[2]}), {full} with 240/10/1 marks, {errors} with 2 errors")
PY

[ "$unread" -gt 0 ] || exit 0
other="$(BENCH_SUB=other bench_token readings:read schedules:read)"
sleep 6  # past the time a shared summary is kept: the flood's first summary is built anew
before="$(rss)"
echo 5 >"/proc/$server/clear_refs"
/usr/bin/python3 - "${base#http://}" "$token" "$unread" <<'PY' &
import socket, sys, time
host, port = sys.argv[1].split(":")
held = []
for _ in range(int(sys.argv[3])):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect((host, int(port)))
    s.sendall(f"GET /api/devices/reading-status?year=2026&month=11 HTTP/1.1\r\nHost: {host}\r\n"
              f"Authorization: Bearer {sys.argv[2]}\r\n\r\n".encode())
    held.append(s)
time.sleep(25)  # never read; closed at the end
PY
flood=$!
sleep 3
curl -sS -o /dev/null -w "another account's summary: status %{http_code}, %{size_download} bytes, %{time_total} s\n" \
  -H "Authorization: Bearer $other" "$base/api/devices/reading-status?year=2026&month=11"
curl -sS -o /dev/null -w "another account's GET /api/schedules: status %{http_code}, %{time_total} s\n" \
  -H "Authorization: Bearer $other" "$base/api/schedules"
wait "$flood"
echo "$unread unread summaries: resident before $before kB, peak $(hwm) kB (growth $(( $(hwm) - before )) kB)"
