#!/usr/bin/env bash
# What clients can make the server hold in memory, at the default connection bound (15,000: a
# process of 20,000 descriptors) and the default client budget, each kind on a fresh server
# (tools/hostile_client/held_memory.py, the attackers in four processes):
#   heads         connections that sent 41 head bytes, then as many that sent 6,000: the
#                 server's memory per connection that has sent part of a head;
#   login         connections without a token, each 2,097,151 of 2,097,152 login body bytes;
#   import        200 with a token, each 16 MiB - 1 of an import upload, and meanwhile one
#                 honest 16 MiB import sent at full speed;
#   ws            live channels of a freshly registered account, each all but the last byte of
#                 a text frame just under the 1 MiB message limit, and a live subscriber;
#   storm-import, storm-login   four processes resetting uploads (200 kB of 8 MB, with a
#                 token) or login bodies (13 bytes of 2,000,000), 10 s, twice;
#   trickle-heads 15,000 clients without a token each sending a 16 KiB request head at 600 B/s
#                 and connecting again once answered, for 60 s (tools/hostile_client/fair_budget.py
#                 --attack trickle-heads: it prints the growth at most during, not 30 s after).
# During each but heads, an honest login and GET /api/status once a second. Prints the
# server's resident memory growth at most during and 30 s after, and the probes' times.
# Usage: bench/http_held_memory.sh [kind...]
#        (default: heads login import ws storm-import storm-login trickle-heads)
# HELD_CONNECTIONS sets the connections of heads, login, ws and trickle-heads (default 15,000;
# 10,000 for heads): a build that holds what its clients send (ZAV_BENCH_SERVER=path, another
# binary) needs fewer.
# Needs python3-jwt and a MongoDB (ZAV_BENCH_MONGODB_URI, else the local test server).
set -euo pipefail
cd "$(dirname "$0")/.."
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(heads login import ws storm-import storm-login trickle-heads)

. bench/start_server.sh
server="$(server_binary)"
export ZAV_TEST_MONGODB_URI="${ZAV_BENCH_MONGODB_URI:-$(scripts/test-mongodb shared)}"
held=(/usr/bin/python3 tools/hostile_client/held_memory.py "$server" --descriptors 20000 --processes 4)

for kind in "${kinds[@]}"; do
  echo "== $kind (load $(cut -d' ' -f1 /proc/loadavg))"
  case "$kind" in
    heads) "${held[@]}" --attack heads --connections "${HELD_CONNECTIONS:-10000}" ;;
    login | ws) "${held[@]}" --attack "$kind" --connections "${HELD_CONNECTIONS:-15000}" --hold 15 --after 30 \
                  --live-within 2 --most-growth-mib 512 ;;
    import) "${held[@]}" --attack import --connections 200 --body-mib 16 --sheet-mib 16 --hold 1 --after 30 \
              --most-growth-mib 512 ;;
    storm-*) "${held[@]}" --attack "$kind" --seconds 10 --after 30 --most-growth-mib 512 ;;
    trickle-heads) /usr/bin/python3 tools/hostile_client/fair_budget.py "$server" --descriptors 20000 --processes 4 \
                     --attack trickle-heads --heads "${HELD_CONNECTIONS:-15000}" --sheet-mib 0 --hold 60 \
                     --login-within 2 --most-growth-mib 512 ;;
    *) echo "unknown kind: $kind" >&2; exit 2 ;;
  esac || true
done
