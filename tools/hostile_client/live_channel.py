#!/usr/bin/env python3
"""The live channel's bounds, against the server binary, on loopback only.

Starts the server, then by --attack:
- silent: an operator's token creates a poll rule named with the longest name the server takes
  (256 characters of four UTF-8 bytes each, 1 KiB; --name-chars others) over --devices devices at
  a loopback address where nothing listens, and a rule named a character longer must be
  answered 422 naming the field (--device-name-chars names each device with so many characters);
  with --warm-up the rule is run --runs times first; --clients /ws clients of a token without
  permissions open and then never read (nor send), and with --reader one more client of that token
  reads every event (python3-websockets, answering pings); the rule is run now --runs times
  (with --stagger K, the silent clients open one at a time, the rule run K times after each).
  The server's resident memory (VmRSS, every 0.1 s) and the machine's TCP buffers are printed
  before the clients, at most during the runs and --after seconds after them; with
  --most-growth-mib, the growth for each client (the growth less --anchor-mib, the growth of
  the same runs without clients) must stay within it.
- frames: --clients /ws connections of a token without permissions, each in a process of its
  own, send a text frame without FIN and then empty continuation frames without end, as fast as
  the server takes them. Each must be closed with 1009 within --close-within seconds of its first
  frame; with --reconnect each connects again at once, for --seconds, and the server's CPU over
  that time (from /proc/PID/stat) must stay within --most-cores.

- hold, refused, subscribe, untaken: many channels that hold what the server keeps for them
  (tools/hostile_client/live_hold.py says each), with --descriptors L under `prlimit --nofile=L`.

Usage: live_channel.py SERVER [--attack silent|frames|hold|refused|subscribe|untaken] [--clients N] ...
The database comes from ZAV_TEST_MONGODB_URI, else the checkout's shared test server; when
neither is there the check is skipped (exit 77).
"""

import argparse
import json
import multiprocessing
import os
import re
import select
import socket
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_client import (SKIP, arguments_and_database, drop_database, end_server, free_port,  # noqa: E402
                            report, start_server, token, wait_listening)
from held_memory import Sampler, json_body, request, rss_kib, server_env, ws_handshake  # noqa: E402
from live_hold import frame  # noqa: E402

SECRET = "live"
LONGEST_NAME = "\U0001F525" * 256  # the most characters a name may have, each of four bytes


def operator_token():
    return token(SECRET, ["devices:create", "devices:read", "schedules:create", "schedules:read", "schedules:run"],
                 "operator")


def opened(port, bearer, rcvbuf=None):
    """A /ws connection whose handshake was answered 101, with only the head read; None when it
    was not."""
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    s.sendall(ws_handshake(bearer))
    head = b""
    while b"\r\n\r\n" not in head:
        byte = s.recv(1)
        if not byte:
            return None
        head += byte
    return s if head.startswith(b"HTTP/1.1 101") else None


EMPTY_CONTINUATION = frame(False, 0)


def server_frame(data):
    """The first whole frame the server wrote at the start of `data` (unmasked): its opcode and
    payload; None while it is not whole."""
    if len(data) < 2:
        return None
    length, at = data[1] & 0x7F, 2
    if length >= 126:
        width = 2 if length == 126 else 8
        length, at = int.from_bytes(data[2:2 + width], "big"), 2 + width
    if len(data) < at + length:
        return None
    return data[0] & 0x0F, data[at:at + length]


def first_answer(s, chunk=None, most=30.0):
    """Reads until the server's first whole frame, meanwhile sending `chunk` over and over when
    given: the frame (opcode, payload), or None when the connection ended or `most` seconds
    passed first; and the bytes sent."""
    end = time.monotonic() + most
    got, sent = b"", 0
    s.setblocking(False)
    while time.monotonic() < end:
        readable, writable, _ = select.select([s], [s] if chunk else [], [], 0.5)
        try:
            if readable:
                data = s.recv(65536)
                if not data:
                    return None, sent
                got += data
                answer = server_frame(got)
                if answer:
                    return answer, sent
            if writable:
                sent += s.send(chunk)
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            return None, sent
    return None, sent


def flood(port, bearer, seconds, reconnect, results):
    """One attacker: connections that each send a text frame without FIN and then empty
    continuation frames until the server closes them; puts (close code or None, seconds from
    the first frame to the close, frames sent) for each connection."""
    chunk = EMPTY_CONTINUATION * 10_000
    end = time.monotonic() + seconds
    mine = []
    while time.monotonic() < end:
        s = opened(port, bearer)
        if s is None:
            mine.append((None, 0.0, 0))
            time.sleep(0.1)
            continue
        s.sendall(frame(False, 1, b"x"))
        started = time.monotonic()
        answer, sent = first_answer(s, chunk, end - started)
        code = int.from_bytes(answer[1][:2], "big") if answer and answer[0] == 8 else None
        mine.append((code, time.monotonic() - started, sent // len(EMPTY_CONTINUATION)))
        s.close()
        if not reconnect:
            break
    results.put(mine)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def frames_attack(args, port, pid, failures):
    bearer = token(SECRET, [], "nobody")
    results = multiprocessing.Queue()
    cpu_before, started = cpu_seconds(pid), time.monotonic()
    workers = [multiprocessing.Process(target=flood, args=(port, bearer, args.seconds, args.reconnect, results))
               for _ in range(args.clients)]
    for w in workers:
        w.start()
    connections = []
    for _ in workers:
        connections += results.get(timeout=args.seconds + 60)
    for w in workers:
        w.join()
    took = time.monotonic() - started
    cores = (cpu_seconds(pid) - cpu_before) / took
    codes = {}
    for code, _, _ in connections:
        codes[code] = codes.get(code, 0) + 1
    slowest = max(seconds for _, seconds, _ in connections)
    frames = sum(sent for _, _, sent in connections)
    print(f"{len(connections)} connections in {took:.1f} s: close codes {codes}, the slowest closed after "
          f"{slowest:.2f} s; {frames} empty frames sent" + (f"; server CPU {cores:.2f} cores" if took >= 1 else ""))
    for code, seconds, _ in connections:
        if code != 1009:
            failures.append(f"a connection ended with {code} after {seconds:.2f} s, not with 1009")
        elif seconds > args.close_within:
            failures.append(f"a connection was closed after {seconds:.2f} s, more than {args.close_within}")
    if args.most_cores is not None and cores > args.most_cores:
        failures.append(f"the server took {cores:.2f} cores, more than {args.most_cores}")


class Reader(threading.Thread):
    """A /ws client that reads every event: counts the "scheduler_log" events and notes when the
    last came."""

    def __init__(self, port, bearer):
        super().__init__(daemon=True)
        self.url = f"ws://127.0.0.1:{port}/ws?token={bearer}"
        self.logs, self.last, self.error = 0, None, None
        self.opened, self.stopping = threading.Event(), threading.Event()

    def run(self):
        import asyncio
        import websockets
        asyncio.run(self.read(websockets))

    async def read(self, websockets):
        import asyncio
        try:
            async with websockets.connect(self.url, max_size=None) as ws:
                self.opened.set()
                while not self.stopping.is_set():
                    try:
                        text = await asyncio.wait_for(ws.recv(), 0.5)
                    except asyncio.TimeoutError:
                        continue
                    if '"type":"scheduler_log"' in text:
                        self.logs += 1
                        self.last = time.monotonic()
        except Exception as e:  # noqa: BLE001 -- reported as the reader's failure
            self.error = repr(e)
            self.opened.set()


class PollNowFlood(threading.Thread):
    """A /ws client of `bearer` that sends "poll_now" messages for `seconds` as fast as the server
    takes them, all of `device` or, when None, each of a new id of no device; it reads every reply
    (answering pings) and connects again when closed. Counts the messages sent, the connections,
    and the replies by type, level and the first three words of their text."""

    def __init__(self, port, bearer, device, seconds):
        super().__init__(daemon=True)
        self.port, self.bearer, self.device, self.seconds = port, bearer, device, seconds
        self.sent, self.connections, self.refused, self.replies = 0, 0, 0, {}

    def message(self):
        device = self.device or str(uuid.uuid4())
        return frame(True, 1, ('{"type":"poll_now","data":{"device_id":"%s"}}' % device).encode())

    def run(self):
        end = time.monotonic() + self.seconds
        while time.monotonic() < end:
            try:
                s = opened(self.port, self.bearer)
            except OSError:
                s = None
            if s is None:
                self.refused += 1
                time.sleep(0.1)
                continue
            self.connections += 1
            with s:
                self.flood(s, end)

    def flood(self, s, end):
        s.setblocking(False)
        pending, got, length = b"", b"", len(self.message())
        while time.monotonic() < end:
            readable, writable, _ = select.select([s], [s], [], 0.2)
            try:
                if readable:
                    data = s.recv(1 << 20)
                    if not data:
                        return
                    got = self.replied(s, got + data)
                if writable:
                    pending = pending or b"".join(self.message() for _ in range(200))
                    sent = s.send(pending)
                    pending = pending[sent:]
                    self.sent += sent // length  # the messages are all of one length
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                return

    def replied(self, s, got):
        """Counts the whole frames at the start of `got`; what is left of it."""
        while (whole := server_frame(got)) is not None:
            op, payload = whole
            head = 2 + (2 if got[1] & 0x7F == 126 else 8 if got[1] & 0x7F == 127 else 0)
            got = got[head + len(payload):]
            if op == 9:
                s.setblocking(True)
                s.sendall(frame(True, 10, payload[:125]))
                s.setblocking(False)
                continue
            kind = re.search(rb'"type":"(\w+)"', payload)
            level = re.search(rb'"level":"(\w+)"', payload)
            text = re.search(rb'"message":"([^"]{0,60})', payload)
            key = "/".join(m.group(1).decode(errors="replace") for m in (kind, level) if m) or f"op {op}"
            if text:  # the first three words, an id as ID
                words = re.sub(r"[0-9a-f-]{36}", "ID", text.group(1).decode(errors="replace")).split()
                key += ": " + " ".join(words[:3])
            self.replies[key] = self.replies.get(key, 0) + 1
        return got


def tcp_mem_mib():
    """The machine's TCP buffers (/proc/net/sockstat, "TCP: ... mem" in pages)."""
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("mem") + 1]) * os.sysconf("SC_PAGE_SIZE") / 2**20
    return 0.0


class TcpMemory(threading.Thread):
    """The most the machine's TCP buffers held, every 0.1 s."""

    def __init__(self):
        super().__init__(daemon=True)
        self.most, self.stopping = tcp_mem_mib(), threading.Event()

    def run(self):
        while not self.stopping.wait(0.1):
            self.most = max(self.most, tcp_mem_mib())


def rule_runs(args, port, failures):
    """An operator's poll rule over --devices devices where nothing listens, named with the longest
    name the server takes (or --name-chars): its name and a function that runs it now N times (by
    default --runs), each run's scheduler_log events going to every live channel; None (a failure
    said) when the server refused it."""
    operator = [("Authorization", f"Bearer {operator_token()}")]
    devices = []
    silent_port = free_port()  # nothing listens there: each poll fails at once
    for i in range(args.devices):
        name = f"Прибор {i}"
        if args.device_name_chars:
            name = (name + " " + "\U0001F525" * args.device_name_chars)[:args.device_name_chars]
        body, headers = json_body({"id": str(uuid.uuid4()), "name": name, "device_type": "karat307",
                                   "resource_type": "heating",
                                   "connection": {"client": {"host": "127.0.0.1", "port": silent_port}},
                                   "modbus_address": 1, "serial_number": None, "location": None, "enabled": True,
                                   "created_at": "2024-01-01T00:00:00Z", "updated_at": "2024-01-01T00:00:00Z"})
        status, answer, _ = request(port, "POST", "/api/devices", body, headers + operator)
        if status != 201:
            failures.append(f"creating a device: {status} {answer[:200]!r}")
            return None
        devices.append(json.loads(answer)["id"])

    def rule(name):
        body, headers = json_body({"id": str(uuid.uuid4()), "name": name, "device_ids": devices,
                                   "interval_secs": 3600, "enabled": True, "poll_period": {"type": "current_month"},
                                   "created_at": "2024-01-01T00:00:00Z", "updated_at": "2024-01-01T00:00:00Z"})
        return request(port, "POST", "/api/schedules", body, headers + operator)

    name = LONGEST_NAME
    if args.name_chars is None:
        status, answer, _ = rule(LONGEST_NAME + "\U0001F525")
        if status != 422 or b"name:" not in answer:
            failures.append(f"a name a character too long: {status} {answer[:200]!r}, not 422 naming the field")
    else:
        name = "\U0001F525" * args.name_chars
    status, answer, _ = rule(name)
    if status != 201:
        failures.append(f"creating the rule: {status} {answer[:300]!r}")
        return None
    rule_id = json.loads(answer)["id"]

    def run_once():
        # A run-now of the rule while its last run is still under way is refused 409: the run
        # is asked again once that one has ended (its meters refuse at once), for up to 30 s.
        for _ in range(1500):
            status, answer, _ = request(port, "POST", f"/api/scheduler/run/{rule_id}", b"", operator)
            if status != 409:
                return status, answer
            time.sleep(0.02)
        return status, answer

    def run_all(runs=None):
        for _ in range(args.runs if runs is None else runs):
            status, answer = run_once()
            if status != 200:
                failures.append(f"run now: {status} {answer[:200]!r}")
                return

    return name, run_all


def silent_attack(args, port, pid, failures):
    made = rule_runs(args, port, failures)
    if made is None:
        return
    name, run_all = made
    if args.warm_up:
        # The same runs without clients first: what the runs themselves make the process keep
        # (its allocator's arenas, the database's connections) is then in the start.
        run_all()
        time.sleep(args.after)
    before = rss_kib(pid)
    nobody = token(SECRET, [], "nobody")
    clients = [opened(port, nobody, rcvbuf=4096) for _ in range(0 if args.stagger else args.clients)]
    if any(c is None for c in clients):
        failures.append("a /ws client was not let in")
        return
    reader = None
    if args.reader:
        reader = Reader(port, nobody)
        reader.start()
        reader.opened.wait(30)
    sampler = Sampler(pid)
    sampler.start()
    tcp_before, tcp = tcp_mem_mib(), TcpMemory()
    tcp.start()
    runs_started = time.monotonic()
    for _ in range(args.clients if args.stagger else 0):
        # Each client opens after the events the one before it queued: each holds other texts.
        clients.append(opened(port, nobody, rcvbuf=4096))
        run_all(args.stagger)
    run_all()
    runs_ended = time.monotonic()
    time.sleep(args.after)
    during = sampler.most
    after = rss_kib(pid)
    sampler.stopping.set()
    tcp.stopping.set()
    growth = (during - before) / 1024
    print(f"the machine's TCP buffers: {tcp_before:.1f} MiB before, most {tcp.most:.1f} MiB")
    print(f"rule name {len(name)} characters ({len(name.encode())} bytes), {args.runs} runs, "
          f"{args.clients} silent clients: VmRSS {before / 1024:.1f} MiB before, most {during / 1024:.1f} MiB "
          f"(+{growth:.1f}), {after / 1024:.1f} MiB {args.after:g} s after")
    if args.clients and args.most_growth_mib is not None:
        each = (growth - args.anchor_mib) / args.clients
        print(f"growth for each client: {each:.1f} MiB (less the {args.anchor_mib:g} MiB of the runs alone)")
        if each > args.most_growth_mib:
            failures.append(f"each client grew the server by {each:.1f} MiB, more than {args.most_growth_mib}")
    if reader:
        reader.stopping.set()
        reader.join(10)
        last = f"{reader.last - runs_ended:+.1f} s from the last run's end" if reader.last else "none"
        print(f"the reading client got {reader.logs} scheduler_log events over {runs_ended - runs_started:.1f} s "
              f"of runs (the last {last})")
        if reader.error or reader.logs == 0 or reader.last is None or reader.last < runs_ended - 5:
            failures.append(f"the reading client did not get the events to the end: {reader.error or reader.logs}")
    for c in clients:
        c.close()
    if clients:
        time.sleep(2)
        print(f"VmRSS {rss_kib(pid) / 1024:.1f} MiB 2 s after every client closed")


def lag_summary(log):
    """What the server's log says its live clients lost: the lag warnings with the events they
    missed, and the connections closed as the texts of every queue passed their bound."""
    log.seek(0)
    text = log.read()
    missed = [int(n) for n in re.findall(r"WS broadcast: пропущено (\d+) сообщений", text)]
    closed = text.count("клиент не принял сообщение")
    print(f"server log: {len(missed)} lag warnings ({sum(missed)} events missed), {closed} connections closed "
          f"past the live texts' bound")


def held_attack(args, port, pid, failures):
    """The attacks of many channels (tools/hostile_client/live_hold.py)."""
    import live_hold
    if args.attack == "hold":
        live_hold.hold_attack(args, port, pid, failures)
    elif args.attack == "refused":
        live_hold.refused_attack(args, port, pid, failures)
    elif args.attack == "subscribe":
        live_hold.subscribe_attack(args, port, pid, failures)
    else:
        live_hold.untaken_attack(args, port, pid, failures)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--attack", choices=["silent", "frames", "hold", "refused", "subscribe", "untaken"],
                        default="silent", help="hold, refused, subscribe, untaken: live_hold.py's")
    parser.add_argument("--descriptors", type=int, help="the server's open files (prlimit)")
    parser.add_argument("--probes", type=int, default=5)
    parser.add_argument("--probe-most", type=float, default=60.0, help="seconds a probe waits for its answer")
    parser.add_argument("--status-within", type=float, default=2.0)
    parser.add_argument("--commands", type=int, default=20, help="refused commands each channel sends")
    parser.add_argument("--accounts", type=int, default=1, help="accounts the subscribing channels are spread over")
    parser.add_argument("--ids", type=int, default=10_000, help="devices each channel subscribes to")
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--devices", type=int, default=4)
    parser.add_argument("--runs", type=int, default=160)
    parser.add_argument("--after", type=float, default=5.0)
    parser.add_argument("--name-chars", type=int, help="a rule name of so many characters, for a server that "
                        "takes any (the name a character past the limit is then not tried)")
    parser.add_argument("--device-name-chars", type=int, help="each device named with so many characters")
    parser.add_argument("--stagger", type=int, default=0, help="the clients open one at a time during the runs, "
                        "each after so many runs (then --runs more)")
    parser.add_argument("--reader", action="store_true", help="one more client that reads every event")
    parser.add_argument("--warm-up", action="store_true", help="run the rule as often without clients first")
    parser.add_argument("--most-growth-mib", type=float)
    parser.add_argument("--anchor-mib", type=float, default=0.0)
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--reconnect", action="store_true")
    parser.add_argument("--close-within", type=float, default=5.0)
    parser.add_argument("--most-cores", type=float)
    args, uri = arguments_and_database(parser)
    if not uri:
        return SKIP
    failures = []
    database = f"zav_live_{os.getpid()}"
    port = free_port()
    with tempfile.TemporaryDirectory() as work:
        server, log = start_server(args.server, uri, database, port, work, SECRET, descriptors=args.descriptors,
                                   env=server_env(None))
        try:
            if wait_listening(port, failures):
                if args.attack == "silent":
                    silent_attack(args, port, server.pid, failures)
                    lag_summary(log)
                elif args.attack == "frames":
                    frames_attack(args, port, server.pid, failures)
                else:
                    held_attack(args, port, server.pid, failures)
                    if args.attack == "refused":
                        lag_summary(log)
        finally:
            end_server(server, log, failures)
            drop_database(uri, database)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
