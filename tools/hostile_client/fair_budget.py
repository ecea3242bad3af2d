#!/usr/bin/env python3
"""Clients that contest the server's client budget, and an operator's import beside them, on
loopback only.

Starts the server (its client budget from --budget-mib through ZAV_CLIENT_MEMORY_MIB, the open
clients' part of it from --open-mib through ZAV_OPEN_CLIENT_MEMORY_MIB, when given; its open
files from --descriptors: a connection bound of three quarters of them), then by --attack, each
group of attackers spread over --processes processes:
- trickle-login: --trickling clients without a token send POST /api/auth/login with
  Content-Length 2,097,152 and the body at 600 B/s (it never ends within the check), and
  --queued more connect 2 s later and do the same behind them, waiting for room;
- paced-login: the same at 32,000 B/s (--paced and --paced-queued clients): their bodies end
  within the body deadline and are answered (400 or 401, garbage for a login);
- trickle-ws: --ws live channels (/ws) of a freshly registered account (no role) each send one
  masked text frame of 1 MiB - 64 B at 600 B/s;
- all: the three at once, and as many more trickling login clients as the connection bound
  and the clients' cap that the server states leave room for (less 32 for the probes).
A client that is answered or closed connects again (0.2 s later) and starts over. --establish
seconds after the attackers start, one honest import of a valid --sheet-mib spreadsheet (a
token with devices:import) is sent at full speed and must be answered 201 within
--import-within; from then on, once a second, GET /api/status must answer 200 within
--status-within and a small login (an account registered before) 200 within --login-within.
The attack holds until --hold seconds after its start.

What the clients saw is checked too: every 503 carries Retry-After: 5, every wait that ended
in a 503 or a live channel's close 1013 ended within 20 s (and --slack) of the client's first
byte, no login body paced above the least rate is answered 408, and a live channel closed
with 1008 (its message's deadline, 76 s for a 1 MiB message limit, counted from its first
byte or its grant of room) is closed neither before 75 s nor later than 96 s (and --slack).
--expect-waits: some wait for room ended so (503 or 1013); --expect-answered: some paced body
was answered 400 or 401; --expect-deadline: some live channel was closed 1008.

Prints the import's seconds to 201, the slowest status and login, each group's answers and
closes, and the server's resident memory growth during the attack.

Usage: fair_budget.py SERVER [--attack KIND] [--budget-mib M] [--processes P] [--hold S] ...
The database comes from ZAV_TEST_MONGODB_URI, else the checkout's shared test server; when
neither is there the check is skipped (exit 77).
"""

import argparse
import collections
import multiprocessing
import os
import queue
import re
import select
import socket
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_client import (SKIP, arguments_and_database, clients_cap, drop_database, end_server,  # noqa: E402
                            free_port, open_all_files, report, start_server, wait_listening)
from held_memory import (LOGIN_LIMIT, MiB, Prober, Sampler, accounts, common_options, end_workers,  # noqa: E402
                         opening, rss_kib, send_sheet, server_env, valid_sheet, ws_handshake)

SECRET = "fair"
TRICKLE, PACE = 600, 32_000  # bytes a second
WS_PAYLOAD = MiB - 64
# A masked text frame with a 64-bit length; its mask turns the payload's "A"s into "a"s.
WS_MASK = b"\x20" * 4
WS_FRAME = bytes([0x81, 0x80 | 127]) + struct.pack(">Q", WS_PAYLOAD) + WS_MASK
WAIT_LIMIT = 20.0  # seconds a wait for room lasts at most
MESSAGE_DEADLINE = 60.0 + MiB / (64 * 1024)  # a live message's deadline: 76 s
RECONNECT = 0.2


class Peer:
    """One attacker's connection: its opening (a login head, or a WebSocket handshake, after
    whose answer the frame goes), then its body paced from `paced_from`."""

    __slots__ = ("sock", "head", "paced_from", "sent", "inbox")

    def __init__(self, sock, head):
        self.sock, self.head, self.paced_from, self.sent, self.inbox = sock, head, None, 0, b""


def attack(label, kind, port, count, rate, bearer, delay, stop, results):
    """`count` connections of `kind` (login or ws) that send their body at `rate` bytes a second
    and connect again once answered or closed; puts what they saw in `results` at `stop`."""
    open_all_files()
    head = opening("login", None, 0)[0] if kind == "login" else ws_handshake(bearer)
    body = memoryview(b"a" * LOGIN_LIMIT if kind == "login" else WS_FRAME + b"A" * WS_PAYLOAD)
    burst = 1 if kind == "login" else len(WS_FRAME)  # sent at once: the first byte, the frame's header
    tally = {"label": label, "kind": kind, "connections": 0, "answers": collections.Counter(),
             "closes": collections.Counter(), "ages": collections.defaultdict(list), "no_retry_after": 0,
             "open_ages": []}
    poller, peers = select.poll(), {}
    stop.wait(delay)
    due = collections.deque([time.monotonic()] * count)  # when each connection is to connect (again)

    def connect():
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        peers[s.fileno()] = Peer(s, memoryview(head))
        poller.register(s.fileno(), select.POLLOUT | select.POLLIN)
        tally["connections"] += 1

    def end(fd, outcome, age):
        p = peers.pop(fd)
        poller.unregister(fd)
        p.sock.close()
        tally["closes"][outcome] += 1
        if age is not None:
            tally["ages"][outcome].append(age)
        due.append(time.monotonic() + RECONNECT)

    def received(fd, p, data, now):
        """What the server wrote: an answer's head, the handshake's answer, or frames."""
        p.inbox += data
        age = now - p.paced_from if p.paced_from else None
        if kind == "login" or p.paced_from is None:
            if b"\r\n\r\n" not in p.inbox:
                return
            answer, _, p.inbox = p.inbox.partition(b"\r\n\r\n")
            status = int(re.match(rb"HTTP/1\.1 (\d{3})", answer).group(1)) if answer.startswith(b"HTTP/1.1 ") else 0
            if kind == "ws" and status == 101:
                p.paced_from = now
                poller.modify(fd, select.POLLIN)
                return
            tally["answers"][status] += 1
            if status == 503 and b"\r\nretry-after: 5\r\n" not in answer.lower() + b"\r\n":
                tally["no_retry_after"] += 1
            end(fd, f"answered {status}", age)
            return
        while len(p.inbox) >= 2:  # the server's frames: a close ends the connection
            length, at = p.inbox[1] & 0x7F, 2
            if length >= 126:
                at = 4 if length == 126 else 10
                if len(p.inbox) < at:
                    return
                length = int.from_bytes(p.inbox[2:at], "big")
            if len(p.inbox) < at + length:
                return
            opcode, payload, p.inbox = p.inbox[0] & 0x0F, p.inbox[at:at + length], p.inbox[at + length:]
            if opcode == 0x8:
                end(fd, f"close {struct.unpack('>H', payload[:2])[0] if len(payload) >= 2 else 'without code'}", age)
                return

    last_pace = 0.0
    while not stop.is_set():
        now = time.monotonic()
        while due and due[0] <= now and len(peers) < count:
            due.popleft()
            connect()
        for fd, events in poller.poll(50):
            p = peers.get(fd)
            if p is None:
                continue
            now = time.monotonic()
            if events & (select.POLLIN | select.POLLHUP | select.POLLERR):
                try:
                    data = p.sock.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    end(fd, "closed without an answer" if kind == "login" or p.paced_from is None
                        else "closed without a close frame", now - p.paced_from if p.paced_from else None)
                    continue
                received(fd, p, data, now)
                if fd not in peers:
                    continue
            if events & select.POLLOUT and len(p.head):
                try:
                    n = p.sock.send(p.head)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    continue  # its end comes as an event
                p.head = p.head[n:]
                if not len(p.head):
                    poller.modify(fd, select.POLLIN)
                    if kind == "login":
                        p.paced_from = now
        now = time.monotonic()
        if now - last_pace >= 0.05:
            last_pace = now
            for p in list(peers.values()):
                if p.paced_from is None or len(p.head):
                    continue
                owed = min(len(body), burst + int(rate * (now - p.paced_from)))
                if owed > p.sent:
                    try:
                        p.sent += p.sock.send(body[p.sent:owed])
                    except OSError:
                        pass  # the kernel's window is full (the server does not read), or it ended
    now = time.monotonic()
    tally["open_ages"] = [now - p.paced_from for p in peers.values() if p.paced_from is not None]
    for p in peers.values():
        p.sock.close()
    results.put(tally)


def plan(args, room):
    """The groups of attackers: (label, kind, count, rate, delay); `room`: the client connections
    the server keeps open at most."""
    # The paced clients come first, so that all at once some of them hold room and end their bodies.
    paced = [("paced logins", "login", args.paced, PACE, 0),
             ("queued paced logins", "login", args.paced_queued, PACE, 2)]
    logins = [("trickling logins", "login", args.trickling, TRICKLE, 1),
              ("queued trickling logins", "login", args.queued, TRICKLE, 3)]
    ws = [("trickling live messages", "ws", args.ws, TRICKLE, 1)]
    groups = {"trickle-login": logins, "paced-login": paced, "trickle-ws": ws, "all": paced + logins + ws}[args.attack]
    if args.attack == "all":
        more = room - 32 - sum(g[2] for g in groups)
        groups.append(("more queued trickling logins", "login", max(0, more), TRICKLE, 4))
    return [g for g in groups if g[2] > 0]


def spread(count, processes):
    """`count` split over at most `processes` parts."""
    parts = min(processes, count)
    return [count // parts + (1 if i < count % parts else 0) for i in range(parts)]


def merge(tallies):
    """The tallies of one group's processes as one."""
    out = dict(tallies[0], answers=collections.Counter(), closes=collections.Counter(),
               ages=collections.defaultdict(list), open_ages=[], connections=0, no_retry_after=0)
    for t in tallies:
        out["answers"].update(t["answers"])
        out["closes"].update(t["closes"])
        for k, v in t["ages"].items():
            out["ages"][k] += v
        out["open_ages"] += t["open_ages"]
        out["connections"] += t["connections"]
        out["no_retry_after"] += t["no_retry_after"]
    return out


def span(ages):
    return f"{min(ages):.1f}-{max(ages):.1f} s" if ages else "none"


def judge(group, t, args, failures):
    """Prints what a group's clients saw and adds what breaks the server's rules to `failures`."""
    label = group[0]
    closes = ", ".join(f"{k}: {v} ({span(t['ages'].get(k, []))})" for k, v in sorted(t["closes"].items()))
    print(f"{label}: {group[2]} at {group[3]} B/s, {t['connections']} connections; {closes or 'nothing ended'}"
          + (f"; still open: {len(t['open_ages'])}, the oldest {'body' if t['kind'] == 'login' else 'message'} "
             f"{max(t['open_ages']):.1f} s"
             if t["open_ages"] else ""))
    if t["no_retry_after"]:
        failures.append(f"{label}: {t['no_retry_after']} answers 503 without Retry-After: 5")
    waits = t["ages"].get("answered 503", []) + t["ages"].get("close 1013", [])
    if waits and max(waits) > WAIT_LIMIT + args.slack:
        failures.append(f"{label}: a wait for room ended {max(waits):.1f} s after the client's first byte")
    if group[3] >= PACE and t["answers"].get(408):
        failures.append(f"{label}: {t['answers'][408]} bodies sent at {group[3]} B/s were answered 408")
    late = t["ages"].get("close 1008", [])
    if late and not MESSAGE_DEADLINE - 1 <= min(late) <= max(late) <= MESSAGE_DEADLINE + WAIT_LIMIT + args.slack:
        failures.append(f"{label}: live messages closed 1008 {span(late)} after their first byte, "
                        f"where the deadline is {MESSAGE_DEADLINE:.0f} s from the first byte or the grant")
    if t["open_ages"] and max(t["open_ages"]) > MESSAGE_DEADLINE + WAIT_LIMIT + args.slack:
        failures.append(f"{label}: a live message still open {max(t['open_ages']):.1f} s after its first byte")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    common_options(parser)
    parser.add_argument("--attack", choices=["trickle-login", "paced-login", "trickle-ws", "all"], default="all")
    parser.add_argument("--trickling", type=int, default=64)
    parser.add_argument("--queued", type=int, default=64)
    parser.add_argument("--paced", type=int, default=64)
    parser.add_argument("--paced-queued", type=int, default=64)
    parser.add_argument("--ws", type=int, default=128)
    parser.add_argument("--open-mib", type=int, help="the open clients' part of it (default: the server's)")
    parser.add_argument("--establish", type=float, default=8, help="seconds from the attack to the import")
    parser.add_argument("--hold", type=float, default=60, help="seconds from the attack's start to its end")
    parser.add_argument("--import-within", type=float, default=120.0)
    parser.add_argument("--slack", type=float, default=15.0, help="seconds a busy machine may add to a timer")
    parser.add_argument("--expect-waits", action="store_true")
    parser.add_argument("--expect-answered", action="store_true")
    parser.add_argument("--expect-deadline", action="store_true")
    args, uri = arguments_and_database(parser)
    if not uri:
        return SKIP

    failures, port = [], free_port()
    env = server_env(args.budget_mib, args.open_mib)
    with tempfile.TemporaryDirectory() as work:
        database = f"zav_fair_{port}_{os.getpid()}"
        server, log = start_server(args.server, uri, database, port, work, SECRET, args.descriptors, env)
        workers, stop, results = [], multiprocessing.Event(), multiprocessing.Queue()
        try:
            if not wait_listening(port, failures):
                raise RuntimeError("the server did not start")
            groups = plan(args, min(args.descriptors // 4 * 3, clients_cap(log, args.descriptors)))
            honest, attacker, importer = accounts(port, SECRET)
            sheet, devices = valid_sheet(int(args.sheet_mib * MiB))
            time.sleep(1)
            sampler = Sampler(server.pid)
            sampler.start()
            before = rss_kib(server.pid)
            sampler.reset()
            started = time.monotonic()
            for label, kind, count, rate, delay in groups:
                for part in spread(count, args.processes):
                    workers.append(multiprocessing.Process(
                        target=attack, args=(label, kind, port, part, rate, attacker, delay, stop, results)))
                    workers[-1].start()
            print(f"{args.attack}: " + ", ".join(f"{g[2]} {g[0]}" for g in groups)
                  + f" in {len(workers)} processes (load {os.getloadavg()[0]:.1f})")
            time.sleep(args.establish)
            prober = Prober(port, honest)
            prober.start()
            sent = time.monotonic()
            status, answer, took = send_sheet(port, importer, sheet, args.import_within)
            print(f"honest import of a {args.sheet_mib:g} MiB sheet ({devices} devices), sent "
                  f"{args.establish:g} s into the attack: {status} in {took:.1f} s {answer[:100]!r}")
            if status != 201:
                failures.append(f"the honest import: {status} {answer[:200]!r} in {took:.1f} s")
            time.sleep(max(0.0, started + args.hold - time.monotonic()))
            if not prober.is_alive():
                failures.append("the probes ended early: a connection of theirs was refused")
            prober.stopping.set()
            stop.set()
            tallies = collections.defaultdict(list)
            for _ in workers:
                t = results.get(timeout=60)
                tallies[t["label"]].append(t)
            during = sampler.most - before
            prober.join()

            merged = {}
            for group in groups:
                merged[group[0]] = merge(tallies[group[0]])
                judge(group, merged[group[0]], args, failures)
            logins = sorted(prober.logins) or [0.0]
            # The rounds that overlapped the import: its storing keeps the database busy.
            beside = [r for r in prober.rounds if r[0] < sent + took and r[0] + r[1] + r[2] > sent] or [(0, 0, 0)]
            print(f"probes: {prober.probes} rounds; GET /api/status at most {prober.status_most * 1000:.0f} ms, "
                  f"small login median {logins[len(logins) // 2] * 1000:.0f} ms, at most "
                  f"{prober.login_most * 1000:.0f} ms ({max(r[2] for r in beside) * 1000:.0f} ms at most "
                  f"while the import ran)")
            print(f"resident memory: {before / 1024:.0f} MiB before, +{during / 1024:.0f} MiB at most during")
            failures += prober.failed[:5]
            if prober.status_most > args.status_within:
                failures.append(f"GET /api/status took {prober.status_most:.2f} s")
            if prober.login_most > args.login_within:
                failures.append(f"the small login took {prober.login_most:.2f} s")
            if args.most_growth_mib is not None and during / 1024 > args.most_growth_mib:
                failures.append(f"memory grew {during / 1024:.0f} MiB, past {args.most_growth_mib:g} MiB")
            seen = collections.Counter()
            for t in merged.values():
                seen.update(t["closes"])
            if args.expect_waits and not (seen["answered 503"] or seen["close 1013"]):
                failures.append("no wait for room ended in a 503 or a close 1013")
            if args.expect_answered and not any(merged[g[0]]["answers"][s] for g in groups if g[3] >= PACE
                                                for s in (400, 401)):
                failures.append("no paced login body was answered 400 or 401")
            if args.expect_deadline and not seen["close 1008"]:
                failures.append("no live message was closed 1008 at its deadline")
            if server.poll() is not None:
                failures.append(f"the server ended with {server.returncode}")
        except (RuntimeError, queue.Empty) as e:
            failures.append(str(e) or "an attacker process gave no tally")
        finally:
            end_workers(stop, workers)
            end_server(server, log, failures)
            drop_database(uri, database)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
