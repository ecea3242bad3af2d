#!/usr/bin/env bash
# The load check of every door in the table of doors (docs/architecture.md), with a verdict per
# door: each route and live command asked many times at once, on loopback, from one account, from
# many accounts, without a token where the door is open, and (--unread) from many accounts whose
# clients fill their list places and never read; each row gives the door's bound from the docs,
# the answers' status codes, the server's growth against the bound, another account's slowest
# answer meanwhile, and pass or fail (tools/hostile_client/doors.py). Exits 1 when a door fails.
# Usage: bench/doors_load.sh [--quick | --scale [--scale-set KEY=N]] [--only TEXT[,TEXT]] [--skip NAME[,NAME]]
#                            [--requests N] [--connections N] [--accounts N] [--unread S] [--background S] [--stop-mib MIB]
# --quick: a few minutes, the seed at a small scale; --scale: the stored data of 20,000 meters
# (tools/hostile_client/scale_seed.py), --scale-set devices=40000 one of its numbers. With a seed the
# scheduler's rules first poll the seed's silent meters for --background S (30) with no client, their
# own row; the loop is then stopped, so that each door's round counts that door alone.
# The check runs on a test database of its own (scripts/test-mongodb start, stopped at the end),
# unless ZAV_BENCH_MONGODB_URI names one. ZAV_BENCH_SERVER=path runs another binary (a build of
# main, for the anchor's figures). Needs `scripts/setup --bench`.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/start_server.sh
server="$(server_binary)"
if [ -z "${ZAV_BENCH_MONGODB_URI:-}" ]; then
  export ZAV_TEST_MONGODB_STATE
  ZAV_TEST_MONGODB_STATE="$(mktemp -d "${TMPDIR:-/tmp}/zav-doors-mongodb.XXXXXX")"
  trap 'scripts/test-mongodb stop; rm -rf "$ZAV_TEST_MONGODB_STATE"' EXIT
  ZAV_BENCH_MONGODB_URI="$(scripts/test-mongodb start)"
fi
export ZAV_TEST_MONGODB_URI="$ZAV_BENCH_MONGODB_URI"
/usr/bin/python3 tools/hostile_client/doors.py "$server" "$@"
