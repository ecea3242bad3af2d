#!/usr/bin/env bash
# What the live channel /ws costs the server for clients of a token without permissions
# (tools/hostile_client/live_channel.py), each kind on a fresh server:
#   silent   a poll rule named with the longest name the server takes (256 characters of four
#            bytes) over four devices at an address where nothing listens is run now 160 times
#            (after as many runs to warm up); first without clients (the anchor: what the runs
#            alone grow), then beside four /ws clients that never read: the growth for each;
#   many     1,000 /ws clients that never read and one that reads every event, while the same
#            rule is run now 1,600 times: the growth, the machine's TCP buffers, what the reader got;
#   devices  the same clients while a rule over 1,000 devices named with 256 characters each is
#            run now 30 times;
#   stagger  200 /ws clients that never read open one at a time, the 4-device rule run now 64
#            times after each (so that each holds other texts), beside one that reads;
#   frames   four connections, each in a process of its own, send a text frame without FIN and
#            then empty continuation frames without end: how soon each is closed and with what;
#            then the same for 20 s, each connecting again once closed: the server's CPU.
#   hold     one account without a permission opens as many silent /ws channels as it is let
#            (each a pong every 30 s), at descriptor limits 400, 1,024 and the default (kinds
#            hold-400, hold-1024, hold-default): an administrator's GET /api/status on a fresh
#            connection, three times, each waited for up to 60 s, and an operator's channel
#            beside them (accounts-400: 1,000 accounts, one channel each, under 400 descriptors);
#   refused  40 silent channels of one account without a permission, their queues filled by the
#            rule's events for 30 s, each sends 20 refused 5 KB commands; then an operator's
#            subscribe of 500 devices and the reply to a status asked after it;
#   subscribe 1,000 channels of one readings:read account each subscribe to 10,000 devices: the
#            growth (subscribe-spread: the same over 125 accounts);
#   untaken  400 silent channels of accounts of their own, half sending a pong every 20 s, the
#            scheduler started and paused ten times a second: how many the server holds, until
#            none (at most 240 s).
# Usage: bench/ws_live_bounds.sh [kind...]   (default: silent frames; the others on request)
# ZAV_BENCH_SERVER=path runs another binary (a build before the bounds, for the figures of today:
# its silent kind then needs LIVE_NAME_CHARS, as it takes any name).
# Needs python3-jwt and a MongoDB (ZAV_BENCH_MONGODB_URI, else the local test server).
set -euo pipefail
cd "$(dirname "$0")/.."
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(silent frames)

. bench/start_server.sh
server="$(server_binary)"
export ZAV_TEST_MONGODB_URI="${ZAV_BENCH_MONGODB_URI:-$(scripts/test-mongodb shared)}"
live=(/usr/bin/python3 tools/hostile_client/live_channel.py "$server")
name=()
[ -z "${LIVE_NAME_CHARS:-}" ] || name=(--name-chars "$LIVE_NAME_CHARS")

for kind in "${kinds[@]}"; do
  echo "== $kind (load $(cut -d' ' -f1 /proc/loadavg))"
  case "$kind" in
    silent)
      "${live[@]}" --attack silent --clients 0 --runs 160 --warm-up --after 5 "${name[@]}" || true
      "${live[@]}" --attack silent --clients 4 --runs 160 --warm-up --after 5 "${name[@]}" || true ;;
    many)
      "${live[@]}" --attack silent --clients 1000 --runs 1600 --reader --after 5 "${name[@]}" || true ;;
    devices)
      "${live[@]}" --attack silent --clients 1000 --devices 1000 --device-name-chars 256 --runs 30 --reader \
        --after 5 "${name[@]}" || true ;;
    stagger)
      "${live[@]}" --attack silent --clients 200 --stagger 64 --runs 0 --reader --after 5 "${name[@]}" || true ;;
    frames)
      "${live[@]}" --attack frames --clients 4 --seconds 20 --close-within 5 || true
      "${live[@]}" --attack frames --clients 4 --seconds 20 --reconnect --close-within 5 || true ;;
    hold-*)
      limit="${kind#hold-}"; [ "$limit" != default ] || limit=""
      "${live[@]}" --attack hold ${limit:+--descriptors "$limit"} --clients 20000 --probes 3 --probe-most 60 || true ;;
    accounts-400)
      "${live[@]}" --attack hold --descriptors 400 --accounts 1000 --clients 1000 --probes 3 --probe-most 60 || true ;;
    refused)
      "${live[@]}" --attack refused --clients 40 --commands 20 --seconds 30 --devices 16 "${name[@]}" || true ;;
    subscribe)
      "${live[@]}" --attack subscribe --clients 1000 --accounts 1 --ids 10000 --seconds 20 || true ;;
    subscribe-spread)
      "${live[@]}" --attack subscribe --clients 1000 --accounts 125 --ids 10000 --seconds 20 || true ;;
    untaken)
      "${live[@]}" --attack untaken --clients 400 --seconds 240 || true ;;
    *) echo "unknown kind: $kind" >&2; exit 2 ;;
  esac
done
