#!/usr/bin/python3
"""A 61st reader of a long list beside 60 clients that asked for the same list and never read
it: the time to its head (first byte) and to its whole answer, alone and beside them, for each
server binary given (the same seeded readings, the same machine, the same run).

Usage: bench/http_slow_readers.py [--rounds N] [--lists [--stalled N] [--traffic N]] NAME=SERVER_BINARY...
  e.g. bench/http_slow_readers.py before=/tmp/zav_server_before after=build/release/zav_server/zav_server
The database comes from ZAV_BENCH_MONGODB_URI, else the checkout's shared test server. Needs
pymongo and PyJWT. The answer is one device's 1,000 readings of 100 values (6.2 MB); the
helpers are those of the check tools/hostile_client/slow_reader.py.

For each binary and round: the 61st alone; then 60 stalled clients and the 61st sent one
second after them (while the server reads their answers from the database), and again once
their answers are read (the server's temporary files have stopped growing, at most 25 s); the
stalled clients then leave. Prints one line per measurement and the load average.

With --lists, instead, the lists' measures of the check `slow_reader.py --lists` for each binary
and round: 20,000 devices imported (about 200 bytes of metadata each: a 12.9 MiB list); the
time of GET /api/devices read alone; 100 clients of a devices:read account that ask for it and
never read, for 25 s: the most growth of the server's resident memory, and one reader's time for
the whole list beside them; then with 1 KB of metadata on every device and exchange logs of 100
of them, 50 GET /api/devices/traffic-stats?limit=100 at once: the most growth, and the resident
memory 30 s after them against the start.
"""

import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "hostile_client"))
import slow_reader as sr  # noqa: E402
from hostile_client import test_database  # noqa: E402


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run_binary(name, binary, uri, rounds):
    port = sr.free_port()
    database = f"zav_bench_slow_{port}_{os.getpid()}"
    sr.seed(uri, database)
    bearer = sr.token("slow")
    with tempfile.TemporaryDirectory() as work, sr.spool_folder(work) as (spool, why_not):
        if not spool:
            raise SystemExit(why_not)
        server, log = sr.start_server(binary, uri, database, port, work, spool)
        try:
            def up():
                try:
                    return sr.timed_get(port, sr.DEVICE, bearer)[2] == 200
                except OSError:
                    return False
            sr.wait_for(up, 30)
            for r in range(rounds):
                head, whole, status, body, outcome = sr.timed_get(port, sr.DEVICE, bearer)
                print(f"{name} round {r + 1} alone: {status} {outcome} {len(body or b'')} bytes, "
                      f"head {head:.3f} s, whole {whole:.3f} s (load {load()})", flush=True)
                for when in ("1 s after", "after their answers were read"):
                    clients = [sr.stalled_client(port, sr.DEVICE, bearer) for _ in range(sr.STALLED)]
                    if when == "1 s after":
                        time.sleep(1)
                        spooled = "-"
                    else:
                        spooled = sr.wait_spooled(server.pid, spool, sr.STALLED, sr.SPOOL_BOUND)
                        spooled = "not within the bound" if spooled is None else f"{spooled:.1f} s"
                    head, whole, status, body, outcome = sr.timed_get(port, sr.DEVICE, bearer)
                    print(f"{name} round {r + 1} beside {sr.STALLED} stalled, {when} (read: {spooled}): {status} "
                          f"{outcome}, head {head:.3f} s, whole {whole:.3f} s (load {load()})", flush=True)
                    for c in clients:
                        c.close()
                    sr.wait_for(lambda: not sr.spool_files(server.pid, spool), 10)
                    time.sleep(1)
        finally:
            server.terminate()
            server.wait()
            log.close()
            from pymongo import MongoClient
            MongoClient(uri).drop_database(database)


def run_lists(name, binary, uri, rounds, stalled, traffic):
    port = sr.free_port()
    database = f"zav_bench_lists_{port}_{os.getpid()}"
    with tempfile.TemporaryDirectory() as work, sr.spool_folder(work) as (spool, why_not):
        if not spool:
            raise SystemExit(why_not)
        server, log = sr.start_server(binary, uri, database, port, work, "slow", env={"TMPDIR": spool})
        from pymongo import MongoClient
        try:
            importer = sr.token("slow", ["devices:read", "devices:import"], "importer")
            reader = sr.token("slow", ["devices:read"], "reader")
            scheduler = sr.token("slow", ["schedules:read"], "scheduler")
            sr.wait_for(lambda: sr.lists_answer(port, reader), 30)
            sr.import_devices(port, importer, sr.LIST_DEVICES, 200)
            print(f"{name}: resident {sr.rss_kib(server.pid) / 1024:.0f} MiB after the import", flush=True)
            for r in range(rounds):
                began = time.monotonic()
                status, want = sr.api_call(port, reader, "GET", "/api/devices")
                alone = time.monotonic() - began
                growth, status2, body, took = sr.unread_lists(port, server.pid, reader, stalled, 25)
                same = "the same list" if body == want else f"not the same list ({len(body)} bytes)"
                print(f"{name} round {r + 1}: alone {status} {len(want) / sr.MiB:.1f} MiB in {alone:.2f} s; "
                      f"{stalled} unread: +{growth:.0f} MiB at most, a reader beside them {status2} in "
                      f"{took:.2f} s, {same} (load {load()})", flush=True)
                sr.wait_for(lambda: not sr.spool_files(server.pid, spool), 30)
                time.sleep(2)
            MongoClient(uri)[database]["devices"].delete_many({})
            ids = sr.import_devices(port, importer, sr.LIST_DEVICES, 1024)
            sr.store_exchange_logs(uri, database, ids[:100])
            sr.api_call(port, scheduler, "GET", "/api/devices/traffic-stats?limit=100")
            for r in range(rounds):
                start = sr.rss_kib(server.pid) / 1024
                most, statuses, kept = sr.traffic_at_once(port, server.pid, scheduler, traffic, sr.TRAFFIC_SETTLE)
                print(f"{name} round {r + 1}: {traffic} traffic statistics at once from {start:.0f} MiB: "
                      f"+{most:.0f} MiB at most, {kept:+.0f} MiB {sr.TRAFFIC_SETTLE:.0f} s after; statuses "
                      f"{sorted(set(map(str, statuses)))} (load {load()})", flush=True)
        finally:
            server.terminate()
            server.wait()
            log.close()
            MongoClient(uri).drop_database(database)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--lists", action="store_true")
    # Fewer for a build that holds each answer whole, on a machine short of memory.
    parser.add_argument("--stalled", type=int, default=sr.LIST_STALLED)
    parser.add_argument("--traffic", type=int, default=sr.TRAFFIC_AT_ONCE)
    parser.add_argument("servers", nargs="+")
    args = parser.parse_args()
    uri = os.environ.get("ZAV_BENCH_MONGODB_URI") or test_database()
    print(f"cores {os.cpu_count()}, load {load()}", flush=True)
    for item in args.servers:
        name, binary = item.split("=", 1)
        if args.lists:
            run_lists(name, binary, uri, args.rounds, args.stalled, args.traffic)
        else:
            run_binary(name, binary, uri, args.rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
