#!/usr/bin/env python3
"""A load check of every door, with its verdict: each route and live command of the table of doors
in docs/architecture.md asked many times at once, on loopback only, each round judged against the
bound the docs state (doors_table.py), and the check's exit status 1 when a door fails.

For each door, up to four rounds (each --requests requests over --connections connections):
- one account: every request from one stored account's token carrying every permission;
- many accounts: the same from --accounts accounts;
- no token: the same without a token where the door is open (a login, a registration, the status
  and the live upgrade); on every other door one request must be answered 401 from its head;
- unread (--unread S): every account opens its list places, its waiting places and one more
  connection, one request each, and never reads an answer; held S seconds.
A round passes when the server's growth (its peak resident memory over the round less its memory
before, the peak reset first) is within its kind's figure plus the check's allowance, another
account's slowest GET /api/devices/{id} meanwhile (asked every 0.2 s on a connection of its own)
within the operation deadline, and every answer is served (2xx, a live upgrade 101) or refused as
its kind's bound says (REFUSALS), at least one served.

With a seed, the scheduler's enabled rules first poll its silent meters for --background seconds
with no client asking, judged as a run (background); the loop is then stopped, so that a door's
round counts that door's growth, not the polls' beside it.

Usage: doors.py SERVER_BINARY [--quick | --scale [--scale-set KEY=N ...]] [--only TEXT[,TEXT]] [--skip NAME[,NAME]]
               [--requests N] [--connections N] [--accounts N] [--unread SECONDS] [--background SECONDS] [--stop-mib MIB]
--stop-mib kills the server once its resident memory passes MIB (the round fails, its cell says
"stopped at") and starts it again on the same data for the rounds after.
The database comes from ZAV_TEST_MONGODB_URI, else the checkout's shared test server.
"""

import argparse
import asyncio
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile_client as hc  # noqa: E402
import doors_table  # noqa: E402
from doors_rounds import ask, http_round, live_round, measure, rss_kib, settle, unread_round  # noqa: E402
from doors_seed import SECRET, Seed  # noqa: E402
from meter_silence import silent_meter  # noqa: E402

OPEN = {"POST /api/auth/login", "POST /api/auth/register", "GET /api/status", "GET /ws"}
# The refusals each kind's bound names (the table of bounds' "past it"): a list's places and an
# account's polls 429, a rule's run under way 409, the hashing's places 429 and 503, a body's
# wait 503; on the live channel a refusal is an error reply, and the live channels' bound refuses
# an upgrade 429 or 503.
REFUSALS = {"list": {429}, "poll": {429, "error"}, "run": {409, "error"}, "hashing": {429, 503}, "body": {503},
            "live": {429, 503}}
# A door of the database kind whose own places refuse past them (the archive-status rebuilds' row:
# 429 past the account's one, 503 past the sum's wait).
DOOR_REFUSALS = {"POST /api/archive-status/rebuild": {429, 503}}


def judge(table, door, row, measured):
    """The failures of one round (empty: it passed); `measured` is its growth, its figure (MiB),
    another account's slowest answer (ms), its answers and where the guard stopped the server."""
    growth, bound, slowest, codes, stopped = measured
    failures = []
    if stopped is not None:
        failures.append(f"stopped at {stopped:,.0f} MiB")
    if growth > bound + table.slack_mib:
        failures.append(f"+{growth:,.0f} MiB past {bound:,.1f} (+{table.slack_mib:.0f})")
    if slowest > table.deadline_s * 1000:
        failures.append(f"another account waited {slowest / 1000:,.1f} s")
    if row in ("unread", "background") or (row == "no token" and {code for code, n in codes.items() if n} <= {400, 401}):
        return failures  # unread: no answer read; a live door closed to a request without a token
    refusals = REFUSALS.get(table.kind_of(door), set()) | DOOR_REFUSALS.get(door["name"], set())
    if door["name"].startswith("live ") or door["name"] == "GET /ws":
        refusals = refusals | REFUSALS["live"]
    served = {code for code in codes if isinstance(code, int) and (200 <= code < 300 or code == 101)}
    wrong = {code: n for code, n in codes.items()
             if n and code not in served and code not in refusals and code != "other"}
    if wrong:
        failures.append("answered " + ", ".join(f"{code}×{n}" for code, n in sorted(wrong.items(), key=str)))
    if not served and table.kind_of(door) != "run":  # a run's round may find the last round's run under way
        failures.append("nothing served")
    return failures


def codes_text(codes):
    return " ".join(f"{code}×{n}" for code, n in sorted(codes.items(), key=str) if n)


class Check:
    """The server under load, its seed, and each door's rounds and verdict."""

    def __init__(self, args, uri, served, work, db):
        self.process, self.port, self.log, self.database = served
        self.args, self.uri, self.work, self.db, self.restarts = args, uri, work, db, []
        self.table = doors_table.Table()

    def restart(self, failures):
        process, log = hc.start_server(self.args.server, self.uri, self.database, self.port,
                                       tempfile.mkdtemp(dir=self.work), SECRET)
        self.restarts.append((process, log))
        self.process = process
        return hc.wait_listening(self.port, failures)

    def end(self, failures):
        for process, log in self.restarts:
            hc.end_server(process, log, failures)

    def rounds(self, seed):
        """The rounds a door is asked in: (name, tokens, connections)."""
        a = self.args
        unread = a.accounts * (self.table.list_places + self.table.list_waiting + 1)
        return [("one", seed.one, a.connections), ("many", seed.many, a.connections), ("no token", None, a.connections)] + \
            ([("unread", seed.many, unread)] if a.unread else [])

    def run_of(self, door, seed, tokens, connections, row):
        """The coroutine factory of one round of `door`."""
        a, name = self.args, door["name"]
        method, pattern = name.split()[0], name.split()[-1]
        if method == "live" or name == "GET /ws":
            command = None if name == "GET /ws" else pattern
            return lambda: live_round(self.port, command, seed.live_payload(pattern), tokens, a.requests, connections)
        seed.ready(name, connections if row == "unread" else a.requests)
        make = seed.maker(name)
        if row == "unread":
            return lambda: unread_round(self.port, make, tokens, connections, a.unread)
        return lambda: http_round(self.port, make, tokens, a.requests, connections)

    def door_row(self, door, seed, skip):
        """The door's row: its cells and its verdict ("" when it passed)."""
        name, cells, failures = door["name"], [], []
        if skip:
            return ["—"] * len(self.rounds(seed)), [], f"skipped: {skip}"
        batch = doors_table.batch_mib(self.db, door, self.table.batch_documents, self.table.page_kib)
        figures = []
        for row, tokens, connections in self.rounds(seed):
            if row == "unread" and name.startswith("live "):
                cells.append("—")
                continue
            if tokens is None and name not in OPEN and not name.startswith("live "):
                status, _, _ = ask(self.port, name.split()[0], seed.path(name.split()[-1]))
                cells.append("401 from its head" if status == 401 else f"{status} without a token")
                failures += [] if status == 401 else [f"no token: {status}"]
                continue
            owners = 1 if tokens is None else len(tokens)
            bound = self.table.bound_mib(door, connections, owners, batch)
            figures.append(bound)
            growth, slowest, stopped, codes = measure(self.process, self.port, seed.probe,
                                                      self.run_of(door, seed, tokens, connections, row),
                                                      self.args.stop_mib)
            cells.append(f"+{max(growth, 0):,.0f} of {bound:,.0f} MiB, {slowest:,.0f} ms; {codes_text(codes)}")
            measured = (growth, bound, slowest, codes, stopped)
            failures += [f"{row}: {failure}" for failure in judge(self.table, door, row, measured)]
            if stopped is not None and not self.restart([]):
                failures.append("the server did not start again")
                break
        return cells, figures, "; ".join(failures)


def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--quick", action="store_true",
                        help="a developer's run of a few minutes: the seed at its quick numbers (scale_seed.QUICK), "
                             "40 requests over 8 connections, 4 accounts, unread rounds of 2 s")
    parser.add_argument("--scale", action="store_true", help="seed the stored data of 20,000 meters first")
    parser.add_argument("--scale-set", action="append", default=[], metavar="KEY=N",
                        help="one of scale_seed.SCALE's numbers set to N (devices=40000)")
    parser.add_argument("--requests", type=int)
    parser.add_argument("--connections", type=int)
    parser.add_argument("--accounts", type=int)
    parser.add_argument("--only", default="", help="only the doors whose name holds this text (or one of these, "
                                                   "comma-separated)")
    parser.add_argument("--skip", default="", help="leave out the doors of these names, whole and comma-separated "
                                                   "(\"GET /api/readings,GET /api/event-logs\")")
    parser.add_argument("--unread", type=float, metavar="SECONDS",
                        help="add the unread round, its connections held SECONDS")
    parser.add_argument("--background", type=float, default=30.0, metavar="SECONDS",
                        help="with a seed, how long the scheduler's rules are measured polling before the doors")
    parser.add_argument("--stop-mib", type=int, default=4096, metavar="MIB",
                        help="kill the server once it passes MIB resident (the round fails) and start it again")
    args, uri = hc.arguments_and_database(parser)
    quick = dict(requests=40, connections=8, accounts=4, unread=2.0)
    # One request a connection: the ten fill one account's places (4 at once, the rest waiting),
    # the least load that shows its bound; more only lengthen the list doors' rounds.
    full = dict(requests=10, connections=10, accounts=10, unread=5.0 if args.scale else 0.0)
    for key, value in (quick if args.quick else full).items():
        if getattr(args, key) is None:
            setattr(args, key, value)
    return args, uri


def seeded(args, check, seed, silent):
    """Seeds the data at scale (or at the quick numbers), and measures the scheduler's rules over it
    (background): its verdict, None when nothing was seeded."""
    import scale_seed
    if not (args.scale or args.quick):
        return None
    started = time.monotonic()
    scale = dict(scale_seed.QUICK) if args.quick else {}
    scale.update({key: int(value) for key, value in (item.split("=", 1) for item in args.scale_set)})
    made = scale_seed.seed(check.port, seed.admin, check.uri, check.database, seed.device["id"], silent, scale)
    seed.run_rule = made.pop("typed_rule")
    print(f"seeded in {time.monotonic() - started:.0f} s: {made}; the server at "
          f"{rss_kib(check.process.pid, 'VmRSS') / 1024:.0f} MiB", flush=True)
    return background(args, check, seed)


async def _no_client():
    return {}


def background(args, check, seed):
    """The scheduler's enabled rules over the seed, polling its silent meters with no client asking:
    the server's growth over --background seconds judged against the run kind's figure (its polls
    in the meter connections), another account's slowest answer meanwhile against the deadline.
    The loop is stopped after it (its runs end), so that each door's round counts that door's
    growth alone, not the polls' beside it; the run doors still run their rule."""
    ask(check.port, "POST", "/api/scheduler/control", {"action": "start"}, seed.admin)
    door = {"name": "the scheduler's rules, no client", "kind": "run"}
    bound = check.table.bound_mib(door, 0, 1, 0)
    growth, slowest, stopped, _ = measure(check.process, check.port, seed.probe,
                                          lambda: asyncio.sleep(args.background, {}), args.stop_mib)
    failures = judge(check.table, door, "background", (growth, bound, slowest, {}, stopped))
    ask(check.port, "POST", "/api/scheduler/control", {"action": "stop"}, seed.admin)
    settle(check.process.pid)
    verdict = "; ".join(failures)
    print(f"background, {door['name']} for {args.background:.0f} s: +{max(growth, 0):,.0f} of {bound:,.0f} MiB, "
          f"another account's slowest {slowest:,.0f} ms; " + (f"**fail**: {verdict}" if verdict else "pass"),
          flush=True)
    return verdict


def rebuild_skip(db):
    """Why the archive statuses' rebuild cannot be served here: the test server lacks
    $dateFromString (None on a database that has it)."""
    probe = db["doors_probe"]
    probe.insert_one({"t": "2024-01-01T00:00:00Z"})  # an expression over no document is never tried
    try:
        list(probe.aggregate([{"$project": {"t": {"$dateFromString": {"dateString": "$t"}}}}]))
        return None
    except Exception:  # noqa: BLE001 -- the database's refusal of the operation
        return "the database lacks $dateFromString"
    finally:
        probe.drop()


def main():
    args, uri = arguments()
    if not uri:
        return hc.SKIP
    from pymongo import MongoClient
    failures, verdicts = [], []
    with hc.served(args.server, uri, "zav_doors", SECRET, failures) as served, \
            tempfile.TemporaryDirectory() as work:
        if not served:
            return hc.report(failures)
        db = MongoClient(uri)[served[3]]
        check = Check(args, uri, served, work, db)
        silent = silent_meter()
        seed = Seed(check.port, db, silent, args.accounts)
        scheduler = seeded(args, check, seed, silent)
        if scheduler is not None:
            verdicts.append(("the scheduler's rules", scheduler))
        rounds = " | ".join(row for row, _, _ in check.rounds(seed))
        print(f"| door | kind | grows with | bound | {rounds} | verdict | s |")
        print("|---|---|---|---|" + "---|" * len(check.rounds(seed)) + "---|---|")
        skips = {"POST /api/archive-status/rebuild": rebuild_skip(db)}
        try:
            for door in check.table.doors:
                if not any(part in door["name"] for part in args.only.split(",")) or \
                        door["name"] in args.skip.split(","):
                    continue
                started = time.monotonic()
                cells, _, verdict = check.door_row(door, seed, skips.get(door["name"]))
                verdicts.append((door["name"], verdict))
                shown = verdict if verdict.startswith("skipped") else f"**fail**: {verdict}" if verdict else "pass"
                print(f"| `{door['name']}` | {door['kind']} | {door['grows']} | {door['bound']} | "
                      + " | ".join(cells) + f" | {shown} | {time.monotonic() - started:,.0f} |", flush=True)
            if check.process.poll() is not None:
                failures.append(f"the server ended with {check.process.returncode}")
        finally:
            check.end(failures)
    failed = [name for name, verdict in verdicts if verdict and not verdict.startswith("skipped")]
    print(f"{len(verdicts) - len(failed)} of {len(verdicts)} doors within their bounds"
          + (f"; past them: {', '.join(failed)}" if failed else ""))
    failures += [f"{name} past its bound" for name in failed]
    return hc.report(failures)


if __name__ == "__main__":
    sys.exit(main())
