# Sourced by the load scripts: builds the optimised server and starts it on a free loopback
# port with the database named $1 (MongoDB from ZAV_BENCH_MONGODB_URI, else the local test
# server of scripts/test-mongodb). Sets `base` (http://127.0.0.1:PORT) and `work` (a
# temporary folder, removed with the server at exit). ZAV_BENCH_SERVER names a server binary
# to start instead of building this checkout's; ZAV_BENCH_CPUS (a taskset list, "0,1") pins it.
#
# server_binary [TARGET...] prints the server binary a load script runs: ZAV_BENCH_SERVER, else
# this checkout's optimised build, built first with the other targets named.
server_binary() {
  if [ -z "${ZAV_BENCH_SERVER:-}" ]; then
    cmake --preset release >/dev/null
    cmake --build --preset release --target zav_server "$@" >/dev/null
  fi
  printf '%s\n' "${ZAV_BENCH_SERVER:-build/release/zav_server/zav_server}"
}

start_server() {
  local binary
  binary="$(server_binary)"

  local uri port
  uri="${ZAV_BENCH_MONGODB_URI:-$(scripts/test-mongodb shared)}"
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  work="$(mktemp -d)"
  trap 'kill "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
  cat >"$work/zavserver.json" <<JSON
{"mongodb":{"uri":"$uri","database":"$1"},"api":{"host":"127.0.0.1","port":$port},"jwt_secret":"bench"}
JSON
  NO_COLOR=1 ${ZAV_BENCH_CPUS:+taskset -c "$ZAV_BENCH_CPUS"} "$binary" -c "$work/zavserver.json" >"$work/server.log" 2>&1 &
  server=$!
  base="http://127.0.0.1:$port"
  for _ in $(seq 100); do
    curl -fs "$base/api/status" >/dev/null 2>&1 && break
    sleep 0.1
  done
  curl -fs "$base/api/status" >/dev/null || { cat "$work/server.log"; exit 1; }
}

# A token for the server started above (its secret is "bench"), carrying the permissions named
# as arguments: token="$(bench_token readings:read)"; BENCH_SUB names another account (default "bench").
bench_token() {
  BENCH_SUB="${BENCH_SUB:-bench}" /usr/bin/python3 - "$@" <<'PY'
import os, sys, time, jwt
now = int(time.time())
sub = os.environ["BENCH_SUB"]
print(jwt.encode({"sub": sub, "username": sub, "display_name": None, "created_at": now, "exp": now + 86400,
                  "iat": now, "permissions": sys.argv[1:]}, "bench", algorithm="HS256"))
PY
}

# The server's peak and present resident memory in kB (/proc/PID/status).
hwm() { awk '/^VmHWM/ {print $2}' "/proc/$server/status"; }
rss() { awk '/^VmRSS/ {print $2}' "/proc/$server/status"; }
