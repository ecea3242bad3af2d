#!/usr/bin/env python3
"""What a rule's run and the corrections' list hold at the data's scale: the server binary over the
stored data of a large installation (scale_seed.py), on loopback only.

Scenarios (--scenario):
- runnow: --devices devices of type tv7 with --metadata bytes of metadata each, at a silent meter
  (or, --target refused, at an address nobody listens on); --rules rules filtering by type tv7,
  each run now (POST /api/scheduler/run/{id}) by each of --accounts accounts holding
  `schedules:run`, all at once; watched --watch seconds.
- tick: the same devices and rules, enabled and due (an interval of an hour, never run); the
  scheduler started (POST /api/scheduler/control) and its first tick watched --watch seconds.
- overrides: one device with --corrections corrections of --chars characters each; --requests
  requests GET /api/readings/overrides for all of them from one `readings:read` account whose
  clients never read, held --hold seconds; then --small-requests from --accounts accounts.
For each: the server's growth (its peak resident memory over the round less its memory before it,
the peak reset first) and the slowest answer of an operator's GET /api/devices/{id}, asked every
0.2 s on a connection of its own; the machine's load before and after. A round whose server passes
--stop-mib is stopped there (the server killed) and said so.

Usage: scale_bounds.py SERVER --scenario runnow|tick|overrides [options]
The database comes from ZAV_TEST_MONGODB_URI, else the checkout's shared test server (exit 77
when neither is there). Needs python3-jwt and python3-pymongo.
"""

import argparse
import asyncio
import datetime
import os
import re
import socket
import sys
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile_client as hc  # noqa: E402
import scale_seed  # noqa: E402
from bounds_server import load  # noqa: E402
from doors import ask, probe, request, rss_kib, unread_round  # noqa: E402
from held_memory import MemoryGuard  # noqa: E402
from rule_run import SilentPeer  # noqa: E402

SECRET = "scale"
ADMIN = ["devices:create", "devices:read", "devices:import", "schedules:create", "schedules:read", "schedules:run",
         "scheduler:control", "readings:read", "readings:export"]
EARLY, LATE = "2023-01-01T00:00:00Z", "2036-01-01T00:00:00Z"


def measure(server, port, other, probe_path, work, stop_mib):
    """Runs `work()`; the round's line: growth, the probe's slowest answer, the load around it."""
    with open(f"/proc/{server.pid}/clear_refs", "w") as f:
        f.write("5")
    before = rss_kib(server.pid, "VmRSS")
    loads = [load()]
    stop, slowest, times = threading.Event(), [0.0], []
    guard = MemoryGuard(server, stop_mib, every=0.05)
    guard.start()
    watcher = threading.Thread(target=probe, args=(port, other, probe_path, stop, slowest, times), daemon=True)
    watcher.start()
    said = work(lambda: guard.stopped_at_mib is not None)
    stop.set()
    watcher.join(70)
    guard.ending.set()
    guard.join(5)
    loads.append(load())
    if guard.stopped_at_mib is not None:
        return f"stopped at {guard.stopped_at_mib:.0f} MiB (+{guard.stopped_at_mib - before / 1024:.0f}); {said}; " + \
            f"{loads[0]} before, {loads[1]} after"
    peak = max(guard.most_kib, rss_kib(server.pid, "VmHWM"))
    times.sort()
    median = times[len(times) // 2] if times else 0.0
    return (f"+{(peak - before) / 1024:.0f} MiB (from {before / 1024:.0f} MiB), the operator's GET at most "
            f"{slowest[0] * 1000:.0f} ms (median {median * 1000:.0f} ms, {sum(t > 1 for t in times)} of "
            f"{len(times)} past 1 s); {said}; {loads[0]} before, {loads[1]} after")


def watched(seconds, stopped):
    """Waits `seconds`, or until the server was stopped."""
    end = time.monotonic() + seconds
    while time.monotonic() < end and not stopped():
        time.sleep(0.2)


def typed_rules(port, admin, count, interval):
    """`count` enabled rules filtering by type tv7, every `interval` seconds (0: only by hand)."""
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    ids = []
    for r in range(count):
        rule = {"id": str(uuid.uuid4()), "name": f"По типу {r}", "device_ids": [], "device_type_filter": ["tv7"],
                "interval_secs": interval, "enabled": True, "created_at": now, "updated_at": now}
        status, _, answer = ask(port, "POST", "/api/schedules", rule, admin)
        if status != 201:
            raise RuntimeError(f"creating a rule: {status} {answer[:200]!r}")
        ids.append(rule["id"])
    return ids


def run_now(port, args, rules, stopped):
    """Each account runs every rule now, the accounts at once; the answers by status."""
    tokens = [hc.token(SECRET, ["schedules:run"], f"runner-{a}") for a in range(args.accounts)]
    answers = {}

    def runs(token):
        for rule in rules:
            try:
                status, _, _ = ask(port, "POST", f"/api/scheduler/run/{rule}", token=token, timeout=60)
            except OSError:
                status = "no answer"
            answers[status] = answers.get(status, 0) + 1

    with ThreadPoolExecutor(len(tokens)) as pool:
        list(pool.map(runs, tokens))
    watched(args.watch, stopped)
    return f"{args.accounts} accounts × {len(rules)} rules run now, answers {answers}"


def tick(port, admin, args, stopped):
    status, _, _ = ask(port, "POST", "/api/scheduler/control", {"action": "start"}, admin)
    watched(args.watch, stopped)
    return f"scheduler started ({status}), watched {args.watch:.0f} s"


def read_counted(port, path, token):
    """GET `path` read to its end on a fresh connection, its bytes counted, not kept: (status, size,
    seconds, the answer's first 200 bytes after its head, texts cut to 20 characters)."""
    started, size, kept = time.monotonic(), 0, b""
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        s.sendall(request("GET", path, token=token, close=True))
        while chunk := s.recv(1 << 20):
            size += len(chunk)
            if len(kept) < 8000:
                kept += chunk[:8000]
    took = time.monotonic() - started
    head, _, body = kept.partition(b"\r\n\r\n")
    line = head.split(b"\r\n", 1)[0].split()
    short = re.sub(rb'"([^"]{20})[^"]*"', rb'"\1..."', body)
    return (int(line[1]) if len(line) > 1 else 0), size - len(head) - 4, took, short[:200]


def overrides(server, port, admin, other, probe_path, device_id, args):
    path = f"/api/readings/overrides?device_id={device_id}&from={EARLY}&to={LATE}"
    reader = [hc.token(SECRET, ["readings:read"], "reader-0")]
    readers = [hc.token(SECRET, ["readings:read"], f"reader-{a}") for a in range(args.accounts)]
    status, size, took, first = read_counted(port, path, reader[0])
    print(f"one list read whole: {status}, {size / 1e6:.1f} MB in {took:.1f} s, its first correction: "
          f"{first.decode(errors='replace')}", flush=True)
    for tokens, requests in ((reader, args.requests), (readers, args.small_requests)):
        if not requests:
            continue
        def work(stopped, tokens=tokens, requests=requests):
            asyncio.run(unread_round(port, "GET", path, None, tokens, requests, requests, args.hold))
            return f"{requests} unread lists from {len(tokens)} account(s), held {args.hold:.0f} s"
        print(measure(server, port, other, probe_path, work, args.stop_mib), flush=True)
        if server.poll() is not None:
            return
        time.sleep(5)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("server")
    parser.add_argument("--scenario", choices=["runnow", "tick", "overrides"], required=True)
    parser.add_argument("--devices", type=int, default=20000)
    parser.add_argument("--metadata", type=int, default=2000, help="bytes of metadata a device")
    parser.add_argument("--rules", type=int, default=50)
    parser.add_argument("--accounts", type=int, default=4)
    parser.add_argument("--target", choices=["silent", "refused"], default="silent")
    parser.add_argument("--watch", type=float, default=30.0)
    parser.add_argument("--corrections", type=int, default=20000)
    parser.add_argument("--chars", type=int, default=1000, help="characters of a correction's texts")
    parser.add_argument("--requests", type=int, default=40, help="overrides: unread lists from one account")
    parser.add_argument("--small-requests", type=int, default=16, help="overrides: unread lists from --accounts")
    parser.add_argument("--hold", type=float, default=15.0, help="overrides: seconds an unread client holds on")
    parser.add_argument("--log-lines", type=int, default=0, help="the server log's last lines, printed at the end")
    parser.add_argument("--stop-mib", type=float, default=4096.0, help="the server is stopped past it")
    args, uri = hc.arguments_and_database(parser)
    if not uri:
        return hc.SKIP
    failures = []
    admin = hc.token(SECRET, ADMIN, "scale-admin")
    other = hc.token(SECRET, ["devices:read"], "operator")
    with hc.served(args.server, uri, "zav_scale", SECRET, failures, descriptors=20000) as served:
        if not served:
            return hc.report(failures)
        server, port, log, database = served
        peer = SilentPeer() if args.target == "silent" else None
        if peer:
            peer.start()
        meter = peer.port if peer else hc.free_port()
        device = {"id": str(uuid.uuid4()), "name": "Оператора", "device_type": "km5", "resource_type": "heating",
                  "connection": {"client": {"host": "127.0.0.1", "port": meter}}, "modbus_address": 1,
                  "enabled": True, "created_at": "2026-12-01T00:00:00Z", "updated_at": "2026-12-01T00:00:00Z"}
        ask(port, "POST", "/api/devices", device, admin)
        probe_path = f"/api/devices/{device['id']}"
        started = time.monotonic()
        if args.scenario == "overrides":
            scale = {"corrections": args.corrections, "correction_chars": args.chars}
            made = scale_seed.seed(port, admin, uri, database, device["id"], meter, scale, kinds=("corrections",))
        else:
            scale = {"devices": args.devices, "metadata_bytes": args.metadata, "tv7_every": 1}
            made = scale_seed.seed(port, admin, uri, database, device["id"], meter, scale, kinds=("devices",))
        print(f"seeded in {time.monotonic() - started:.0f} s: {made}; the server at "
              f"{rss_kib(server.pid, 'VmRSS') / 1024:.0f} MiB", flush=True)
        if args.scenario == "overrides":
            overrides(server, port, admin, other, probe_path, device["id"], args)
        else:
            rules = typed_rules(port, admin, args.rules, 3600 if args.scenario == "tick" else 0)
            time.sleep(2)
            if args.scenario == "runnow":
                work = lambda stopped: run_now(port, args, rules, stopped)  # noqa: E731
            else:
                work = lambda stopped: tick(port, admin, args, stopped)  # noqa: E731
            print(measure(server, port, other, probe_path, work, args.stop_mib), flush=True)
            if peer:
                print(f"the silent meter: {peer.total} connections in all, {peer.open_now()} open at the end")
        if peer:
            peer.stop()
        if args.log_lines:
            log.seek(0)
            print("".join(log.readlines()[-args.log_lines:]))
    return hc.report(failures)


if __name__ == "__main__":
    sys.exit(main())
