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
- restarts: --rules rules due every second over --devices silent meters each, the scheduler
  started and then stopped and started --runs times, 0.1 s apart: the meters' connections at most
  at once (one run of each rule at a time holds one a meter), in all, and --watch seconds after.
- tsrv: the meter simulator (--meter-sim, model --model) answering every archive request with the
  same record (--set repeat=1), one device of it and a rule reading its hourly archive of the last
  7 days, run now: the seconds until the poll's journal line, or none within --watch seconds.
- pollnow, pollhttp, deleted, turns, fewfds: the operators' polls and the rules' places
  (poll_bounds.py).
- small, ended, listed: the rules' runs in turn at the data's scale (run_turns.py).
- pause: the meter simulator (--meter-sim, model --model) at --devices devices, one rule reading
  their current values, run now; once the simulator has been asked --pause-at requests (default:
  as many as the devices, so the polls are under way), the database's process (--database-pid) is
  stopped (SIGSTOP) for --pause seconds and continued (SIGCONT). Once the journal's lines have
  not changed for 10 s (at most --watch seconds after the pause): the polls' journal lines
  stored, the lines counted as not stored ("N записей журнала не сохранено: ...") and the polls
  in neither; a failure when a poll is in neither. Give it a database of its own: it is stopped.
- stored: an operator's POST /api/devices sent 1 s into a stop of the database (--database-pid)
  for --pause seconds: its answer and, once the database resumed, whether the device and its
  audit entry are stored (at most --watch seconds after). Give it a database of its own.
- stopwalk: an operator's interactive poll of the meter simulator (--model, --set settings) reading
  the archive --data-type of the last --days days (at most 65,535 records), stopped (DELETE) once
  the simulator has been asked --exchanges requests or after --watch seconds; then, for at most
  --after seconds, the device's protocol logs until one is stored: its size as JSON, the
  exchanges kept and the line naming those left out.
- walk, polls, hours: honest archive walks at scale, each walk against a simulator of its own
  (--simulators), the readings stored counted as they go (walk_bounds.py).
The machine's load is printed before and after each scenario. Figures: resident memory before and at most (MiB), connections at once, answer times and sizes.

Usage: rule_bounds.py SERVER --scenario S [--descriptors L] [--devices N] [--rules R] [--runs K]
                      [--watch S] [--after S] [--name-length N] [--rate N] [--target silent|none]
                      [--rule-devices N] [--connections N] [--batch N] [--response-timeout-ms T] [--due]
                      [--meter-sim PATH] [--model M] [--database-pid PID] [--pause S] [--pause-at N]
                      [--set K=V] [--days D] [--data-type T] [--exchanges N] [--walks N]
                      [--simulators N] [--until-stored] [--models M,M]
The database comes from ZAV_TEST_MONGODB_URI, else the checkout's shared test server (exit 77
when neither is there). Needs python3-jwt.
"""

import argparse
import datetime
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_client import (SKIP, arguments_and_database, drop_database, end_server, free_port,  # noqa: E402
                            report, start_server, token, wait_listening)
from bounds_server import RIGHTS, SECRET, Peak, Server, operator_polls, waits_text  # noqa: E402
from poll_bounds import SCENARIOS, with_load  # noqa: E402
import run_turns  # noqa: E402
from rule_run import SilentPeer  # noqa: E402
import walk_bounds  # noqa: E402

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
    print(f"{cycles} cycles (change, run, delete, store, run) in {args.watch:.0f} s; meter connections at most "
          f"{peak.open} at once, {open_at_end} open at the end, {peer.open_now()} open {args.after:.0f} s after; "
          f"resident {before:.0f} MiB before, at most {peak.rss:.0f} MiB (+{peak.rss - before:.0f}); "
          + waits_text(waits))
    operator_peer.stop()


def restarts(server, peer, args):
    """--rules rules due every second over --devices silent meters each, the scheduler started,
    then stopped and started --runs times (0.1 s apart): the meters' connections at most at once."""
    for r in range(args.rules):
        server.rule(f"Перезапуски {r}", [d["id"] for d in server.devices(peer.port, args.devices)], 1)
    peak = Peak(server, peer)
    peak.start()
    answers = {}
    status, _, _ = server.call("POST", "/api/scheduler/control", {"action": "start"})
    time.sleep(3)
    alone = peak.open
    began = time.monotonic()
    for _ in range(args.runs):
        for action in ("stop", "start"):
            status, _, _ = server.call("POST", "/api/scheduler/control", {"action": action})
            answers[(action, status)] = answers.get((action, status), 0) + 1
            time.sleep(0.1)
    cycles = time.monotonic() - began
    time.sleep(args.watch)
    peak.end()
    server.call("POST", "/api/scheduler/control", {"action": "stop"})
    print(f"{args.rules} rules over {args.devices} silent meters each; before the restarts {alone} meter connections "
          f"at once; {args.runs} stops and starts in {cycles:.1f} s (answers {answers}); meter connections at most "
          f"{peak.open} at once, {peer.total} in all, {peer.open_now()} open {args.watch:.0f} s after the last start")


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
    lines = newest.get("log_lines", [])
    for line in [x for x in lines[:-3] if "Лог сокращён" in x.get("text", "")] + lines[-3:]:
        print("  protocol log line:", line.get("text", "")[:300])


def meter_walk(server, peer, args):
    """One device of the meter simulator in a rule reading an archive of the last days, run now:
    the seconds until the poll's journal line."""
    port = free_port()
    sets = args.set or ["repeat=1"]
    command = [args.meter_sim, args.model, "--port", str(port)] + [x for s in sets for x in ("--set", s)]
    sim = subprocess.Popen(command + (["--fixed-dates"] if args.fixed_dates else []),
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        if not sim.stdout.readline().startswith("port "):
            raise RuntimeError("meter_sim did not start")
        threading.Thread(target=sim.stdout.read, daemon=True).start()
        devices = server.devices(port, 1, device_type=args.model, serial=args.serial)
        rule = server.rule_value(str(uuid.uuid4()), "Враждебный архив", [d["id"] for d in devices])
        rule.update({"data_types": [args.data_type], "poll_period": {"type": "last_n_days", "days": args.days}})
        status, answer, _ = server.call("POST", "/api/schedules", rule)
        if status != 201:
            raise RuntimeError(f"creating the rule: {status} {answer[:200]!r}")
        time.sleep(2)
        started = time.monotonic()
        server.call("POST", f"/api/scheduler/run/{rule['id']}")
        ended = None
        while ended is None and time.monotonic() - started < args.watch:
            _, answer, _ = server.call("GET", "/api/scheduler/status")
            if "опрос завершён".encode() in answer or '"level":"error"'.encode() in answer:
                ended = time.monotonic() - started
            time.sleep(0.5)
        text = f"ended in {ended:.1f} s" if ended is not None else f"not ended within {args.watch:.0f} s"
        print(f"{args.model} repeating one archive record: the poll {text}")
    finally:
        sim.terminate()
        sim.wait(10)


def first_device_shown(server, devices):
    """The journal's last lines of the first device and its newest protocol log."""
    for line in journal_lines(server, devices[0]["name"])[-4:]:
        print("  journal:", line[:300])
    protocol_log_lines(server, devices[0]["id"])


class MeterSim:
    """The meter simulator on a free port, counting the requests it is asked."""

    def __init__(self, binary, model, *settings):
        self.port, self.requests = free_port(), 0
        command = [binary, model, "--port", str(self.port)] + [a for s in settings for a in ("--set", s)]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if not self.process.stdout.readline().startswith("port "):
            raise RuntimeError("meter_sim did not start")
        threading.Thread(target=self.count, daemon=True).start()

    def count(self):
        for line in self.process.stdout:
            self.requests += line.startswith("<- ")

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def stored_poll_lines(uri, database):
    """The journal's lines of polls (a device's, without the progress entries), and the lines
    counted as not stored ("N записей журнала не сохранено: ...") by their count."""
    from pymongo import MongoClient
    with MongoClient(uri, serverSelectionTimeoutMS=30_000) as client:
        journal = client[database]["scheduler_journal"]
        polls = list(journal.find({"device_id": {"$ne": None}, "progress": None},
                                  {"device_id": 1, "message": 1}))
        counted = [int(re.match(r"(\d+) ", e["message"]).group(1))
                   for e in journal.find({"message": {"$regex": "записей журнала не сохранено"}})]
    return polls, counted


def stopped_walk(server, peer, args):
    """An operator's interactive walk of the meter simulator's archive of the last --days days
    (--set settings), stopped once the simulator has been asked --exchanges requests: the
    protocol log stored after the stop."""
    sim = MeterSim(args.meter_sim, args.model, *(args.set or []))
    try:
        device = server.devices(sim.port, 1, device_type=args.model)[0]["id"]
        start = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=args.days)
        body = {"data_types": [args.data_type], "from": start.strftime("%Y-%m-%dT%H:%M:%SZ"), "max_records": 65535}
        before = server.rss()
        peak = Peak(server, peer)
        peak.start()
        started = time.monotonic()
        status, answer, _ = server.call("POST", f"/api/devices/{device}/poll", body)
        if status != 201:
            raise RuntimeError(f"starting the poll: {status} {answer[:200]!r}")
        shown = started
        while sim.requests < args.exchanges and time.monotonic() - started < args.watch:
            if time.monotonic() - shown >= 60:
                shown = time.monotonic()
                print(f"  {shown - started:.0f} s: {sim.requests} requests, resident {server.rss():.0f} MiB", flush=True)
            time.sleep(0.05)
        asked, walked = sim.requests, time.monotonic() - started
        status, _, _ = server.call("DELETE", f"/api/devices/{device}/poll")
        stopped = time.monotonic()
        logs = b"[]"
        while logs.strip() in (b"[]", b"") and time.monotonic() - stopped < args.after:
            time.sleep(1)
            _, logs, _ = server.call("GET", f"/api/devices/{device}/protocol-logs")
        peak.end()
        print(f"{args.model} {' '.join(args.set or [])}: interactive walk of the {args.data_type} archive of "
              f"{args.days} days stopped (answer {status}) after {asked} requests in {walked:.0f} s "
              f"({walked / max(asked, 1) * 1000:.0f} ms each), {sim.requests} in all; protocol log looked for "
              f"{time.monotonic() - stopped:.0f} s after the stop; resident {before:.0f} MiB before, at most "
              f"{peak.rss:.0f} MiB (+{peak.rss - before:.0f})")
        protocol_log_lines(server, device)
    finally:
        sim.stop()


def pause(server, _, args, uri, database, failures):
    sim = MeterSim(args.meter_sim, args.model)
    try:
        ids = [d["id"] for d in server.devices(sim.port, args.devices, device_type=args.model)]
        rule = server.rule_value(str(uuid.uuid4()), "Через паузу базы", ids)
        rule["data_types"] = ["current"]
        status, answer, _ = server.call("POST", "/api/schedules", rule)
        if status != 201:
            raise RuntimeError(f"creating the rule: {status} {answer[:200]!r}")
        started = time.monotonic()
        server.call("POST", f"/api/scheduler/run/{rule['id']}")
        while sim.requests < (args.pause_at or args.devices) and time.monotonic() - started < 120:
            time.sleep(0.01)
        stopped = time.monotonic() - started
        asked = sim.requests
        os.kill(args.database_pid, signal.SIGSTOP)
        try:
            time.sleep(args.pause)
        finally:
            os.kill(args.database_pid, signal.SIGCONT)
        asked_in_pause = sim.requests - asked
        seen, still, end = None, time.monotonic(), time.monotonic() + args.watch
        while time.monotonic() - still < 30 and time.monotonic() < end:
            now = stored_poll_lines(uri, database)
            if now != seen:
                seen, still = now, time.monotonic()
            if len(seen[0]) + sum(seen[1]) >= args.devices:
                break
            time.sleep(1)
        polls, counted = seen
        missing = args.devices - len({repr(p["device_id"]) for p in polls}) - sum(counted)
        waited = time.monotonic() - started - stopped - args.pause
        kinds = {}
        for p in polls:
            kind = p["message"].split(": ", 1)[-1].split(" (")[0]
            kinds[kind] = kinds.get(kind, 0) + 1
        print(f"{args.devices} polls of {args.model}; the database stopped {stopped:.1f} s after the run-now "
              f"({asked} requests asked), for {args.pause:g} s ({asked_in_pause} requests asked meanwhile); "
              f"{sim.requests} requests in all; journal lines of the polls stored: {len(polls)} {kinds}; counted as "
              f"not stored: {sum(counted)} in {len(counted)} entries; in neither: {missing} "
              f"({waited:.0f} s after the pause)")
        if missing > 0:
            failures.append(f"{missing} polls' journal lines neither stored nor counted")
    finally:
        sim.stop()


def stored(server, _, args, uri, database, failures):
    """An operator's POST /api/devices sent 1 s into a stop of the database's process for --pause
    seconds: its answer, then (for at most --watch seconds after the database resumed) whether the
    device is stored and whether its audit entry is."""
    from pymongo import MongoClient
    device = {"id": str(uuid.uuid4()), "name": "Через паузу базы", "device_type": "tv7", "resource_type": "heating",
              "connection": {"client": {"host": "127.0.0.1", "port": 4001}}, "modbus_address": 1, "enabled": True,
              "created_at": server.now, "updated_at": server.now}
    caller = [("Authorization", "Bearer " + token(SECRET, ["devices:create"], "pause-operator"))]
    answer = []
    sender = threading.Thread(target=lambda: answer.append(server.call("POST", "/api/devices", device, timeout=120,
                                                                       caller=caller)), daemon=True)
    os.kill(args.database_pid, signal.SIGSTOP)
    try:
        time.sleep(1)
        sender.start()
        time.sleep(args.pause - 1)
    finally:
        os.kill(args.database_pid, signal.SIGCONT)
    resumed = time.monotonic()
    sender.join(120)
    db = MongoClient(uri, serverSelectionTimeoutMS=10_000)[database]
    found, entries = False, []
    while time.monotonic() - resumed < args.watch:
        found = db["devices"].count_documents({"name": device["name"]}) > 0
        entries = list(db["event_logs"].find({"entity_id": device["id"]}, {"_id": 0, "action": 1, "entity_type": 1}))
        if found and entries:
            break
        time.sleep(1)
    status, body, took = answer[0] if answer else (0, b"", 0.0)
    print(f"POST /api/devices 1 s into a {args.pause:g} s database pause: {status} in {took:.1f} s {body[:160]!r}; "
          f"{time.monotonic() - resumed:.0f} s after the database resumed: device {'stored' if found else 'not stored'}, "
          f"its audit entries {entries or 'none'}")
    if found and not entries:
        failures.append("the device is stored without its audit entry")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("server")
    parser.add_argument("--scenario", choices=["runnow", "due", "names", "churn", "tsrv", "stopwalk", "pause", "restarts",
                                                    "stored", *SCENARIOS, *walk_bounds.SCENARIOS,
                                                    *run_turns.SCENARIOS],
                        required=True)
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
    parser.add_argument("--target", choices=["silent", "none"], default="silent")
    parser.add_argument("--rule-devices", type=int, default=10)
    parser.add_argument("--connections", type=int, default=2)
    parser.add_argument("--batch", type=int, default=100)
    parser.add_argument("--response-timeout-ms", type=int)
    parser.add_argument("--due", action="store_true")
    parser.add_argument("--database-pid", type=int, help="pause: the database's process, stopped and continued")
    parser.add_argument("--pause", type=float, default=20.0, help="pause: seconds the database is stopped")
    parser.add_argument("--pause-at", type=int, help="pause: the requests asked before it (default: --devices)")
    parser.add_argument("--set", action="append", help="a simulator setting key=value (walk, tsrv)")
    parser.add_argument("--fixed-dates", action="store_true", help="the simulator's fixed dates (walk)")
    parser.add_argument("--data-type", default="hourly")
    parser.add_argument("--days", type=int, default=7)
    parser.add_argument("--walks", type=int, default=1)
    parser.add_argument("--exchanges", type=int, default=13000, help="stopwalk: requests before the stop")
    parser.add_argument("--serial", help="the devices' serial number (a KM-5's network address)")
    parser.add_argument("--simulators", type=int, help="walk: simulators the walks are spread over (default 1)")
    parser.add_argument("--until-stored", action="store_true",
                        help="walk: the watch ends once no request is asked and no reading stored for 10 s")
    parser.add_argument("--server-log", help="a file the server's log is copied to at the end")
    parser.add_argument("--models", help="hours: the models, by commas (default: the hourly walking models)")
    parser.add_argument("--typed-rules", type=int, default=20, help="small: the rules filtering by type")
    parser.add_argument("--metadata", type=int, default=2000, help="small, ended, listed: bytes of metadata a device")
    parser.add_argument("--listed", type=int, help="listed: the ids each rule lists (default: every device)")
    parser.add_argument("--accounts", type=int, default=4, help="listed: the accounts that run the rules")
    args, uri = arguments_and_database(parser)
    if not uri:
        return SKIP
    failures, port = [], free_port()
    database = f"zav_rule_bounds_{port}_{os.getpid()}"
    peer = SilentPeer()
    peer.start()
    with tempfile.TemporaryDirectory() as work:
        poll = {"poll": {"response_timeout_ms": args.response_timeout_ms}} if args.response_timeout_ms else None
        process, log = start_server(args.server, uri, database, port, work, SECRET, args.descriptors, config=poll)
        try:
            if not wait_listening(port, failures):
                raise RuntimeError("the server did not start")
            caller = [("Authorization", "Bearer " + token(SECRET, RIGHTS, "operator"))]
            if args.scenario in ("pause", "stored"):
                paused = pause if args.scenario == "pause" else stored
                with_load(lambda *given: paused(*given, uri, database, failures))(Server(port, process, caller), peer, args)
            elif args.scenario in walk_bounds.SCENARIOS:
                walking = walk_bounds.SCENARIOS[args.scenario]
                with_load(lambda server, _, given: walking(server, given, uri, database, first_device_shown))(
                    Server(port, process, caller), peer, args)
            else:
                scenario = {"runnow": runnow, "due": due, "names": names, "churn": churn, "tsrv": meter_walk,
                            "restarts": restarts,
                            "stopwalk": stopped_walk, **SCENARIOS, **run_turns.SCENARIOS}
                args.database_uri, args.database_name = uri, database
                args.server_log_path = os.path.join(work, "server.log")
                with_load(scenario[args.scenario])(Server(port, process, caller), peer, args)
        except (RuntimeError, OSError) as e:
            failures.append(str(e))
        finally:
            end_server(process, log, failures)
            if args.server_log:
                shutil.copyfile(os.path.join(work, "server.log"), args.server_log)
            peer.stop()
            drop_database(uri, database)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
