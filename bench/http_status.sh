#!/usr/bin/env bash
# Load test of the HTTP front: wrk against GET /api/status of an optimised server build, with
# nginx serving the same body and headers in the same run as the anchor.
# Usage: bench/http_status.sh [seconds] [connections] [threads] [rounds]
# Needs wrk, nginx (installed here with apt-get when missing and allowed; the server itself
# does not need it) and a MongoDB for the start-up (ZAV_BENCH_MONGODB_URI, else the local
# test server of scripts/test-mongodb). ZAV_BENCH_SERVER names another server binary to
# measure (a build of an older commit, for a before-and-after in one run);
# ZAV_BENCH_BEFORE names a second binary measured in the same rounds ("before").
# ZAV_BENCH_CPUS (a taskset list, "0,1") pins nginx and the servers to those processors
# (nginx then runs one worker per pinned processor) and wrk to the others.
# ZAV_BENCH_NGINX_AGAIN=1 measures nginx a second time at the end of each round ("nginx2"),
# with its ratios to the first: the spread of one server against itself from run to run.
#
# Each round runs wrk against nginx, then against the server, and prints for each:
# requests/s, latency p50/p99, and the server's CPU per request (user + system time of the
# server's processes over the wrk run, divided by the requests wrk counted), and the ratios
# of the server's figures to nginx's of the same round.
set -euo pipefail
cd "$(dirname "$0")/.."
duration="${1:-10}"
connections="${2:-64}"
threads="${3:-2}"
rounds="${4:-1}"

if ! command -v nginx >/dev/null && ! [ -x /usr/sbin/nginx ]; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx-light >/dev/null
  else
    echo "nginx is needed as the anchor: apt-get install nginx-light" >&2
    exit 1
  fi
fi
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

pin=()
wrk_pin=()
workers="$(nproc)"
if [ -n "${ZAV_BENCH_CPUS:-}" ]; then
  pin=(taskset -c "$ZAV_BENCH_CPUS")
  workers="$("${pin[@]}" nproc)"
  others="$(python3 -c '
import os, sys
pinned = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    pinned.update(range(int(a), int(b or a) + 1))
print(",".join(str(c) for c in sorted(os.sched_getaffinity(0) - pinned)))' "$ZAV_BENCH_CPUS")"
  [ -n "$others" ] && wrk_pin=(taskset -c "$others")
fi

. bench/start_server.sh
if [ -n "${ZAV_BENCH_BEFORE:-}" ]; then
  ZAV_BENCH_SERVER="$ZAV_BENCH_BEFORE" start_server zav_bench_before
  before_server="$server" before_base="$base" before_work="$work"
fi
start_server zav_bench

body="$(curl -fs "$base/api/status")"
nginx_dir="$work/nginx"
mkdir -p "$nginx_dir"
nginx_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
cat >"$nginx_dir/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 45s;
  client_body_temp_path $nginx_dir;
  proxy_temp_path $nginx_dir;
  fastcgi_temp_path $nginx_dir;
  uwsgi_temp_path $nginx_dir;
  scgi_temp_path $nginx_dir;
  server_tokens off;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /api/status {
      default_type application/json;
      add_header Access-Control-Allow-Origin "*" always;
      add_header Access-Control-Expose-Headers "*" always;
      add_header Vary "origin, access-control-request-method, access-control-request-headers" always;
      return 200 '$body';
    }
  }
}
CONF
"${pin[@]}" "$nginx_bin" -c "$nginx_dir/nginx.conf" -p "$nginx_dir" &
nginx_master=$!
trap 'kill "$server" "$nginx_master" ${before_server:-} 2>/dev/null || true; rm -rf "$work" ${before_work:-}' EXIT
for _ in $(seq 50); do
  curl -fs "http://127.0.0.1:$nginx_port/api/status" >/dev/null 2>&1 && break
  sleep 0.1
done
[ "$(curl -fs "http://127.0.0.1:$nginx_port/api/status")" = "$body" ] || { cat "$nginx_dir/error.log"; exit 1; }

# CPU seconds (user + system) of a process and its children.
cpu_of() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    [ -r "/proc/$pid/stat" ] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}

# One wrk run against $2 while measuring process $3; prints one line of figures for $1, and
# keeps them in `last` ("req/s us/request p99-ms") for the ratios to nginx.
measure() {
  local name="$1" url="$2" pid="$3" before after out requests rps p50 p99
  before="$(cpu_of "$pid")"
  out="$("${wrk_pin[@]}" wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "$url")"
  after="$(cpu_of "$pid")"
  requests="$(echo "$out" | awk '/requests in/ {print $1}')"
  rps="$(echo "$out" | awk '/Requests\/sec/ {print $2}')"
  p50="$(echo "$out" | awk '$1 == "50%" {print $2}')"
  p99="$(echo "$out" | awk '$1 == "99%" {print $2}')"
  last="$(python3 - "$name" "$requests" "$rps" "$p50" "$p99" "$((after - before))" "$(getconf CLK_TCK)" "${anchor:-}" <<'PY'
import sys
name, requests, rps, p50, p99, ticks, hz, anchor = sys.argv[1:]
def ms(text):
    for unit, scale in (("us", 1e-3), ("ms", 1.0), ("s", 1e3)):
        if text.endswith(unit):
            return float(text[: -len(unit)]) * scale
    return float(text)
cpu = int(ticks) / int(hz)
per = cpu * 1e6 / int(requests)
line = (f"{name:8} {float(rps):>12,.0f} req/s  p50 {p50:>9}  p99 {p99:>9}  "
        f"CPU {cpu:6.2f} s = {per:6.2f} us/request")
if anchor:
    a_rps, a_per, a_p99 = map(float, anchor.split())
    line += f"  | x nginx: req/s {float(rps) / a_rps:.2f}, CPU {per / a_per:.2f}, p99 {ms(p99) / a_p99:.2f}"
print(line, file=sys.stderr)
print(f"{float(rps)} {per} {ms(p99)}")
PY
)"
}

pinned_note="${ZAV_BENCH_CPUS:+, nginx and server pinned to CPUs $ZAV_BENCH_CPUS, wrk on the others}"
echo "wrk -t$threads -c$connections -d${duration}s --latency GET /api/status ($(nproc) cores$pinned_note, load $(cut -d' ' -f1-3 /proc/loadavg))"
for round in $(seq "$rounds"); do
  echo "round $round (load $(cut -d' ' -f1 /proc/loadavg))"
  anchor=""
  measure nginx "http://127.0.0.1:$nginx_port/api/status" "$nginx_master" 2>&1
  anchor="$last"
  measure server "$base/api/status" "$server" 2>&1
  if [ -n "${before_server:-}" ]; then
    measure before "$before_base/api/status" "$before_server" 2>&1
  fi
  # nginx once more, against its own first run: how far one run of the same server strays from
  # another on this machine.
  if [ -n "${ZAV_BENCH_NGINX_AGAIN:-}" ]; then
    measure "nginx2" "http://127.0.0.1:$nginx_port/api/status" "$nginx_master" 2>&1
  fi
done
