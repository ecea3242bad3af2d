#!/usr/bin/env bash
# An operator's import while other clients contest the client budget, at the default budget and
# a process of 20,000 descriptors (a connection bound of 15,000), each attack on a fresh server
# (tools/hostile_client/fair_budget.py, the attackers in four processes a group):
#   trickle-login  64 clients without a token sending a 2 MiB login body at 600 B/s, and 64
#                  more queued behind them;
#   paced-login    the same at 32 KB/s: their bodies end and are answered;
#   trickle-ws     128 live channels of a fresh account each sending a 1 MiB text frame at
#                  600 B/s; held 100 s, so that those holding room meet their deadline (1008);
#   all            the three at once, and as many more trickling login clients as the bound allows.
# 8 s into each, one honest import of a 16 MiB sheet (a token with devices:import) at full speed;
# from then on a small login and GET /api/status once a second. Prints the import's seconds to
# 201, the slowest small login and status, what the attackers saw, and the memory growth.
# An operator's browser among them, each held 60 s, no import: once a second each, GET
# /api/devices with an administrator's token in a browser's 16 fields (about 1.6 KiB), the same
# with a 1,000-byte cookie, and a head of 4,000 bytes in 32 fields, each answered within 1 s:
#   heads-login    under 16 clients without a token trickling 2 MiB login bodies, 4 more queued;
#   heads-heads    under 800 clients without a token trickling 16 KiB heads at 600 B/s;
#   heads-ws       under 128 live channels trickling 1 MiB frames (trickle-ws).
# An operator's 16 MiB import answered 201 within 30 s of its first send, a 503 sent again after
# its Retry-After (tried up to 400 s, so that a late 201 shows its time), under bodies at 600 B/s
# of accounts whose tokens carry one permission:
#   import-devices     48 GET /api/devices declaring 2 MiB (devices:read);
#   import-facilities  6 POST /api/facilities/import declaring 16 MiB (facilities:create);
#   import-accounts    three facilities:create accounts with 4 such connections each;
#   paced-import       import-accounts, and the honest import sent at 64 KB/s (262 s, within its
#                      deadline of 316 s): answered 201 within 30 s more, never asked to give way.
#   chunked-facilities three facilities:create accounts with 2 chunked 16 MiB imports each;
#   chunked-accounts   the same with four accounts;
#   chunked-devices    three devices:create accounts with 16 chunked 2 MiB POST /api/devices each;
#   paused-import      import-accounts, and the honest import at 64 KB/s with 3 s of nothing every
#                      20 s (about 308 s, within its deadline of 316 s); paused-import-30: 2 s
#                      every 30 s. Answered 201 within 30 s of its last byte, never asked to give way.
# An operator's 16 MiB import sent at 256 KiB/s through a storm of connections, under 400 and
# 1024 descriptors (tools/hostile_client/descriptors.py; needs meter_sim):
#   storm-import-400, storm-import-1024.
# One account's bodies in progress, each a fresh server under a descriptor limit: an account whose
# token carries devices:create alone opens N POST /api/devices declaring 40,000 B each and sends
# them at 600 B/s, connecting again once closed or answered, for 70 s (past their 60 s deadline);
# from 8 s in, GET /api/status once a second on a new connection must answer within 2 s:
#   account-bodies-400   300 bodies under 400 descriptors;
#   account-bodies-1024  900 bodies under 1,024 descriptors.
# 40 devices:create accounts, 4 bodies of 2 MiB at 600 B/s each, under 400 descriptors, and the
# operator's 16 MiB import as above (201 within 30 s), GET /api/status within 2 s:
#   accounts-bodies-400.
# Usage: bench/http_fair_budget.sh [attack...]   (default: trickle-login paced-login trickle-ws all)
# ZAV_BENCH_SERVER=path measures another binary (no build); FAIR_SCALE=N divides the attackers'
# counts and the descriptors by N (a sanitizer build at a smaller scale).
# Needs python3-jwt and a MongoDB (ZAV_BENCH_MONGODB_URI, else the local test server).
set -euo pipefail
cd "$(dirname "$0")/.."
attacks=("$@")
[ ${#attacks[@]} -gt 0 ] || attacks=(trickle-login paced-login trickle-ws all)

. bench/start_server.sh
server="$(server_binary meter_sim)"
meter_sim="${ZAV_BENCH_METER_SIM:-build/release/tools/meter_sim/meter_sim}"
export ZAV_TEST_MONGODB_URI="${ZAV_BENCH_MONGODB_URI:-$(scripts/test-mongodb shared)}"
n=${FAIR_SCALE:-1}
fair=(/usr/bin/python3 tools/hostile_client/fair_budget.py "$server" --descriptors $((20000 / n)) --processes 4
      --trickling $((64 / n)) --queued $((64 / n)) --paced $((64 / n)) --paced-queued $((64 / n)) --ws $((128 / n))
      --import-within 316 --login-within 10 --status-within 5)
heads=("${fair[@]}" --sheet-mib 0 --head-probes --heads-within 1 --hold 60)
operators=("${fair[@]}" --retry --import-within 30 --import-patience 400 --hold 40)

for attack in "${attacks[@]}"; do
  echo "== $attack (load $(cut -d' ' -f1 /proc/loadavg))"
  case "$attack" in
    trickle-login | all) "${fair[@]}" --attack "$attack" --hold 60 --expect-waits ;;
    paced-login) "${fair[@]}" --attack "$attack" --hold 80 --expect-waits --expect-answered ;;
    trickle-ws) "${fair[@]}" --attack "$attack" --hold 100 --expect-waits --expect-deadline ;;
    heads-login) "${heads[@]}" --attack trickle-login --trickling $((16 / n)) --queued $((4 / n)) ;;
    heads-heads) "${heads[@]}" --attack trickle-heads --heads $((800 / n)) ;;
    heads-ws) "${heads[@]}" --attack trickle-ws ;;
    import-devices) "${operators[@]}" --attack trickle-devices --devices $((48 / n)) ;;
    import-facilities) "${operators[@]}" --attack trickle-facilities --facilities 6 ;;
    import-accounts) "${operators[@]}" --attack trickle-facilities --facilities 4 --facility-accounts 3 ;;
    paced-import) "${operators[@]}" --attack trickle-facilities --facilities 4 --facility-accounts 3 \
                    --import-rate 64000 --import-within $((30 + 16777216 / 64000)) --import-patience 600 ;;
    chunked-facilities) "${operators[@]}" --attack trickle-facilities --facilities 2 --facility-accounts 3 --chunked ;;
    chunked-accounts) "${operators[@]}" --attack trickle-facilities --facilities 2 --facility-accounts 4 --chunked ;;
    chunked-devices) "${operators[@]}" --attack trickle-new-devices --devices 16 --device-accounts 3 --chunked ;;
    paused-import | paused-import-30)
      if [ "$attack" = paused-import ]; then pause=(--import-pause 3 --import-pause-every 20)
      else pause=(--import-pause 2 --import-pause-every 30); fi
      "${operators[@]}" --attack trickle-facilities --facilities 4 --facility-accounts 3 --import-rate 64000 \
        "${pause[@]}" --import-within $((30 + 16777216 * 20 / 17 / 64000)) --import-patience 600 ;;
    storm-import-400 | storm-import-1024)
      /usr/bin/python3 tools/hostile_client/descriptors.py "$server" "$meter_sim" --descriptors "${attack##*-}" \
        --import-mib 16 --import-rate 262144 --within 120 ;;
    account-bodies-400 | account-bodies-1024)
      limit="${attack##*-}"; bodies=$([ "$limit" = 400 ] && echo 300 || echo 900)
      "${fair[@]}" --descriptors "$limit" --attack trickle-new-devices --devices $((bodies / n)) --device-accounts 1 \
        --body-bytes 40000 --sheet-mib 0 --status-within 2 --hold 70 ;;
    accounts-bodies-400)
      "${operators[@]}" --descriptors 400 --attack trickle-new-devices --devices $((4 / n)) \
        --device-accounts $((40 / n)) --status-within 2 --hold 70 ;;
    *) echo "unknown attack: $attack" >&2; exit 2 ;;
  esac || true
done
