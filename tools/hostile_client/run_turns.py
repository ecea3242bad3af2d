#!/usr/bin/env python3
"""The rules' runs in turn at the data's scale: scenarios of rule_bounds.py (which starts the server
and the silent peer `peer` and hands them in). The devices of --devices come from scale_seed.py
(type tv7, --metadata bytes of metadata each, at the silent peer).

- small: --typed-rules rules filtering by type tv7 run now, then --rules rules listing one device
  each (a km5 device at a silent peer of its own, so no type rule polls it) run now, one after
  the other: the seconds from each small rule's run-now to its first meter connection, watched
  --watch seconds. With --due the rules are due every hour instead and the scheduler is started:
  the seconds from the start to each small rule's first connection (the loop's first tick).
- ended: one rule filtering by type tv7 run now, then changed (renamed) --runs times --pause
  seconds apart, run now again after each change but the last: each change ends the run under
  way. The seconds from each change to its run's journal line "Правило прервано", read from the
  stored journal --after seconds after the last change.
- listed: --rules rules listing all --devices devices by id (--listed ids each, when given: the
  first so many), run now by --accounts accounts holding only `schedules:run`, all at once: the
  server's growth (resident memory at most, less before) over --watch seconds. With --due the
  rules are due every hour instead and the scheduler is started: the rules whose runs began
  ("Запуск правила" in the stored journal) within --watch seconds. Then the stored journal's
  lines counted by kind (their text up to the first name or detail, numbers as N).
"""

import datetime
import re
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor

from bounds_server import RIGHTS, SECRET, Peak
from hostile_client import token
from poll_bounds import first_connection
from rule_run import SilentPeer
import scale_seed


def seed_devices(server, peer, args):
    """The --devices devices of type tv7 at `peer`; their ids as text."""
    from pymongo import MongoClient
    admin = token(SECRET, RIGHTS, "seeder")
    started = time.monotonic()
    scale = {"devices": args.devices, "metadata_bytes": args.metadata, "tv7_every": 1}
    scale_seed.seed(server.port, admin, args.database_uri, args.database_name, str(uuid.uuid4()), peer.port, scale,
                    kinds=("devices",))
    ids = scale_seed._device_ids(MongoClient(args.database_uri)[args.database_name])
    print(f"{len(ids)} devices with {args.metadata} bytes of metadata seeded in {time.monotonic() - started:.0f} s; "
          f"the server at {server.rss():.0f} MiB", flush=True)
    return ids


def typed_rule(server, name, interval):
    rule = {"id": str(uuid.uuid4()), "name": name, "device_ids": [], "device_type_filter": ["tv7"],
            "interval_secs": interval, "enabled": True, "batch_size": 100000, "created_at": server.now,
            "updated_at": server.now}
    status, answer, _ = server.call("POST", "/api/schedules", rule)
    if status != 201:
        raise RuntimeError(f"creating the rule {name}: {status} {answer[:200]!r}")
    return rule


def small(server, peer, args):
    seed_devices(server, peer, args)
    interval = 3600 if args.due else 0
    typed = [typed_rule(server, f"По типу {n}", interval)["id"] for n in range(args.typed_rules)]
    peers = [SilentPeer() for _ in range(args.rules)]
    rules = []
    for n, own in enumerate(peers):
        own.start()
        device = server.devices(own.port, 1, device_type="km5", prefix=f"Малый-{n}")[0]
        rules.append(server.rule(f"Малое {n}", [device["id"]], interval))
    before, peak = server.rss(), Peak(server, peer)
    peak.start()
    if args.due:
        started = time.monotonic()
        status, _, _ = server.call("POST", "/api/scheduler/control", {"action": "start"})
        ran, how = [started] * len(rules), f"scheduler started ({status})"
    else:
        for rule_id in typed:
            server.call("POST", f"/api/scheduler/run/{rule_id}")
        ran = []
        for rule_id in rules:
            ran.append(time.monotonic())
            server.call("POST", f"/api/scheduler/run/{rule_id}")
        how = f"{len(typed)} type rules then {len(rules)} small rules run now"
    end = ran[-1] + args.watch
    while time.monotonic() < end and any(first_connection(own) is None for own in peers):
        time.sleep(0.2)
    waited = sorted(first - at for first, at in zip((first_connection(own) for own in peers), ran) if first)
    peak.end()
    within = sum(1 for w in waited if w <= 20)
    print(f"{how}: {len(waited)} of {len(rules)} small rules had a first poll within {args.watch:.0f} s, "
          f"{within} within 20 s; the slowest after {waited[-1] if waited else 0:.1f} s, the median "
          f"{waited[len(waited) // 2] if waited else 0:.1f} s; the type rules' meter held {peak.open} connections "
          f"at most; resident {before:.0f} MiB before, at most {peak.rss:.0f} MiB", flush=True)
    print(phases(args, "Малое "), flush=True)
    for own in peers:
        own.stop()


def phases(args, prefix):
    """Where the runs of the rules named `prefix` N waited: from each run's first journal line to its
    count's line ("Опрос") and to its first batch's, the median and the slowest (the stored journal)."""
    from pymongo import MongoClient
    db = MongoClient(args.database_uri)[args.database_name]
    times = {}
    for line in db["scheduler_journal"].find({"rule_name": {"$regex": f"^{prefix}"}}):
        kind = next((k for k in ("Запуск", "Опрос", "Batch") if line["message"].startswith(k)), None)
        if kind:
            times.setdefault(line["rule_name"], {}).setdefault(kind, parse_time(line["timestamp"]))
    out = []
    for kind in ("Опрос", "Batch"):
        spans = sorted((t[kind] - t["Запуск"]).total_seconds() for t in times.values() if kind in t and "Запуск" in t)
        if spans:
            out.append(f"to «{kind}»: median {spans[len(spans) // 2]:.1f} s, slowest {spans[-1]:.1f} s "
                       f"({len(spans)} runs)")
    return "from a run's start " + "; ".join(out) if out else "no journal lines stored"


def parse_time(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def ended(server, peer, args):
    seed_devices(server, peer, args)
    rule = typed_rule(server, "Прерываемое 0", 0)
    server.call("POST", f"/api/scheduler/run/{rule['id']}")
    changes = []
    for n in range(1, args.runs + 1):
        time.sleep(args.pause)
        rule.update(name=f"Прерываемое {n}")
        changes.append(datetime.datetime.now(datetime.timezone.utc))
        status, answer, _ = server.call("PUT", f"/api/schedules/{rule['id']}", rule)
        if status != 200:
            raise RuntimeError(f"changing the rule: {status} {answer[:200]!r}")
        if n < args.runs:
            server.call("POST", f"/api/scheduler/run/{rule['id']}")
    time.sleep(args.after)
    from pymongo import MongoClient
    stops = {}
    for entry in MongoClient(args.database_uri)[args.database_name]["scheduler_journal"].find():
        found = re.match(r"Правило прервано", entry["message"])
        named = re.match(r"Прерываемое (\d+)$", entry.get("rule_name") or "")
        if found and named:
            stops[int(named.group(1))] = (parse_time(entry["timestamp"]), entry["message"])
    lines = []
    for n, changed in enumerate(changes):
        if n in stops:
            lines.append(f"{(stops[n][0] - changed).total_seconds():.2f} s ({stops[n][1]})")
        else:
            lines.append(f"no line within {args.after:.0f} s of the last change")
    print(f"{args.runs} changes {args.pause} s apart; from each change to its run's end: " + "; ".join(lines),
          flush=True)


def listed_rules(server, ids, count, interval):
    """`count` rules listing `ids`: one through the route, the rest copies written to the database."""
    from pymongo import MongoClient
    db = MongoClient(server.database_uri)[server.database_name]
    first = server.rule("Списком 0", ids, interval)
    stored = db["schedules"].find_one({"name": "Списком 0"})
    return [first] + scale_seed.copies(db["schedules"], stored, count - 1,
                                       lambda copy, i: copy.update(name=f"Списком {i + 1}"))


def plan_lines(db, log_path, wall_start):
    """How many runs reached their plan line ("Опрос N приборов", written after the run's count) and
    the seconds from `wall_start` to the first, the median and the last, from the server's log; and
    how many of those lines the stored journal holds (a line with the text of the journal's newest
    is not stored again, whatever its rule, and every such rule's plan line has one text)."""
    times = []
    with open(log_path, errors="replace") as log:
        for line in log:
            if "Scheduler: Опрос " in line and re.search(r"Scheduler: Опрос \d+ приборов", line):
                at = parse_time(line.split(" ", 1)[0])
                times.append((at - wall_start).total_seconds())
    stored = db["scheduler_journal"].count_documents({"message": {"$regex": "^Опрос \\d+ приборов"}})
    if not times:
        return f"no run reached its plan line (the journal holds {stored})"
    times.sort()
    return (f"{len(times)} runs reached their plan line (the server's log), {times[0]:.1f} s after the start, "
            f"median {times[len(times) // 2]:.1f} s, the last {times[-1]:.1f} s; the stored journal holds {stored} "
            f"of those lines")


def listed(server, peer, args):
    ids = seed_devices(server, peer, args)[:args.listed or None]
    server.database_uri, server.database_name = args.database_uri, args.database_name
    rules = listed_rules(server, ids, args.rules, 3600 if args.due else 0)
    time.sleep(2)
    before, peak = server.rss(), Peak(server, peer)
    peak.start()
    started, wall_start = time.monotonic(), datetime.datetime.now(datetime.timezone.utc)
    if args.due:
        status, _, _ = server.call("POST", "/api/scheduler/control", {"action": "start"})
        how = f"scheduler started ({status})"
    else:
        answers, lock = {}, threading.Lock()
        callers = [[("Authorization", "Bearer " + token(SECRET, ["schedules:run"], f"runner-{a}"))]
                   for a in range(args.accounts)]

        def runs(caller):
            for rule_id in rules:
                status, _, _ = server.call("POST", f"/api/scheduler/run/{rule_id}", caller=caller)
                with lock:
                    answers[status] = answers.get(status, 0) + 1

        with ThreadPoolExecutor(len(callers)) as pool:
            list(pool.map(runs, callers))
        how = f"{args.accounts} accounts × {len(rules)} rules run now, answers {answers}"
    while time.monotonic() < started + args.watch:
        time.sleep(0.5)
    peak.end()
    from pymongo import MongoClient
    db = MongoClient(args.database_uri)[args.database_name]
    began = len(db["scheduler_journal"].distinct("rule_name", {"message": {"$regex": "^Запуск правила"}}))
    planned = plan_lines(db, args.server_log_path, wall_start)
    kinds = {}
    for line in db["scheduler_journal"].find({}, {"message": 1}):
        kind = re.sub(r"\d+", "N", re.split(r" [«(]|: ", line.get("message", ""))[0])
        kinds[kind] = kinds.get(kind, 0) + 1
    print(f"{len(rules)} rules listing {len(ids)} devices each; {how}; {began} rules' runs began within "
          f"{args.watch:.0f} s; {planned}; the meter held {peak.open} connections at most; resident {before:.0f} MiB before, "
          f"at most {peak.rss:.0f} MiB (+{peak.rss - before:.0f}); the journal's lines by kind: {kinds}", flush=True)
    print(phases(args, "Списком "), flush=True)


SCENARIOS = {"small": small, "ended": ended, "listed": listed}
