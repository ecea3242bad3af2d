#!/usr/bin/env bash
# Storms of clients that reset their requests midway, against the server binary, each kind on a
# fresh server:
#   log     8 threads, no token: POST /api/auth/login head, 13 bytes of a body of 100, reset;
#   import  4 threads, a token with devices:import: POST /api/devices/import-xls, 200 kB of a
#           declared 8 MB, reset;
#   login   8 threads, no token: POST /api/auth/login, 13 bytes of a declared 2,000,000, reset;
#   upload  for comparison, 20 whole uploads of 16 MiB one after the other to the import route,
#           refused at once once read (no multipart boundary): the time to take a body in.
# Each storm lasts 10 s (STORM_SECONDS). Prints the connections made; the log lines the server
# wrote about connections dropped without an answer (per connection, and the drops they count,
# which may be fewer than the connections: a client may be gone before its head was read); the
# server's resident memory (VmRSS, sampled every 0.1 s) before, at most during and 30 s after
# the storm (STORM_AFTER); the connections it held at most (its descriptors); and the bytes in
# flight: those the clients' open connections send (one a thread: its head and part of its
# body), and those sent on the connections the server held at most, which a server that falls
# behind the storm (a busy machine) holds by the thousand, their bytes still to be read.
# Usage: bench/http_reset_storms.sh [kind...]   (default: log import login)
# ZAV_BENCH_SERVER=path measures another binary (a build of main); ZAV_BENCH_CPUS (a taskset
# list) pins the server, STORM_CLIENT_CPUS the clients, and STORM_BUSY_CPUS starts a busy loop
# on each CPU listed for the length of the storm: a server that shares its cores with them
# falls behind the storm as on a machine busy with other work. Needs python3-jwt and a MongoDB
# (ZAV_BENCH_MONGODB_URI, else the local test server of scripts/test-mongodb).
set -euo pipefail
cd "$(dirname "$0")/.."
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(log import login)

. bench/start_server.sh

for kind in "${kinds[@]}"; do
  start_server zav_bench_reset_storms
  token="$(bench_token devices:import)"
  echo "== $kind"
  ${STORM_CLIENT_CPUS:+taskset -c "$STORM_CLIENT_CPUS"} /usr/bin/python3 - "$kind" "${base##*:}" "$server" \
    "$work/server.log" "$token" <<'PY'
import os, re, socket, struct, subprocess, sys, threading, time

kind, port, pid, log_path, token = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
seconds = float(os.environ.get("STORM_SECONDS", "10"))
after_seconds = float(os.environ.get("STORM_AFTER", "30"))
login = b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
if kind == "log":
    threads, head, body = 8, login + b"100\r\n\r\n", b'{"username":'
elif kind == "import":
    threads = 4
    head = (b"POST /api/devices/import-xls HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token.encode() +
            b"\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 8000000\r\n\r\n")
    body = b"x" * 200_000
else:
    threads, head, body = 8, login + b"2000000\r\n\r\n", b'{"username":'

if kind == "upload":
    size, rounds = 16 * 1024 * 1024, 20
    message = (b"POST /api/devices/import-xls HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token.encode() +
               b"\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " + str(size).encode() +
               b"\r\n\r\n" + bytes(range(256)) * (size // 256))
    times = []
    for _ in range(rounds):
        started = time.monotonic()
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            s.sendall(message)
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        times.append(time.monotonic() - started)
    times.sort()
    print(f"upload: {rounds} uploads of {size} bytes, answered {answer.split(b' ', 2)[1].decode()}: "
          f"median {times[rounds // 2] * 1000:.1f} ms, fastest {times[0] * 1000:.1f} ms, slowest {times[-1] * 1000:.1f} ms")
    sys.exit(0)

def rss_kib():
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmRSS:\s+(\d+)", f.read(), re.M).group(1))

def cpu_seconds():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

def descriptors():
    return len(os.listdir(f"/proc/{pid}/fd"))

def log_lines():
    with open(log_path, errors="replace") as f:
        return f.read().splitlines()

made = [0] * threads
stop = threading.Event()

def storm(i):
    abrupt = struct.pack("ii", 1, 0)
    while not stop.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(head + body)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, abrupt)
            s.close()
        except OSError:
            pass
        made[i] += 1

lines_before = len(log_lines())
before, open_before, cpu_before = rss_kib(), descriptors(), cpu_seconds()
peak, open_most = before, open_before
busy = [subprocess.Popen(["taskset", "-c", cpu, "sh", "-c", "while :; do :; done"])
        for cpu in os.environ.get("STORM_BUSY_CPUS", "").split(",") if cpu]
workers = [threading.Thread(target=storm, args=(i,)) for i in range(threads)]
for w in workers:
    w.start()
end = time.monotonic() + seconds
while time.monotonic() < end:
    peak, open_most = max(peak, rss_kib()), max(open_most, descriptors())
    time.sleep(0.1)
stop.set()
for w in workers:
    w.join()
for b in busy:
    b.kill()
    b.wait()
connections, cpu, at_end = sum(made), cpu_seconds() - cpu_before, rss_kib()
time.sleep(after_seconds)
after = rss_kib()

new_lines = log_lines()[lines_before:]
lines = [l for l in new_lines if "без ответа" in l]
counted = sum(int(m.group(1)) if (m := re.search(r"без ответа: ещё (\d+) ", l)) else 1 for l in lines)
print(f"{kind}: {connections} connections in {seconds:.0f} s by {threads} threads; {len(lines)} lines of drops "
      f"({len(lines) / max(connections, 1):.5f} a connection), counting {counted} drops")
for l in lines[:2] + (["..."] if len(lines) > 4 else []) + lines[max(2, len(lines) - 2):]:
    print("   ", l[:230])
M = 1024  # KiB in a MiB
flying_clients = threads * (len(head) + len(body)) / 1048576
flying_held = max(open_most - open_before, threads) * (len(head) + len(body)) / 1048576
growth = (peak - before) / M
yes = lambda ok: "yes" if ok else "NO"
print(f"{kind}: resident {before / M:.0f} MiB before, +{growth:.0f} MiB at most during, {at_end / M:.0f} MiB at the "
      f"end, {(after - before) / M:+.0f} MiB {after_seconds:.0f} s after; connections held at most "
      f"{open_most - open_before}; server CPU {cpu:.1f} s")
print(f"{kind}: bytes in flight at most {flying_clients:.2f} MiB from the clients' threads, {flying_held:.0f} MiB on "
      f"the connections the server held; growth within twice these plus 64 MiB: {yes(growth <= 2 * flying_clients + 64)}"
      f" / {yes(growth <= 2 * flying_held + 64)}; within 64 MiB {after_seconds:.0f} s after: "
      f"{yes((after - before) / M <= 64)}")
PY
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -rf "$work"
done
