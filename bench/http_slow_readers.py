#!/usr/bin/python3
"""A 61st reader of a long list beside 60 clients that asked for the same list and never read
it: the time to its head (first byte) and to its whole answer, alone and beside them, for each
server binary given (the same seeded readings, the same machine, the same run).

Usage: bench/http_slow_readers.py [--rounds N] NAME=SERVER_BINARY...
  e.g. bench/http_slow_readers.py before=/tmp/zav_server_before after=build/release/zav_server/zav_server
The database comes from ZAV_BENCH_MONGODB_URI, else the checkout's shared test server. Needs
pymongo and PyJWT. The answer is one device's 1,000 readings of 100 values (6.2 MB); the
helpers are those of the check tools/hostile_client/slow_reader.py.

For each binary and round: the 61st alone; then 60 stalled clients and the 61st sent one
second after them (while the server reads their answers from the database), and again once
their answers are read (the server's temporary files have stopped growing, at most 25 s); the
stalled clients then leave. Prints one line per measurement and the load average.
"""

import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "hostile_client"))
import slow_reader as sr  # noqa: E402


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("servers", nargs="+")
    args = parser.parse_args()
    uri = os.environ.get("ZAV_BENCH_MONGODB_URI") or sr.test_database()
    print(f"cores {os.cpu_count()}, load {load()}", flush=True)
    for item in args.servers:
        name, binary = item.split("=", 1)
        run_binary(name, binary, uri, args.rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
