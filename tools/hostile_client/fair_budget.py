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
  and the clients' cap that the server states leave room for (less 32 for the probes);
- trickle-heads: --heads clients without a token send a request head of 16 KiB (GET
  /api/status and 16 long fields) at 600 B/s; it ends within the head deadline and is answered;
- trickle-devices: --devices connections of an account whose token carries devices:read alone
  send GET /api/devices with Content-Length 2,097,152 (the route's limit; its handler reads no
  body) and the body at 600 B/s;
- trickle-facilities: --facility-accounts accounts whose tokens carry facilities:create alone,
  --facilities connections each, send POST /api/facilities/import with Content-Length
  16,777,216 and the body at 600 B/s: their pace cannot bring it in before the body deadline;
- trickle-new-devices: --device-accounts accounts whose tokens carry devices:create alone,
  --devices connections each, send POST /api/devices with 2,097,152 bytes of body (the route's
  limit) at 600 B/s.
With --body-bytes N, the operators' accounts declare (or chunk) N bytes of body instead of their
route's limit. With --chunked, the operators' accounts (trickle-devices, trickle-facilities,
trickle-new-devices) send their bodies chunked (Transfer-Encoding: chunked, chunks of 64 KiB;
the route's limit of data, then the last chunk) instead of declaring their length.
The attackers connect from 127.0.0.2, the probes and the honest import from 127.0.0.1 (the
server's owner of a client without a token is its address). A client that is answered or closed connects again (0.2 s later) and starts over. --establish
seconds after the attackers start, one honest import of a valid --sheet-mib spreadsheet (a
token with devices:import; none when 0) is sent, at full speed or at --import-rate bytes a
second (with --import-pause P --import-pause-every E, it sends nothing for P seconds at the end
of every E, as a congested line pauses), and must be answered 201 within --import-within of its
first send; with --retry an
answer 503 is sent again after its Retry-After, within that time; the import is given up
--import-patience after its first send (default: --import-within). From then on, once a second,
GET /api/status must answer 200 and a small login (an account registered before) 200, each
within ten times its slowest of three before the attack, at least --status-within and
--login-within; with --head-probes, also once a second each on a connection of its own, three
heads an operator's browser sends must have the status line of their answer 200 likewise (at
least --heads-within): GET /api/devices with an administrator's token (the
system role "admin", all its permissions) in 16 fields as a browser sends them, about 1.6 KiB;
the same with a cookie of 1,000 bytes; and a head of 4,000 bytes in 32 fields. The attack
holds until --hold seconds after its start.

What the clients saw is checked too: every 503 carries Retry-After: 5, every wait that ended
in a 503 or a live channel's close 1013 ended within 20 s (and --slack) of the client's first
byte (not timed for heads, which wait once they outgrow what they hold), no login body paced
above the least rate is answered 408, a live channel closed with 1008 (its message's deadline,
76 s for a 1 MiB message limit, counted from its first byte or its grant of room) is closed
neither before 75 s nor later than 96 s (and --slack), and nothing paced is still open past its
deadline (a head's 30 s, a body's 60 s and 1 s per 64 KiB), 20 s of waiting and --slack.
--expect-waits: some wait for room ended so (503 or 1013); --expect-answered: some paced body
was answered 400 or 401; --expect-deadline: some live channel was closed 1008.

Prints the import's seconds to 201 and each attempt's answer, the head probes' median and
slowest times, the slowest status and login, each group's answers and closes, and the server's
resident memory growth during the attack.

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
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_client import (SKIP, arguments_and_database, clients_cap, drop_database, end_server,  # noqa: E402
                            free_port, open_all_files, report, start_server, token, wait_listening)
from head_probes import HeadProber, administrator_token, browser_heads, judge_heads, padded_head  # noqa: E402
from held_memory import (LOGIN_LIMIT, MiB, Prober, Sampler, accounts, common_options, end_workers,  # noqa: E402
                         opening, request, rss_kib, server_env, valid_sheet, ws_handshake)

SECRET = "fair"
TRICKLE, PACE = 600, 32_000  # bytes a second
WS_PAYLOAD = MiB - 64
# A masked text frame with a 64-bit length; its mask turns the payload's "A"s into "a"s.
WS_MASK = b"\x20" * 4
WS_FRAME = bytes([0x81, 0x80 | 127]) + struct.pack(">Q", WS_PAYLOAD) + WS_MASK
WAIT_LIMIT = 20.0  # seconds a wait for room lasts at most


def body_deadline(length):
    """Seconds a body or a live message of `length` bytes has from its first byte: 60 and 1 per 64 KiB."""
    return 60.0 + length / (64 * 1024)


MESSAGE_DEADLINE = body_deadline(MiB)  # a live message's, for the largest: 76 s
RECONNECT = 0.2
# The attackers' address: the server takes the clients without a token of one address for one
# owner, so the probes and the honest import connect from 127.0.0.1, as an operator's come from
# an address of their own.
ATTACK_ADDRESS = "127.0.0.2"
IP_BIND_ADDRESS_NO_PORT = 24  # a bound socket's port chosen as it connects, shared by destinations
HEAD_BYTES = 16 * 1024  # the longest request head the server reads
# The requests of operators' accounts that send a body at 600 B/s: (request line, declared body).
OPERATOR_BODIES = {"devices": ("GET /api/devices", 2 * MiB), "facilities": ("POST /api/facilities/import", 16 * MiB),
                   "new-devices": ("POST /api/devices", 2 * MiB)}
CHUNK = 64 * 1024
# What an attacker of each kind paces, and the seconds from its first byte in which the server ends it.
PACED = {"login": ("body", body_deadline(LOGIN_LIMIT)), "ws": ("message", MESSAGE_DEADLINE), "head": ("head", 30.0),
         **{kind: ("body", body_deadline(length)) for kind, (_, length) in OPERATOR_BODIES.items()}}


def trickled_head():
    """A request head of HEAD_BYTES: GET /api/status without a token, in 16 long fields."""
    return padded_head(b"GET /api/status HTTP/1.1\r\nHost: x\r\n", 16, HEAD_BYTES)


def chunked_body(length):
    """`length` bytes of body in chunks of CHUNK, then the last chunk."""
    chunk = b"%x\r\n" % CHUNK + b"a" * CHUNK + b"\r\n"
    whole, rest = divmod(length, CHUNK)
    return chunk * whole + (b"%x\r\n" % rest + b"a" * rest + b"\r\n" if rest else b"") + b"0\r\n\r\n"


def message(kind, bearer, chunked=False, length=None):
    """What an attacker of `kind` sends at once (a request head, a WebSocket handshake after whose
    answer its frame goes, or nothing), what it then paces (a body, a frame, or a whole head), and
    how much of that goes at once (the first byte, the frame's header); an operator's body
    chunked when `chunked`, of `length` bytes when given (else its route's limit)."""
    if kind == "ws":
        return ws_handshake(bearer), WS_FRAME + b"A" * WS_PAYLOAD, len(WS_FRAME)
    if kind == "head":
        return b"", trickled_head(), 1
    if kind == "login":
        return opening("login", None, 0)[0], b"a" * LOGIN_LIMIT, 1
    line, limit = OPERATOR_BODIES[kind]
    length = length or limit
    framing = "Transfer-Encoding: chunked" if chunked else f"Content-Length: {length}"
    return (f"{line} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {bearer}\r\nContent-Type: application/json\r\n"
            f"{framing}\r\n\r\n").encode(), chunked_body(length) if chunked else b"a" * length, 1


class Peer:
    """One attacker's connection: its opening (a request head, or a WebSocket handshake, after
    whose answer the frame goes), then what it paces from `paced_from`."""

    __slots__ = ("sock", "head", "paced_from", "sent", "inbox")

    def __init__(self, sock, head):
        self.sock, self.head, self.paced_from, self.sent, self.inbox = sock, head, None, 0, b""


def attack(label, kind, port, count, rate, bearer, delay, stop, results, chunked=False, length=None):
    """`count` connections of `kind` (login, ws, head, devices, facilities or new-devices:
    message's, chunked when `chunked`) that send what they pace at `rate` bytes a second and
    connect again once answered or closed; puts what they saw in `results` at `stop`."""
    open_all_files()
    head, body, burst = message(kind, bearer, chunked, length)
    body = memoryview(body)
    # Every 50 ms; every 250 ms for thousands of connections, which a process could not keep up with.
    step = 0.05 if count <= 1000 else 0.25
    tally = {"label": label, "kind": kind, "connections": 0, "answers": collections.Counter(),
             "closes": collections.Counter(), "ages": collections.defaultdict(list), "no_retry_after": 0,
             "open_ages": []}
    poller, peers = select.poll(), {}
    stop.wait(delay)
    due = collections.deque([time.monotonic()] * count)  # when each connection is to connect (again)

    def connect():
        s = socket.socket()
        s.setblocking(False)
        s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
        s.bind((ATTACK_ADDRESS, 0))
        s.connect_ex(("127.0.0.1", port))
        # Each live channel of an account of its own, as many self-registered accounts would be:
        # the server opens few channels of one account at once.
        own = ws_handshake(token(SECRET, [], f"live-{uuid.uuid4()}")) if kind == "ws" else head
        p = peers[s.fileno()] = Peer(s, memoryview(own))
        if head:
            poller.register(s.fileno(), select.POLLOUT | select.POLLIN)
        else:  # a head paced from the start
            p.paced_from = time.monotonic()
            poller.register(s.fileno(), select.POLLIN)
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
        if kind != "ws" or p.paced_from is None:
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
                    end(fd, "closed without an answer" if kind != "ws" or p.paced_from is None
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
                    if kind != "ws":
                        p.paced_from = now
        now = time.monotonic()
        if now - last_pace >= step:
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
    """The groups of attackers: (label, kind, count, rate, delay, account), the account the
    username and the one permission of a token signed with the tests' secret, or None: the
    freshly registered account without a role (the live channels'), or no token at all; `room`:
    the client connections the server keeps open at most."""
    # The paced clients come first, so that all at once some of them hold room and end their bodies.
    paced = [("paced logins", "login", args.paced, PACE, 0, None),
             ("queued paced logins", "login", args.paced_queued, PACE, 2, None)]
    logins = [("trickling logins", "login", args.trickling, TRICKLE, 1, None),
              ("queued trickling logins", "login", args.queued, TRICKLE, 3, None)]
    ws = [("trickling live messages", "ws", args.ws, TRICKLE, 1, None)]
    heads = [("trickling heads", "head", args.heads, TRICKLE, 1, None)]
    devices = [("bodies trickled to GET /api/devices", "devices", args.devices, TRICKLE, 1,
                ("reader", "devices:read"))]
    facilities = [(f"facility imports trickled by account {i + 1}", "facilities", args.facilities, TRICKLE, 1,
                   (f"facilities-{i + 1}", "facilities:create")) for i in range(args.facility_accounts)]
    new_devices = [(f"device creations trickled by account {i + 1}", "new-devices", args.devices, TRICKLE, 1,
                    (f"creator-{i + 1}", "devices:create")) for i in range(args.device_accounts)]
    groups = {"trickle-login": logins, "paced-login": paced, "trickle-ws": ws, "all": paced + logins + ws,
              "trickle-heads": heads, "trickle-devices": devices, "trickle-facilities": facilities,
              "trickle-new-devices": new_devices}[args.attack]
    if args.attack == "all":
        more = room - 32 - sum(g[2] for g in groups)
        groups.append(("more queued trickling logins", "login", max(0, more), TRICKLE, 4, None))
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
    label, (what, deadline) = group[0], PACED[t["kind"]]
    closes = ", ".join(f"{k}: {v} ({span(t['ages'].get(k, []))})" for k, v in sorted(t["closes"].items()))
    print(f"{label}: {group[2]} at {group[3]} B/s, {t['connections']} connections; {closes or 'nothing ended'}"
          + (f"; still open: {len(t['open_ages'])}, the oldest {what} "
             f"{max(t['open_ages']):.1f} s"
             if t["open_ages"] else ""))
    if t["no_retry_after"]:
        failures.append(f"{label}: {t['no_retry_after']} answers 503 without Retry-After: 5")
    # A head waits once it outgrows what it holds, not from its first byte: its waits are not timed here.
    waits = t["ages"].get("answered 503", []) + t["ages"].get("close 1013", []) if t["kind"] != "head" else []
    if waits and max(waits) > WAIT_LIMIT + args.slack:
        failures.append(f"{label}: a wait for room ended {max(waits):.1f} s after the client's first byte")
    if group[3] >= PACE and t["answers"].get(408):
        failures.append(f"{label}: {t['answers'][408]} bodies sent at {group[3]} B/s were answered 408")
    late = t["ages"].get("close 1008", [])
    if late and not MESSAGE_DEADLINE - 1 <= min(late) <= max(late) <= MESSAGE_DEADLINE + WAIT_LIMIT + args.slack:
        failures.append(f"{label}: live messages closed 1008 {span(late)} after their first byte, "
                        f"where the deadline is {MESSAGE_DEADLINE:.0f} s from the first byte or the grant")
    if t["open_ages"] and max(t["open_ages"]) > deadline + WAIT_LIMIT + args.slack:
        failures.append(f"{label}: a {what} still open {max(t['open_ages']):.1f} s after its first byte, "
                        f"where its deadline is {deadline:.0f} s from the first byte or the grant")


def sending_time(elapsed, pauses):
    """Of `elapsed` seconds, those spent sending when `pauses` is (P, E): nothing is sent in the last
    P seconds of every E; all of them when `pauses` is None."""
    if not pauses:
        return elapsed
    pause, every = pauses
    cycles, into = divmod(elapsed, every)
    return cycles * (every - pause) + min(into, every - pause)


def upload(port, head, body, rate, within, pauses=None):
    """Sends `head`, then `body` at `rate` bytes a second (all at once when None; nothing in the
    pauses of sending_time), on a connection of its own, reading meanwhile, until the answer is
    whole, the server closes, or `within` seconds have passed: the answer's status (0 when none
    came), its head and its body."""
    started, data, sent, answer, closed = time.monotonic(), memoryview(head + body), 0, b"", False
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
    except OSError:
        return 0, b"", b""
    with s:
        s.setblocking(False)
        poller = select.poll()
        while not closed and time.monotonic() - started < within:
            sending = sending_time(time.monotonic() - started, pauses)
            owed = len(data) if rate is None else min(len(data), len(head) + int(rate * sending))
            poller.register(s, select.POLLIN | (select.POLLOUT if sent < owed else 0))
            for _, events in poller.poll(50):
                if events & (select.POLLIN | select.POLLHUP | select.POLLERR):
                    try:
                        chunk = s.recv(65536)
                    except BlockingIOError:
                        chunk = None
                    except OSError:
                        chunk = b""
                    closed = chunk == b""
                    answer += chunk or b""
                if events & select.POLLOUT and sent < owed:
                    try:
                        sent += s.send(data[sent:owed])
                    except BlockingIOError:
                        pass
                    except OSError:
                        sent = len(data)  # the server has closed: its answer is on the way, or lost
            if whole_answer(answer):
                break
    match = re.match(rb"HTTP/1\.1 (\d{3})", answer)
    answer_head, _, answer_body = answer.partition(b"\r\n\r\n")
    return (int(match.group(1)) if match else 0), answer_head, answer_body


def whole_answer(answer):
    """Whether `answer` holds an answer's head and all the body its Content-Length gives."""
    answer_head, whole, answer_body = answer.partition(b"\r\n\r\n")
    length = re.search(rb"\r\ncontent-length: *(\d+)", answer_head.lower())
    return bool(whole and length and len(answer_body) >= int(length.group(1)))


def import_sheet(port, importer, sheet, rate, within, retry, pauses=None):
    """The honest import: POST /api/devices/import-xls of `sheet` (valid_sheet's multipart form)
    with the token `importer` at `rate` bytes a second (at once when None; with `pauses` as
    sending_time's); with `retry`, sent
    again after the Retry-After of an answer 503, until `within` seconds after the first send.
    Gives each attempt's status and seconds from the first send to its answer, and the last
    answer's body."""
    head = (f"POST /api/devices/import-xls HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            f"Authorization: Bearer {importer}\r\nContent-Type: multipart/form-data; boundary=b\r\n"
            f"Content-Length: {len(sheet)}\r\n\r\n").encode()
    first, attempts = time.monotonic(), []
    while True:
        status, answer_head, body = upload(port, head, sheet, rate, first + within - time.monotonic(), pauses)
        attempts.append((status, time.monotonic() - first))
        if status != 503 or not retry:
            return attempts, body
        after = re.search(rb"\r\nretry-after: *(\d+)", answer_head.lower())
        pause = int(after.group(1)) if after else 5
        if time.monotonic() + pause >= first + within:
            return attempts, body
        time.sleep(pause)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    common_options(parser)
    parser.add_argument("--attack", default="all", choices=["trickle-login", "paced-login", "trickle-ws", "all",
                                                            "trickle-heads", "trickle-devices", "trickle-facilities",
                                                            "trickle-new-devices"])
    parser.add_argument("--trickling", type=int, default=64)
    parser.add_argument("--queued", type=int, default=64)
    parser.add_argument("--paced", type=int, default=64)
    parser.add_argument("--paced-queued", type=int, default=64)
    parser.add_argument("--ws", type=int, default=128)
    parser.add_argument("--heads", type=int, default=800)
    parser.add_argument("--devices", type=int, default=48)
    parser.add_argument("--facilities", type=int, default=6, help="connections of each facilities:create account")
    parser.add_argument("--facility-accounts", type=int, default=1)
    parser.add_argument("--device-accounts", type=int, default=1, help="devices:create accounts (trickle-new-devices)")
    parser.add_argument("--chunked", action="store_true", help="the operators' accounts send their bodies chunked")
    parser.add_argument("--body-bytes", type=int, help="the operators' bodies' length (default: the route's limit)")
    parser.add_argument("--open-mib", type=int, help="the open clients' part of it (default: the server's)")
    parser.add_argument("--establish", type=float, default=8, help="seconds from the attack to the import")
    parser.add_argument("--hold", type=float, default=60, help="seconds from the attack's start to its end")
    parser.add_argument("--import-within", type=float, default=120.0, help="seconds from its first send to its 201")
    parser.add_argument("--import-patience", type=float, help="seconds it is tried (default: --import-within)")
    parser.add_argument("--import-rate", type=int, help="its body's bytes a second (default: at once)")
    parser.add_argument("--import-pause", type=float, help="seconds it sends nothing at the end of each cycle")
    parser.add_argument("--import-pause-every", type=float, default=20.0, help="seconds of each such cycle")
    parser.add_argument("--retry", action="store_true", help="send it again after an answer 503's Retry-After")
    parser.add_argument("--head-probes", action="store_true", help="probe with an operator's browser heads")
    parser.add_argument("--heads-within", type=float, default=1.0, help="its bound's floor (control_bound)")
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
            sheet, devices = valid_sheet(int(args.sheet_mib * MiB)) if args.sheet_mib else (None, 0)
            heads = None
            if args.head_probes:
                heads = HeadProber(port, browser_heads(port, administrator_token(port, SECRET)))
            prober = Prober(port, honest)  # each probe's bound from a control before the attack
            status_within, login_within = prober.bounds(args.status_within, args.login_within)
            heads_within = heads.bounds(args.heads_within) if heads else None
            time.sleep(1)
            sampler = Sampler(server.pid)
            sampler.start()
            before = rss_kib(server.pid)
            sampler.reset()
            started = time.monotonic()
            for label, kind, count, rate, delay, account in groups:
                bearer = attacker if account is None else token(SECRET, [account[1]], account[0])
                for part in spread(count, args.processes):
                    workers.append(multiprocessing.Process(
                        target=attack, args=(label, kind, port, part, rate, bearer, delay, stop, results),
                        kwargs={"chunked": args.chunked, "length": args.body_bytes}))
                    workers[-1].start()
            print(f"{args.attack}{' (chunked)' if args.chunked else ''}: " + ", ".join(f"{g[2]} {g[0]}" for g in groups)
                  + f" in {len(workers)} processes (load {os.getloadavg()[0]:.1f})")
            time.sleep(args.establish)
            prober.start()
            if heads:
                heads.start()
            sent, took = time.monotonic(), 0.0
            if sheet:
                pauses = (args.import_pause, args.import_pause_every) if args.import_pause else None
                attempts, answer = import_sheet(port, importer, sheet, args.import_rate,
                                                args.import_patience or args.import_within, args.retry, pauses)
                status, took = attempts[-1]
                pace = f" at {args.import_rate:,} B/s" if args.import_rate else ""
                if pauses:
                    pace += f", {pauses[0]:g} s of nothing every {pauses[1]:g} s"
                print(f"honest import of a {args.sheet_mib:g} MiB sheet ({devices} devices), sent "
                      f"{args.establish:g} s into the attack{pace}: {status or 'no answer, given up'} {took:.1f} s "
                      f"after its first send"
                      + (" (answers: " + ", ".join(f"{s} at {t:.1f} s" for s, t in attempts) + ")"
                         if len(attempts) > 1 else "") + f" {answer[:100]!r}")
                if status != 201 or took > args.import_within:
                    failures.append(f"the honest import: {status or 'no answer, given up'} {answer[:200]!r} "
                                    f"{took:.1f} s after its first send, {len(attempts)} attempts"
                                    + (" (asked to give way)" if status == 408 else ""))
            time.sleep(max(0.0, started + args.hold - time.monotonic()))
            if not prober.is_alive():
                failures.append("the probes ended early: a connection of theirs was refused")
            prober.stopping.set()
            if heads:
                heads.finish()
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
                  f"{prober.login_most * 1000:.0f} ms"
                  + (f" ({max(r[2] for r in beside) * 1000:.0f} ms at most while the import ran)" if sheet else ""))
            if heads:
                judge_heads(heads, heads_within, failures)
            print(f"resident memory: {before / 1024:.0f} MiB before, +{during / 1024:.0f} MiB at most during "
                  f"(load {os.getloadavg()[0]:.1f})")
            failures += prober.failed[:5]
            if prober.status_most > status_within:
                failures.append(f"GET /api/status took {prober.status_most:.2f} s (bound {status_within:.2f} s)")
            if prober.login_most > login_within:
                failures.append(f"the small login took {prober.login_most:.2f} s (bound {login_within:.2f} s)")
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
