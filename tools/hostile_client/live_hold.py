"""Live clients that hold what the server keeps for them, the attacks of live_channel.py that
need many channels (its --attack hold, refused, subscribe and untaken), on loopback only:

- hold: --accounts accounts without a permission (one by default; each channel the next in
  turn) open as many /ws channels as the server lets in (in waves of 256, until a wave opens none
  or --clients are open), each silent but for a pong every 30 s; then an operator's channel
  (devices:read) must open; meanwhile an administrator's GET /api/status on a fresh connection, --probes times a
  second apart: each must be answered within --status-within (waited for up to --probe-most);
- refused: --clients channels of one account without a permission (4 KiB receive buffers) read
  nothing while live_channel.py's rule is run now over and over (its events fill their queues
  for --seconds), then each sends --commands refused commands of 5 KB (get_scheduler_status,
  which needs schedules:read); 5 s later an operator's subscribe of 500 devices followed by
  a get_scheduler_status must be answered within --status-within (the reply to the latter); the
  server's resident memory before and at most (the server prints no figure of its open part);
- subscribe: --clients channels of --accounts readings:read accounts (spread evenly) each
  subscribe to --ids devices: the server's resident memory before and at most, and how many
  subscribes were refused;
- untaken: --clients silent channels, each of an account of its own without a permission
  (4 KiB receive buffers), half sending a pong every 20 s, while events flow (the scheduler
  started and paused ten times a second): how many the server still holds every 5 s, and when
  the last went, from the first event, within --seconds.
"""
import json
import os
import select
import socket
import struct
import threading
import time
import uuid

from descriptors import client_connections
from hostile_client import get_status, token
from held_memory import Sampler, json_body, request, rss_kib, ws_handshake

SECRET = "live"


def frame(fin, op, payload=b""):
    """A client's frame, masked with a mask of zeros (its payload goes as it is)."""
    head = bytes([(0x80 if fin else 0) | op])
    n = len(payload)
    head += bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n) if n < 65536 else \
        bytes([0x80 | 127]) + struct.pack(">Q", n)
    return head + b"\0\0\0\0" + payload


PONG = frame(True, 0xA)


def open_many(port, bearers, most, wave=256, rcvbuf=4096):
    """Opens /ws channels in waves (each with the next of `bearers`, in turn) until `most` are open
    or a wave opens none: the open sockets, and the other answers' status lines counted."""
    opened, others, turn = [], {}, 0
    while len(opened) < most:
        pending, poller = {}, select.poll()
        for _ in range(min(wave, most - len(opened))):
            try:
                s = socket.socket()
            except OSError:
                break
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            pending[s.fileno()] = [s, b"", ws_handshake(bearers[turn % len(bearers)])]
            turn += 1
            poller.register(s.fileno(), select.POLLOUT)
        got, end = 0, time.monotonic() + 10
        while pending and time.monotonic() < end:
            for fd, events in poller.poll(100):
                s, head, hello = pending[fd]
                if events & select.POLLOUT and hello:
                    try:
                        s.send(hello)
                    except OSError:
                        pass
                    pending[fd][2] = b""
                    poller.modify(fd, select.POLLIN)
                    continue
                try:
                    data = s.recv(1) if events & select.POLLIN else b""
                except OSError:
                    data = b""
                head += data
                pending[fd][1] = head
                if data and not head.endswith(b"\r\n\r\n"):
                    continue
                poller.unregister(fd)
                del pending[fd]
                if head.startswith(b"HTTP/1.1 101"):
                    opened.append(s)
                    got += 1
                else:
                    line = head.split(b"\r\n", 1)[0].decode(errors="replace") or "closed"
                    others[line] = others.get(line, 0) + 1
                    s.close()
        for s, _, _ in pending.values():
            s.close()
        if pending:
            others["no answer in 10 s"] = others.get("no answer in 10 s", 0) + len(pending)
        if got == 0:
            break
    return opened, others


class Ponger(threading.Thread):
    """Sends a pong on each of `sockets` every `every` seconds."""

    def __init__(self, sockets, every):
        super().__init__(daemon=True)
        self.sockets, self.every, self.stopping = sockets, every, threading.Event()

    def run(self):
        while not self.stopping.wait(self.every):
            for s in self.sockets:
                try:
                    s.send(PONG)
                except OSError:
                    pass


class Events(threading.Thread):
    """The scheduler started and paused ten times a second: a status event to every channel each."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.stopping, self.first = port, threading.Event(), None
        self.headers = [("Authorization", f"Bearer {token(SECRET, ['scheduler:control'], 'controller')}")]

    def run(self):
        actions = ["start", "pause"]
        while not self.stopping.wait(0.1):
            body, headers = json_body({"action": actions[0]})
            request(self.port, "POST", "/api/scheduler/control", body, headers + self.headers)
            self.first = self.first or time.monotonic()
            actions.reverse()


def hold_attack(args, port, pid, failures):
    holders = [token(SECRET, [], f"holder-{i}") for i in range(args.accounts)]
    started = time.monotonic()
    clients, others = open_many(port, holders, args.clients)
    pongs = Ponger(clients, 30)
    pongs.start()
    print(f"{args.accounts} accounts without a permission: {len(clients)} channels open in "
          f"{time.monotonic() - started:.1f} s, others {others}; server VmRSS {rss_kib(pid) / 1024:.0f} MiB; "
          f"load {os.getloadavg()[0]:.1f}")
    operator = token(SECRET, ["devices:read"], "operator")
    mine, refused = open_many(port, [operator], 1)
    print(f"an operator's channel (devices:read) beside them: {'101' if mine else refused}")
    if not mine:
        failures.append(f"the operator's channel: {refused}")
    clients += mine
    times = []
    for _ in range(args.probes):
        try:
            took, line = get_status(port, args.probe_most)
        except OSError:
            took, line = None, ""
        if not line:
            took, line = None, f"no answer within {args.probe_most:g} s"
        times.append(took)
        print(f"administrator's GET /api/status: {line} " + (f"in {took:.2f} s" if took is not None else ""))
        if took is None or not line.startswith("HTTP/1.1 200") or took > args.status_within:
            failures.append(f"GET /api/status: {line} {took}")
        time.sleep(1)
    pongs.stopping.set()
    for s in clients:
        s.close()


class RuleEvents(threading.Thread):
    """live_channel.py's rule run now over and over: its scheduler_log events (about 1 KiB each)
    to every channel, until stopped."""

    def __init__(self, args, port, failures):
        super().__init__(daemon=True)
        import live_channel
        self.stopping, self.made = threading.Event(), live_channel.rule_runs(args, port, failures)

    def run(self):
        while self.made and not self.stopping.is_set():
            self.made[1](1)


def refused_attack(args, port, pid, failures):
    nobody = token(SECRET, [], "nobody")
    events = RuleEvents(args, port, failures)
    before, sampler = rss_kib(pid), Sampler(pid)
    sampler.start()
    clients, others = open_many(port, [nobody], args.clients)
    print(f"{len(clients)} channels of one account without a permission open, others {others}")
    # Their queues fill first (--seconds of events), then each sends its refused commands.
    events.start()
    time.sleep(args.seconds)
    command = frame(True, 1, json.dumps({"type": "get_scheduler_status", "pad": "x" * 5000}).encode())
    for s in clients:
        s.setblocking(True)
        s.settimeout(0.5)
        for _ in range(args.commands):
            try:
                s.sendall(command)
            except OSError:
                break
    time.sleep(5)
    operator = token(SECRET, ["readings:read", "schedules:read"], "operator")
    ids = [str(uuid.UUID(int=i, version=4)) for i in range(500)]
    answer, took = subscribe_and_ask(port, operator, ids)
    print(f"operator's subscribe of 500 devices and a status asked after it: {answer} in {took:.2f} s; "
          f"load {os.getloadavg()[0]:.1f}")
    if answer != "scheduler_status" or took > args.status_within:
        failures.append(f"the operator's subscribe: {answer} in {took:.2f} s")
    # The server prints no figure of its open part: what the channels made it hold is at most its
    # growth.
    print(f"server VmRSS {before / 1024:.0f} MiB before the channels, +{(sampler.most - before) / 1024:.1f} MiB "
          f"at most")
    sampler.stopping.set()
    events.stopping.set()
    for s in clients:
        s.close()
    events.join(60)


def subscribe_and_ask(port, bearer, ids):
    """A channel of `bearer` that subscribes to `ids` and asks for the scheduler's status: what
    answered (the reply's type, or the close) and how long it took."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(ws_handshake(bearer))
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(4096)
    if not got.startswith(b"HTTP/1.1 101"):
        s.close()
        return got.split(b"\r\n", 1)[0].decode(errors="replace"), 0.0
    got = got.partition(b"\r\n\r\n")[2]
    asked = time.monotonic()
    s.sendall(frame(True, 1, json.dumps({"type": "subscribe", "data": {"device_ids": ids}}).encode()) +
              frame(True, 1, b'{"type":"get_scheduler_status"}'))
    try:
        while time.monotonic() - asked < 30:
            while len(got) >= 2:
                n, at = got[1] & 0x7F, 2
                if n >= 126:
                    width = 2 if n == 126 else 8
                    n, at = int.from_bytes(got[2:2 + width], "big"), 2 + width
                if len(got) < at + n:
                    break
                op, payload, got = got[0] & 0x0F, got[at:at + n], got[at + n:]
                if op == 8:
                    return f"closed {int.from_bytes(payload[:2], 'big')}", time.monotonic() - asked
                if op == 1 and b'"type":"scheduler_status"' in payload and b'"action"' not in payload:
                    return "scheduler_status", time.monotonic() - asked
                if op == 1 and b'"type":"notification"' in payload and b'"level":"error"' in payload:
                    return payload[:120].decode(errors="replace"), time.monotonic() - asked
            data = s.recv(65536)
            if not data:
                return "closed", time.monotonic() - asked
            got += data
    except OSError as e:
        return repr(e), time.monotonic() - asked
    finally:
        s.close()
    return "nothing in 30 s", time.monotonic() - asked


def subscribe_attack(args, port, pid, failures):
    accounts = [token(SECRET, ["readings:read"], f"reader-{i}") for i in range(args.accounts)]
    before = rss_kib(pid)
    sampler = Sampler(pid)
    sampler.start()
    clients, others = open_many(port, accounts, args.clients)
    message = frame(True, 1, json.dumps({"type": "subscribe", "data": {
        "device_ids": [str(uuid.UUID(int=i, version=4)) for i in range(args.ids)]}}).encode())
    for s in clients:
        s.setblocking(True)
        s.settimeout(5)
        try:
            s.sendall(message)
        except OSError:
            pass
    time.sleep(args.seconds)
    refused = sum(1 for s in clients if told_of_a_refusal(s))
    growth = (sampler.most - before) / 1024
    sampler.stopping.set()
    print(f"{len(clients)} channels of {args.accounts} readings:read accounts (others {others}), {args.ids} ids "
          f"each: VmRSS {before / 1024:.0f} MiB before, +{growth:.0f} MiB at most; {refused} told of a refusal; "
          f"load {os.getloadavg()[0]:.1f}")
    if args.most_growth_mib is not None and growth > args.most_growth_mib:
        failures.append(f"the subscriptions grew the server by {growth:.0f} MiB")
    for s in clients:
        s.close()


def told_of_a_refusal(s):
    """Whether the server wrote an error reply on `s` (the subscribe's refusal)."""
    s.setblocking(False)
    try:
        got = s.recv(1 << 16)
        return b'"type":"notification"' in got and b'"level":"error"' in got
    except OSError:
        return False


def untaken_attack(args, port, pid, failures):
    accounts = [token(SECRET, [], f"silent-{i}") for i in range(args.clients)]
    clients, others = open_many(port, accounts, args.clients)
    print(f"{len(clients)} silent channels open, others {others}")
    pongs = Ponger(clients[::2], 20)
    pongs.start()
    events = Events(port)
    events.start()
    held, last_count = [], None
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        time.sleep(5)
        # The control requests' own connection aside.
        count = max(0, client_connections(pid, port)[0] - 1)
        since = time.monotonic() - (events.first or time.monotonic())
        held.append((since, count))
        if count != last_count:
            print(f"{since:5.0f} s after the first event: the server holds {count} client connections")
            last_count = count
        if count == 0:
            break
    events.stopping.set()
    pongs.stopping.set()
    gone = next((since for since, count in held if count == 0), None)
    print(f"every channel closed {f'{gone:.0f} s after the first event' if gone is not None else 'never'} "
          f"(within {args.seconds:g} s); load {os.getloadavg()[0]:.1f}")
    if gone is None:
        failures.append(f"{held[-1][1]} channels still open after {args.seconds:g} s")
    for s in clients:
        s.close()
