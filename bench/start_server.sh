# Sourced by the load scripts: builds the optimised server and starts it on a free loopback
# port with `database` (ZAV_BENCH_MONGODB_URI, else the local test server of
# scripts/test-mongodb) and the token secret "bench". Sets port, work and server; the
# server is stopped and the work directory removed when the script exits.
#   database=zav_bench source bench/start_server.sh
cmake --preset release >/dev/null
cmake --build --preset release -j4 --target zav_server >/dev/null

uri="${ZAV_BENCH_MONGODB_URI:-$(scripts/test-mongodb shared)}"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
work="$(mktemp -d)"
trap 'kill "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
cat >"$work/zavserver.json" <<JSON
{"mongodb":{"uri":"$uri","database":"${database:-zav_bench}"},"api":{"host":"127.0.0.1","port":$port},"jwt_secret":"bench"}
JSON
NO_COLOR=1 build/release/zav_server/zav_server -c "$work/zavserver.json" >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$port/api/status" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -fs "http://127.0.0.1:$port/api/status" >/dev/null || { cat "$work/server.log"; exit 1; }
