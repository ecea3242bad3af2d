#!/usr/bin/env python3
"""A login flood from one address beside an honest login and an operator's import, on loopback
only.

Starts the server, registers an honest account (from 127.0.0.1), then --connections keep-alive
connections bound to 127.0.0.2 (with --addresses N > 1: that many from each of N addresses of
127.1.0.0/16), spread over --processes processes, each send POST
/api/auth/login as an unknown user ("flood-N", a bcrypt of the server's for each answered 401)
again as soon as the last is answered, for --hold seconds. Meanwhile, every --every seconds, an
honest login from 127.0.0.1 on a connection of its own; and --establish seconds in (when
--sheet-mib is not 0), an operator's import of a valid spreadsheet of that size (a token with
devices:import) from 127.0.0.1.

Checked (each a failure when it does not hold):
- every honest login is answered 200;
- its order among the flood's: the flood's 401 answers received between an honest login's send
  and its answer are at most --most-between (the server taking one hash of each address in turn
  lets few of the flood's pass; hashing in order of arrival puts the honest login behind the
  flood's whole queue);
- the flood's answers are 401 with the specified body, or 429 with Retry-After: 1 (its address's
  queue full), or 503 with Retry-After: 5 (past the hashing's places in sum, or a hash dropped
  past its wait's deadline on a slow machine), nothing else; with --expect-refusals some are 429;
- each flood 401 has its failed-login audit entry (reason "user_not_found", the name sent), and a
  429 or a 503 has none: the entries number from the 401s received to those plus the requests still in
  flight at the end (one a connection);
- the import is answered 201 (within --import-within, when given);
- with --login-within, every honest login within it (for the benchmark; the test sets none).

Prints each honest login's seconds (median, slowest), the flood's answers by status and a second,
the import's seconds, and the server's CPU seconds during the flood.

Usage: login_flood.py SERVER [--connections N] [--processes P] [--hold S] ...
The database comes from ZAV_TEST_MONGODB_URI, else the checkout's shared test server; when
neither is there the check is skipped (exit 77).
"""

import argparse
import collections
import json
import multiprocessing
import os
import re
import selectors
import socket
import statistics
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_client import (SKIP, arguments_and_database, drop_database, end_server, free_port,  # noqa: E402
                            report, start_server, token, wait_listening)
from held_memory import register, send_sheet, valid_sheet  # noqa: E402

SECRET = "flood"
FLOOD_ADDRESS = "127.0.0.2"
HONEST_ADDRESS = "127.0.0.1"
# The specified answer to an unknown user's login, as the server writes it.
REFUSED_BODY = json.dumps({"error": "Неверные учётные данные", "code": "invalid_credentials"}, ensure_ascii=False,
                          separators=(",", ":")).encode()


def login_request(username, password):
    body = json.dumps({"username": username, "password": password}).encode()
    return (f"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


class Answers:
    """HTTP/1.1 answers read from a stream of bytes, one after another (Content-Length framed)."""

    def __init__(self):
        self.buffer = b""

    def feed(self, data):
        self.buffer += data
        out = []
        while True:
            head_end = self.buffer.find(b"\r\n\r\n")
            if head_end < 0:
                return out
            head = self.buffer[:head_end].decode("latin-1")
            length = re.search(r"(?im)^content-length:\s*(\d+)", head)
            size = int(length.group(1)) if length else 0
            if len(self.buffer) < head_end + 4 + size:
                return out
            body = self.buffer[head_end + 4:head_end + 4 + size]
            self.buffer = self.buffer[head_end + 4 + size:]
            status = int(head.split(" ", 2)[1])
            retry = re.search(r"(?im)^retry-after:\s*(\S+)", head)
            out.append((status, retry.group(1) if retry else None, body))


def flood(port, first, count, stop, results, cpus, sources=(FLOOD_ADDRESS,)):
    """`count` keep-alive connections from each of `sources` (FLOOD_ADDRESS), each logging in as
    an unknown user as soon as its last login is answered (connecting again from its address when
    closed), until `stop`, then all closed; puts the answers' times and outcomes. Runs on the
    processors `cpus` when given (as an attacker on a machine of its own would not take the
    server's)."""
    if cpus:
        os.sched_setaffinity(0, cpus)
    selector = selectors.DefaultSelector()
    statuses = collections.Counter()
    odd = []  # answers of a form not expected, at most a few
    refused_times = []  # monotonic times of the 401s
    sent = 0
    n = first

    def connect(source):
        nonlocal sent, n
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((source, 0))
            s.connect((HONEST_ADDRESS, port))
            s.setblocking(False)
            name = f"flood-{n}"
            n += 1
            s.sendall(login_request(name, "wrong-password"))
        except OSError as e:
            s.close()
            statuses["connect failed"] += 1
            if len(odd) < 5:
                odd.append(f"connect: {e}")
            return
        sent += 1
        selector.register(s, selectors.EVENT_READ, (Answers(), name, source))

    for source in sources:
        for _ in range(count):
            if not stop.is_set():
                connect(source)
    while not stop.is_set():
        for key, _ in selector.select(0.2):
            s, (answers, name, source) = key.fileobj, key.data
            try:
                data = s.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if not data:
                selector.unregister(s)
                s.close()
                statuses["closed"] += 1
                if not stop.is_set():
                    connect(source)
                continue
            for status, retry, body in answers.feed(data):
                statuses[status] += 1
                if status == 401 and body == REFUSED_BODY:
                    refused_times.append(time.monotonic())
                elif not ((status == 429 and retry == "1") or (status == 503 and retry == "5")) and len(odd) < 5:
                    odd.append(f"{status} Retry-After {retry}: {body[:200]!r}")
                try:
                    s.sendall(login_request(name, "wrong-password"))
                    sent += 1
                except OSError:
                    pass
    in_flight = len(selector.get_map())
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    results.put({"statuses": dict(statuses), "odd": odd, "refused_times": refused_times, "sent": sent,
                 "in_flight": in_flight})


class Honest(threading.Thread):
    """An honest login from HONEST_ADDRESS every `every` seconds on a connection of its own:
    (sent, answered, status) of each."""

    def __init__(self, port, every):
        super().__init__(daemon=True)
        self.port, self.every, self.stopping, self.logins = port, every, threading.Event(), []

    def run(self):
        request = login_request("honest", "honest-pass-1")
        while not self.stopping.is_set():
            sent = time.monotonic()
            status = 0
            try:
                with socket.create_connection((HONEST_ADDRESS, self.port), timeout=120,
                                              source_address=(HONEST_ADDRESS, 0)) as s:
                    s.sendall(request)
                    answers = Answers()
                    while True:
                        data = s.recv(65536)
                        if not data:
                            break
                        got = answers.feed(data)
                        if got:
                            status = got[0][0]
                            break
            except OSError:
                pass
            self.logins.append((sent, time.monotonic(), status))
            self.stopping.wait(max(0.0, self.every - (time.monotonic() - sent)))


def flood_addresses(count):
    """The flood's `count` source addresses: FLOOD_ADDRESS alone, or as many of 127.1.0.0/16."""
    if count <= 1:
        return [FLOOD_ADDRESS]
    return [f"127.1.{i // 250}.{i % 250 + 1}" for i in range(count)]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def audit_entries(uri, database):
    from pymongo import MongoClient
    logs = MongoClient(uri, serverSelectionTimeoutMS=10_000)[database]["event_logs"]
    return logs.count_documents({"action": "login_failed", "details.reason": "user_not_found",
                                 "username": {"$regex": "^flood-"}})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--connections", type=int, default=400, help="connections (from each address)")
    parser.add_argument("--addresses", type=int, default=1,
                        help="the flood's addresses: 127.0.0.2 alone, or as many of 127.1.0.0/16")
    parser.add_argument("--processes", type=int, default=4)
    parser.add_argument("--hold", type=float, default=20, help="seconds of the flood")
    parser.add_argument("--every", type=float, default=1.0, help="seconds between honest logins")
    parser.add_argument("--establish", type=float, default=3, help="seconds before the import and the logins")
    parser.add_argument("--sheet-mib", type=float, default=16, help="the operator's import (0: none)")
    parser.add_argument("--import-within", type=float, help="fail when the import takes longer")
    parser.add_argument("--login-within", type=float, help="fail when an honest login takes longer")
    parser.add_argument("--most-between", type=int, default=48,
                        help="the flood's 401s allowed between an honest login's send and answer")
    parser.add_argument("--expect-refusals", action="store_true", help="some flood logins must be 429")
    parser.add_argument("--no-audit", action="store_true", help="leave the audit entries unchecked")
    parser.add_argument("--flood-cpus", help="processors of the flood's processes, as 6,7 (default: any)")
    parser.add_argument("--anchor-import", action="store_true", help="the same import once before the flood")
    parser.add_argument("--after", type=float,
                        help="seconds after the flood's end when three honest logins are made (none: no such logins)")
    args, uri = arguments_and_database(parser)
    flood_cpus = {int(c) for c in args.flood_cpus.split(",")} if args.flood_cpus else None
    if not uri:
        return SKIP
    failures = []
    database = f"zav_login_flood_{uuid.uuid4().hex[:8]}"
    port = free_port()
    with tempfile.TemporaryDirectory() as work:
        server, log = start_server(args.server, uri, database, port, work, SECRET)
        workers, results = [], multiprocessing.Queue()
        stop = multiprocessing.Event()
        later = None
        try:
            if not wait_listening(port, failures):
                return report(failures)
            register(port, "honest", "honest-pass-1")
            importer = token(SECRET, ["devices:import"], "importer")
            sheet = valid_sheet(int(args.sheet_mib * 1024 * 1024))[0] if args.sheet_mib else None
            # The anchor: honest logins before the flood.
            quiet = Honest(port, 0.2)
            quiet.start()
            time.sleep(1.5)
            quiet.stopping.set()
            quiet.join(60)
            anchor_import = send_sheet(port, importer, sheet, timeout=300) if sheet and args.anchor_import else None
            cpu_before = cpu_seconds(server.pid)
            flood_began = time.monotonic()
            addresses = flood_addresses(args.addresses)
            share = args.connections // args.processes
            for i in range(args.processes):
                if len(addresses) > 1:
                    count, sources = args.connections, tuple(addresses[i::args.processes])
                else:
                    count, sources = share + (1 if i < args.connections % args.processes else 0), tuple(addresses)
                w = multiprocessing.Process(target=flood,
                                            args=(port, i * 1_000_000, count, stop, results, flood_cpus, sources))
                w.start()
                workers.append(w)
            time.sleep(args.establish)
            honest = Honest(port, args.every)
            honest.start()
            imported = None
            if sheet:
                imported = send_sheet(port, importer, sheet, timeout=max(args.hold, args.import_within or 0) + 60)
            honest.stopping.wait(max(0.0, flood_began + args.hold - time.monotonic()))
            honest.stopping.set()
            honest.join(150)
            stop.set()
            outcomes = [results.get(timeout=60) for _ in workers]
            flood_took = time.monotonic() - flood_began
            cpu_used = cpu_seconds(server.pid) - cpu_before
            if args.after is not None:
                # The flood's processes have ended: logins that long after, one a second.
                time.sleep(args.after)
                later = Honest(port, 1.0)
                later.start()
                time.sleep(2.5)
                later.stopping.set()
                later.join(150)
        finally:
            stop.set()
            for w in workers:
                w.join(10)
                if w.is_alive():
                    w.kill()

        statuses = collections.Counter()
        for o in outcomes:
            statuses.update(o["statuses"])
            for line in o["odd"]:
                failures.append(f"a flood answer of a form not expected: {line}")
        refused = sorted(t for o in outcomes for t in o["refused_times"])
        in_flight = sum(o["in_flight"] for o in outcomes)

        logins = honest.logins
        if not logins:
            failures.append("no honest login was made")
        seconds = [answered - sent for sent, answered, _ in logins]
        for sent, answered, status in logins:
            if status != 200:
                failures.append(f"an honest login sent {sent - flood_began:.1f} s into the flood answered {status}")
            if args.login_within and answered - sent > args.login_within:
                failures.append(f"an honest login took {answered - sent:.2f} s (at most {args.login_within} s)")
        for sent, answered, status in later.logins if later else []:
            if status != 200:
                failures.append(f"an honest login {args.after:g} s after the flood answered {status}")
            if args.login_within and answered - sent > args.login_within:
                failures.append(f"an honest login {args.after:g} s after the flood took {answered - sent:.2f} s "
                                f"(at most {args.login_within} s)")
        between = [sum(1 for t in refused if sent <= t <= answered) for sent, answered, _ in logins]
        if between and max(between) > args.most_between:
            failures.append(f"the flood had {max(between)} logins answered while an honest one waited "
                            f"(at most {args.most_between}): {between}")
        if statuses[401] == 0:
            failures.append("no flood login was answered 401: the flood's own logins were not served")
        if args.expect_refusals and statuses[429] == 0:
            failures.append("no flood login was refused 429: its address's queue was never full")
        if imported is not None:
            status, answer, took = imported
            if status != 201:
                failures.append(f"the import answered {status}: {answer[:200]!r}")
            elif args.import_within and took > args.import_within:
                failures.append(f"the import took {took:.1f} s (at most {args.import_within} s)")
        entries = None
        if not args.no_audit:
            # The entries are written after the answers: wait for the last of them.
            until = time.monotonic() + 30
            while True:
                entries = audit_entries(uri, database)
                if entries >= statuses[401] or time.monotonic() > until:
                    break
                time.sleep(0.5)
            time.sleep(1)
            entries = audit_entries(uri, database)
            if not statuses[401] <= entries <= statuses[401] + in_flight:
                failures.append(f"{entries} failed-login entries of the flood for {statuses[401]} answers 401 "
                                f"and {in_flight} requests in flight at the end")

        end_server(server, log, failures)
        drop_database(uri, database)

    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    sources = FLOOD_ADDRESS if args.addresses <= 1 else f"each of {args.addresses} addresses"
    print(f"flood: {args.connections} keep-alive connections from {sources} in {args.processes} processes "
          f"{'on processors ' + args.flood_cpus + ' ' if args.flood_cpus else ''}"
          f"for {flood_took:.1f} s: {statuses[401]} answered 401 ({statuses[401] / flood_took:.1f}/s), "
          f"{statuses[429]} refused 429 ({statuses[429] / flood_took:.0f}/s), {statuses[503]} refused 503, "
          f"{statuses['closed']} closed; "
          f"server CPU {cpu_used:.1f} s ({cpu_used / flood_took:.2f} cores)")
    quiet_seconds = [answered - sent for sent, answered, status in quiet.logins if status == 200]
    if quiet_seconds:
        print(f"honest logins before the flood (the anchor): {len(quiet_seconds)}, "
              f"median {statistics.median(quiet_seconds):.3f} s, slowest {max(quiet_seconds):.3f} s")
    if seconds:
        print(f"honest logins from {HONEST_ADDRESS}: {len(seconds)}, median {statistics.median(seconds):.3f} s, "
              f"slowest {max(seconds):.3f} s; the flood's 401s while one waited: at most {max(between)}; "
              f"answered {dict(collections.Counter(status for _, _, status in logins))}")
    if later is not None and later.logins:
        print(f"honest logins {args.after:g} s after the flood: "
              + ", ".join(f"{status} in {answered - sent:.3f} s" for sent, answered, status in later.logins))
    if anchor_import is not None:
        print(f"import of {args.sheet_mib:g} MiB before the flood (the anchor): {anchor_import[0]} "
              f"in {anchor_import[2]:.1f} s")
    if imported is not None:
        print(f"import of {args.sheet_mib:g} MiB: {imported[0]} in {imported[2]:.1f} s")
    if entries is not None:
        print(f"failed-login entries of the flood: {entries}")
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
