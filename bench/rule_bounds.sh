#!/usr/bin/env bash
# What the scheduler and the poller start stays bounded in sum (tools/hostile_client/rule_bounds.py):
# run-nows of a rule over many silent meters and its deletion, rules due every second, run-nows of
# a rule over devices with long names, a rule changed, deleted and run many times a second beside
# an operator's polls, a TSRV meter repeating one archive record, walks of hostile archives
# (walk: a meter simulator with --set settings, --walks devices of it in one rule, over
# --simulators processes of it; honest walks need one each, polls and hours: walk_bounds.py), an operator's
# interactive walk stopped after --exchanges requests and its protocol log (stopwalk), and a rule's
# polls of the meter simulator ending while the database is stopped (pause: on a test database of
# its own, started and stopped here), an operator's device stored through such a stop and its audit
# entry (stored: the same), rules over silent meters while the scheduler is stopped and started
# (restarts); the operators' polls under a flood of poll_now or of
# pipelined poll starts, many rules over the same meters deleted, the rules' places in turn and
# the operators' kept places (tools/hostile_client/poll_bounds.py). Against an optimised build
# under 20,000 descriptors (a share of 2,000 meters' connections).
# Usage: bench/rule_bounds.sh SCENARIO [rule_bounds.py options]
#        (runnow, due, names, churn, tsrv, walk, polls, hours, stopwalk, pause, stored, restarts,
#         pollnow, pollhttp, deleted, turns, fewfds, small, ended, listed)
#   e.g. bench/rule_bounds.sh pause --devices 2000 --model tv7 --pause 20 --watch 180
# The database: ZAV_BENCH_MONGODB_URI, else ZAV_TEST_MONGODB_URI, else the checkout's shared test
# server. ZAV_BENCH_SERVER names another server binary (an older commit's, for a before).
set -euo pipefail
cd "$(dirname "$0")/.."
scenario="$1"
shift
. bench/start_server.sh
server="$(server_binary)"
if [ "$scenario" = pause ] || [ "$scenario" = stored ]; then
  # The database is stopped for the pause: one of this run's own, never the shared one.
  export ZAV_TEST_MONGODB_STATE="$(mktemp -d)"
  trap 'scripts/test-mongodb stop; rm -rf "$ZAV_TEST_MONGODB_STATE"' EXIT
  ZAV_TEST_MONGODB_URI="$(scripts/test-mongodb start)"
  export ZAV_TEST_MONGODB_URI
  /usr/bin/python3 tools/hostile_client/rule_bounds.py "$server" --scenario "$scenario" \
    --database-pid "$(cat "$ZAV_TEST_MONGODB_STATE/pid")" "$@"
  exit
fi
export ZAV_TEST_MONGODB_URI="${ZAV_BENCH_MONGODB_URI:-${ZAV_TEST_MONGODB_URI:-$(scripts/test-mongodb shared)}}"
exec /usr/bin/python3 tools/hostile_client/rule_bounds.py "$server" --scenario "$scenario" "$@"
