#!/usr/bin/env python3
"""What the scheduler and the poller start stays bounded in sum: the server binary against silent
meters (peers that accept TCP connections and never answer), on loopback only.

Scenarios (--scenario):
- runnow: --devices devices at one silent peer, one rule over them (no pause, one batch); --runs
  run-nows of it, watched --watch seconds; then the rule is deleted and, --after seconds later, the
  peer's connections still open and the server's resident memory are taken.
- due: --rules rules over --devices devices each (all at one silent peer), due every second,
  scheduler started, watched --watch seconds: resident memory and every GET /api/scheduler/status.
- names: --devices devices with names of --name-length letters, one rule over them; --runs
  run-nows; the size of GET /api/scheduler/status and the growth.
- churn: a rule over --devices devices, changed, deleted, stored again and run --rate times a
  second for --watch seconds; meanwhile an operator's interactive poll of a device at a second
  peer every 2 s, timed from the request to the peer's accept; --after seconds after, the first
  peer's connections still open.
- tsrv: the meter simulator (--meter-sim, model --model) answering every archive request with the
  same record (--set repeat=1), one device of it and a rule reading its hourly archive of the last
  7 days, run now: the seconds until the poll's journal line, or none within --watch seconds.
- walk: as tsrv, with the simulator's settings given (--set key=value, repeatable; --fixed-dates),
  the archive --data-type of the last --days days, --walks devices of that one simulator in the
  rule: the seconds until every poll's journal line, the journal's lines of the first device,
  resident memory before, at most while the polls ran, and at most until --after seconds after.
Figures: resident memory before and at most (MiB), connections at once, answer times and sizes.

Usage: rule_bounds.py SERVER --scenario S [--descriptors L] [--devices N] [--rules R] [--runs K]
                      [--watch S] [--after S] [--name-length N] [--rate N]
The database comes from ZAV_TEST_MONGODB_URI, else the checkout's shared test server (exit 77
when neither is there). Needs python3-jwt.
"""

import argparse
import datetime
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_client import (SKIP, arguments_and_database, drop_database, end_server, free_port,  # noqa: E402
                            report, start_server, token, wait_listening)
from held_memory import json_body, request  # noqa: E402
from rule_run import SilentPeer, rss_mib  # noqa: E402

SECRET = "rule-bounds"
RIGHTS = ["devices:import", "devices:read", "schedules:create", "schedules:read", "schedules:update",
          "schedules:delete", "schedules:run", "scheduler:control"]


class Server:
    """The server under test with the helpers every scenario uses."""

    def __init__(self, port, process, caller):
        self.port, self.process, self.caller = port, process, caller
        self.now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")

    def call(self, method, path, value=None, timeout=60):
        body, headers = json_body(value) if value is not None else (b"", [])
        return request(self.port, method, path, body, headers + self.caller, timeout=timeout)

    def devices(self, peer, count, name_length=0, device_type="tv7", serial=None):
        made = []
        for n in range(count):
            name = f"Немой {n}" if not name_length else (f"{n:06d}" + "Ж" * name_length)[:name_length]
            made.append({"id": str(uuid.uuid4()), "name": name, "device_type": device_type, "resource_type": "heating",
                         "connection": {"client": {"host": "127.0.0.1", "port": peer}}, "modbus_address": 1,
                         "enabled": True, "created_at": self.now, "updated_at": self.now})
            if serial:
                made[-1]["serial_number"] = serial
        for first in range(0, count, 10000):
            status, answer, _ = self.call("POST", "/api/devices/import", made[first:first + 10000], timeout=300)
            if status not in (200, 201):
                raise RuntimeError(f"importing the devices: {status} {answer[:200]!r}")
        return made

    def rule_value(self, rule_id, name, ids, interval=0):
        return {"id": rule_id, "name": name, "device_ids": ids, "interval_secs": interval, "enabled": True,
                "batch_size": 100000, "created_at": self.now, "updated_at": self.now}

    def rule(self, name, ids, interval=0):
        rule_id = str(uuid.uuid4())
        status, answer, _ = self.call("POST", "/api/schedules", self.rule_value(rule_id, name, ids, interval))
        if status != 201:
            raise RuntimeError(f"creating the rule {name}: {status} {answer[:200]!r}")
        return rule_id

    def rss(self):
        return rss_mib(self.process.pid)


class Peak(threading.Thread):
    """Samples the server's resident memory (and the peer's connections) every 100 ms."""

    def __init__(self, server, peer):
        super().__init__(daemon=True)
        self.server, self.peer, self.stop = server, peer, threading.Event()
        self.rss, self.open = 0.0, 0

    def run(self):
        while not self.stop.is_set():
            self.rss = max(self.rss, self.server.rss())
            self.open = max(self.open, self.peer.open_now())
            time.sleep(0.1)

    def end(self):
        self.stop.set()
        self.join(10)


def run_nows(server, peer, rule_id, runs, pause):
    """The resident memory before, the started sampler, and the run-nows' answers by status."""
    time.sleep(2)
    before = server.rss()
    peak = Peak(server, peer)
    peak.start()
    answers = {}
    for _ in range(runs):
        status, _, _ = server.call("POST", f"/api/scheduler/run/{rule_id}")
        answers[status] = answers.get(status, 0) + 1
        time.sleep(pause)
    return before, peak, answers


def runnow(server, peer, args):
    ids = [d["id"] for d in server.devices(peer.port, args.devices)]
    rule_id = server.rule("Много немых приборов", ids)
    before, peak, answers = run_nows(server, peer, rule_id, args.runs, 0.0)
    time.sleep(args.watch)
    status, _, took = server.call("DELETE", f"/api/schedules/{rule_id}")
    print(f"run-now answers {answers}; the deletion answered {status} in {took * 1000:.0f} ms")
    time.sleep(args.after)
    peak.end()
    print(f"resident {before:.0f} MiB before the run-nows, at most {peak.rss:.0f} MiB "
          f"(+{peak.rss - before:.0f}); {args.after:.0f} s after the deletion {server.rss():.0f} MiB "
          f"(+{server.rss() - before:.0f}), {peer.open_now()} meter connections open "
          f"(at most {peak.open} at once, {peer.total} in all)")


def status_watch(server, stop, slowest, biggest):
    while not stop.is_set():
        status, answer, took = server.call("GET", "/api/scheduler/status", timeout=60)
        slowest[0] = max(slowest[0], took)
        biggest[0] = max(biggest[0], len(answer))
        time.sleep(1)


def due(server, peer, args):
    made = server.devices(peer.port, args.devices * args.rules)
    for r in range(args.rules):
        server.rule(f"Каждую секунду {r}", [d["id"] for d in made[r * args.devices:(r + 1) * args.devices]], 1)
    time.sleep(2)
    before = server.rss()
    peak = Peak(server, peer)
    peak.start()
    stop, slowest, biggest = threading.Event(), [0.0], [0]
    watcher = threading.Thread(target=status_watch, args=(server, stop, slowest, biggest), daemon=True)
    watcher.start()
    status, _, _ = server.call("POST", "/api/scheduler/control", {"action": "start"})
    time.sleep(args.watch)
    stop.set()
    watcher.join(60)
    peak.end()
    server.call("POST", "/api/scheduler/control", {"action": "stop"})
    print(f"start answered {status}; resident {before:.0f} MiB before, at most {peak.rss:.0f} MiB "
          f"(+{peak.rss - before:.0f}) in {args.watch:.0f} s; GET /api/scheduler/status at most "
          f"{slowest[0] * 1000:.0f} ms, {biggest[0]} bytes; meter connections at most {peak.open}, {peer.total} in all")


def names(server, peer, args):
    ids = [d["id"] for d in server.devices(peer.port, args.devices, args.name_length)]
    rule_id = server.rule("Ж" * args.name_length, ids)
    before, peak, answers = run_nows(server, peer, rule_id, args.runs, 0.5)
    time.sleep(args.watch)
    status, answer, took = server.call("GET", "/api/scheduler/status")
    peak.end()
    print(f"run-now answers {answers}; GET /api/scheduler/status {status}: {len(answer)} bytes in "
          f"{took * 1000:.0f} ms; resident {before:.0f} MiB before, at most {peak.rss:.0f} MiB "
          f"(+{peak.rss - before:.0f})")


def operator_polls(server, device, peer, stop, waits):
    """An operator's interactive poll every 2 s: the time from the request to the peer's accept."""
    while not stop.is_set():
        seen = peer.total
        started = time.monotonic()
        status, _, _ = server.call("POST", f"/api/devices/{device}/poll", {"data_types": ["current"]})
        while peer.total == seen and time.monotonic() - started < 30:
            time.sleep(0.01)
        waits.append((status, time.monotonic() - started))
        server.call("DELETE", f"/api/devices/{device}/poll")
        time.sleep(2)


def churn(server, peer, args):
    ids = [d["id"] for d in server.devices(peer.port, args.devices)]
    operator_peer = SilentPeer()
    operator_peer.start()
    operator = server.devices(operator_peer.port, 1)[0]["id"]
    rule_id = server.rule("Меняемое", ids)
    before = server.rss()
    peak = Peak(server, peer)
    peak.start()
    stop, waits = threading.Event(), []
    watcher = threading.Thread(target=operator_polls, args=(server, operator, operator_peer, stop, waits), daemon=True)
    watcher.start()
    cycles, end = 0, time.monotonic() + args.watch
    while time.monotonic() < end:
        cycle = time.monotonic()
        server.call("PUT", f"/api/schedules/{rule_id}", server.rule_value(rule_id, "Меняемое", ids))
        server.call("POST", f"/api/scheduler/run/{rule_id}")
        server.call("DELETE", f"/api/schedules/{rule_id}")
        server.call("POST", "/api/schedules", server.rule_value(rule_id, "Меняемое", ids))
        server.call("POST", f"/api/scheduler/run/{rule_id}")
        cycles += 1
        time.sleep(max(0.0, 1.0 / args.rate - (time.monotonic() - cycle)))
    stop.set()
    server.call("DELETE", f"/api/schedules/{rule_id}")
    watcher.join(60)
    open_at_end = peer.open_now()
    time.sleep(args.after)
    peak.end()
    slowest = max((w for _, w in waits), default=0.0)
    print(f"{cycles} cycles (change, run, delete, store, run) in {args.watch:.0f} s; meter connections at most "
          f"{peak.open} at once, {open_at_end} open at the end, {peer.open_now()} open {args.after:.0f} s after; "
          f"resident {before:.0f} MiB before, at most {peak.rss:.0f} MiB (+{peak.rss - before:.0f}); "
          f"{len(waits)} operator polls, connected at most {slowest * 1000:.0f} ms after the request "
          f"(answers {sorted(set(s for s, _ in waits))}); each: "
          + ", ".join(f"{s} {w:.2f} s" for s, w in waits))
    operator_peer.stop()


def journal_lines(server, name):
    """The scheduler journal's messages that name `name`, oldest first."""
    _, answer, _ = server.call("GET", "/api/scheduler/status")
    try:
        entries = json.loads(answer).get("journal", [])
    except ValueError:
        return []
    return [e.get("message", "") for e in reversed(entries) if name in e.get("message", "")]


def protocol_log_lines(server, device_id):
    """The newest protocol log of a device: its size, exchanges and last lines."""
    status, answer, _ = server.call("GET", f"/api/devices/{device_id}/protocol-logs")
    try:
        value = json.loads(answer)
    except ValueError:
        print(f"  protocol logs: {status} {answer[:200]!r}")
        return
    logs = value if isinstance(value, list) else value.get("items", value.get("logs", []))
    if not logs:
        print(f"  protocol logs: {status}, none stored")
        return
    newest = logs[0]
    print(f"  protocol log: {len(json.dumps(newest, ensure_ascii=False).encode())} bytes as JSON, "
          f"{len(newest.get('exchanges', []))} exchanges kept, ok {newest.get('exchanges_ok')}, "
          f"failed {newest.get('exchanges_err')}")
    for line in newest.get("log_lines", [])[-3:]:
        print("  protocol log line:", line.get("text", "")[:300])


def meter_walk(server, peer, args):
    """Devices of one meter simulator in a rule reading an archive of the last days, run now."""
    port = free_port()
    sets = args.set or (["repeat=1"] if args.scenario == "tsrv" else [])
    command = [args.meter_sim, args.model, "--port", str(port)] + [x for s in sets for x in ("--set", s)]
    sim = subprocess.Popen(command + (["--fixed-dates"] if args.fixed_dates else []),
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        if not sim.stdout.readline().startswith("port "):
            raise RuntimeError("meter_sim did not start")
        threading.Thread(target=sim.stdout.read, daemon=True).start()
        walks = args.walks if args.scenario == "walk" else 1
        devices = server.devices(port, walks, device_type=args.model, serial=args.serial)
        rule = server.rule_value(str(uuid.uuid4()), "Враждебный архив", [d["id"] for d in devices])
        rule.update({"data_types": [args.data_type], "poll_period": {"type": "last_n_days", "days": args.days}})
        status, answer, _ = server.call("POST", "/api/schedules", rule)
        if status != 201:
            raise RuntimeError(f"creating the rule: {status} {answer[:200]!r}")
        time.sleep(2)
        before = server.rss()
        peak = Peak(server, peer)
        peak.start()
        started = time.monotonic()
        server.call("POST", f"/api/scheduler/run/{rule['id']}")
        ended = None
        while ended is None and time.monotonic() - started < args.watch:
            _, answer, _ = server.call("GET", "/api/scheduler/status")
            if answer.count("опрос завершён".encode()) >= walks or '"level":"error"'.encode() in answer:
                ended = time.monotonic() - started
            time.sleep(0.5)
        during = peak.rss
        text = f"ended in {ended:.1f} s" if ended is not None else f"not ended within {args.watch:.0f} s"
        if walks > 1:  # the journal's recent list cannot show every poll's end: watched for --watch
            text = f"watched {args.watch:.0f} s"
        if args.scenario == "tsrv":
            print(f"{args.model} repeating one archive record: the poll {text}")
            peak.end()
            return
        server.call("DELETE", f"/api/schedules/{rule['id']}")
        time.sleep(args.after)
        peak.end()
        print(f"{args.model} {' '.join(sets)}: {walks} walks of the {args.data_type} archive of {args.days} days, "
              f"{text}; resident {before:.0f} MiB before, at most {during:.0f} MiB while walking "
              f"(+{during - before:.0f}), at most {peak.rss:.0f} MiB until {args.after:.0f} s after "
              f"(+{peak.rss - before:.0f})")
        for line in journal_lines(server, devices[0]["name"])[-4:]:
            print("  journal:", line[:300])
        protocol_log_lines(server, devices[0]["id"])
    finally:
        sim.terminate()
        sim.wait(10)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("server")
    parser.add_argument("--scenario", choices=["runnow", "due", "names", "churn", "tsrv", "walk"], required=True)
    parser.add_argument("--descriptors", type=int, default=20000)
    parser.add_argument("--devices", type=int, default=30000)
    parser.add_argument("--rules", type=int, default=100)
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--watch", type=float, default=20.0)
    parser.add_argument("--after", type=float, default=20.0)
    parser.add_argument("--name-length", type=int, default=256)
    parser.add_argument("--rate", type=float, default=100.0)
    parser.add_argument("--meter-sim", default="build/test/tools/meter_sim/meter_sim")
    parser.add_argument("--model", default="vzlet_tsrv024")
    parser.add_argument("--set", action="append", help="a simulator setting key=value (walk, tsrv)")
    parser.add_argument("--fixed-dates", action="store_true", help="the simulator's fixed dates (walk)")
    parser.add_argument("--data-type", default="hourly")
    parser.add_argument("--days", type=int, default=7)
    parser.add_argument("--walks", type=int, default=1)
    parser.add_argument("--serial", help="the devices' serial number (a KM-5's network address)")
    args, uri = arguments_and_database(parser)
    if not uri:
        return SKIP
    failures, port = [], free_port()
    database = f"zav_rule_bounds_{port}_{os.getpid()}"
    peer = SilentPeer()
    peer.start()
    with tempfile.TemporaryDirectory() as work:
        process, log = start_server(args.server, uri, database, port, work, SECRET, args.descriptors)
        try:
            if not wait_listening(port, failures):
                raise RuntimeError("the server did not start")
            caller = [("Authorization", "Bearer " + token(SECRET, RIGHTS, "operator"))]
            scenario = {"runnow": runnow, "due": due, "names": names, "churn": churn, "tsrv": meter_walk,
                        "walk": meter_walk}[args.scenario]
            scenario(Server(port, process, caller), peer, args)
        except (RuntimeError, OSError) as e:
            failures.append(str(e))
        finally:
            end_server(process, log, failures)
            peer.stop()
            drop_database(uri, database)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
