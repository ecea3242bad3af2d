#!/usr/bin/env bash
# A load check of every door in the table of doors (docs/architecture.md): each route and live
# command asked 400 times at once over 40 connections, from one account, from 40 accounts, and
# without a token where the door is open; each row gives the server's growth and the slowest
# answer another account got meanwhile (tools/hostile_client/doors.py).
# Usage: bench/doors_load.sh [--only TEXT[,TEXT]] [--requests N] [--connections N] [--accounts N]
#                            [--scale [--scale-set KEY=N]] [--unread S] [--stop-mib MIB]
# --only A,B runs the doors whose name holds A or B;
# --scale seeds the stored data of 20,000 meters first (tools/hostile_client/scale_seed.py),
# --scale-set devices=40000 one of its numbers (repeatable);
# --unread S adds a round from many accounts whose clients never read their answers, held S seconds;
# --stop-mib MIB kills the server past MIB resident (the cell says "stopped at") and starts it again.
# ZAV_BENCH_SERVER=path runs another binary (a build of main, for the anchor's figures).
# Needs python3-jwt, python3-websockets and a MongoDB (ZAV_BENCH_MONGODB_URI, else the local
# test server).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/start_server.sh
server="$(server_binary)"
export ZAV_TEST_MONGODB_URI="${ZAV_BENCH_MONGODB_URI:-$(scripts/test-mongodb shared)}"
exec /usr/bin/python3 tools/hostile_client/doors.py "$server" "$@"
