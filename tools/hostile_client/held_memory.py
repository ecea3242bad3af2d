#!/usr/bin/env python3
"""Clients that make the server hold memory, against the server binary, on loopback only.

Starts the server (its client budget from --budget-mib through ZAV_CLIENT_MEMORY_MIB, the open
clients' part of it from --open-mib through ZAV_OPEN_CLIENT_MEMORY_MIB, when given; its open
files from --descriptors: a connection bound of three quarters of them), then by --attack, the attackers spread over --processes processes:
- heads: --connections connections that send 41 bytes of a request head and wait, then as many
  that send 6,000: the server's memory per connection that has sent part of a head;
- login: connections without a token send POST /api/auth/login with Content-Length 2,097,152
  and all but the last byte of the body, and hold it; one the server closes connects again;
- import: the same with a token (devices:import) on POST /api/devices/import-xls with 16 MiB
  (--body-mib), and meanwhile one honest import of a valid --sheet-mib sheet sent at full speed
  by another account with the same right, which must be answered 201;
- ws: WebSocket connections of a freshly registered account (no role) each send all but the
  last byte of one text frame just under the 1 MiB message limit, and meanwhile a live
  subscriber must get each scheduler status that a control request sets off within ten times the
  slowest before the attack, at least --live-within;
- storm-login, storm-import: for --seconds, twice, each process connects, sends a head and part
  of a body (13 bytes of 2,000,000; with a token, 200 kB of 8 MB) and resets, over and over.
During every attack but heads, an honest login (of an account registered before) must be
answered within ten times its time before the attack (at least --login-within) and GET /api/status
likewise (at least --status-within), once a second; after
it, a body one byte over the login route's limit is still answered 413.

Prints the server's resident memory (VmRSS, every 0.1 s) before, at most during and --after
seconds after the attack; with --most-growth-mib, the growth during it must stay within that.
Exits 1 when a check fails.

Usage: held_memory.py SERVER [--attack KIND] [--connections N] [--processes P] [--budget-mib M] ...
The database comes from ZAV_TEST_MONGODB_URI, else the checkout's shared test server; when
neither is there the check is skipped (exit 77).
"""

import argparse
import json
import multiprocessing
import os
import re
import resource
import select
import socket
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_client import (SKIP, arguments_and_database, control_bound, end_server, free_port,  # noqa: E402
                            get_status, read_until_closed, report, start_server, token, wait_listening)
from live_subscriber import Subscriber, live_status_time, ws_handshake  # noqa: E402

SECRET = "held"
MiB = 1024 * 1024
LOGIN_LIMIT = 2 * MiB
WS_MESSAGE = MiB - 16  # a text frame's payload just under the message limit


def server_env(budget_mib, open_mib=None):
    """The server's environment for a memory check: its client budget and the open clients' part
    of it when given, and a small quarantine of freed memory (the sanitizers' would show as the
    server's own)."""
    env = {"ZAV_CLIENT_MEMORY_MIB": str(budget_mib)} if budget_mib else {}
    if open_mib:
        env["ZAV_OPEN_CLIENT_MEMORY_MIB"] = str(open_mib)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=4"]))
    return env


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmRSS:\s+(\d+)", f.read(), re.M).group(1))


class MemoryGuard(threading.Thread):
    """The server's resident memory every `every` seconds, the most in `most_kib`; the server is
    killed once it passes `stop_mib` (`stopped_at_mib` then says at what). `ending.set()` ends it."""

    def __init__(self, server, stop_mib, every):
        super().__init__(daemon=True)
        self.server, self.stop_mib, self.every, self.ending = server, stop_mib, every, threading.Event()
        self.most_kib, self.stopped_at_mib = 0, None

    def run(self):
        while self.server.poll() is None:
            try:
                kib = rss_kib(self.server.pid)
            except (OSError, AttributeError):
                return
            self.most_kib = max(self.most_kib, kib)
            if kib / 1024 > self.stop_mib:
                self.stopped_at_mib = kib / 1024
                self.server.kill()
                return
            if self.ending.wait(self.every):
                return


class Sampler(threading.Thread):
    """The server's resident memory every 0.1 s: the most since `reset`."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.most, self.stopping = pid, rss_kib(pid), threading.Event()

    def run(self):
        while not self.stopping.is_set():
            try:
                self.most = max(self.most, rss_kib(self.pid))
            except (OSError, AttributeError):
                return
            time.sleep(0.1)

    def reset(self):
        self.most = rss_kib(self.pid)


def memory_options(parser):
    """The options of memory_around: the wait after the work and the growth allowed."""
    parser.add_argument("--after", type=float, default=30, help="seconds to wait after the requests")
    parser.add_argument("--most-growth-mib", type=float, help="fail when the growth during them passes it")
    parser.add_argument("--settled-mib", type=float, help="fail when the growth after them passes it")


def memory_around(pid, work, during, after, most_growth_mib, settled_mib, failures):
    """Runs `work()` while the resident memory of the process `pid` is sampled, then waits
    `after` seconds; prints the memory before, at most `during` ("2 bursts") and after, and adds a
    failure when it grew by more than `most_growth_mib` meanwhile or by more than `settled_mib` by
    the end (each when given)."""
    before = rss_kib(pid)
    sampler = Sampler(pid)
    sampler.start()
    work()
    most = sampler.most
    time.sleep(after)
    end = rss_kib(pid)
    sampler.stopping.set()
    grew, left = (most - before) / 1024, (end - before) / 1024
    print(f"resident memory: {before / 1024:.0f} MiB before, +{grew:.0f} MiB at most during {during}, "
          f"{left:+.0f} MiB {after:.0f} s after")
    if most_growth_mib is not None and grew > most_growth_mib:
        failures.append(f"grew by {grew:.0f} MiB, more than {most_growth_mib} MiB")
    if settled_mib is not None and left > settled_mib:
        failures.append(f"{left:.0f} MiB more {after:.0f} s after, more than {settled_mib} MiB")


def request(port, method, path, body=b"", headers=(), timeout=30):
    """Status, body and seconds of one request on a connection of its own; status 0 when it
    got no answer."""
    started = time.monotonic()
    head = f"{method} {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: {len(body)}\r\n"
    head += "".join(f"{name}: {value}\r\n" for name, value in headers) + "\r\n"
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(head.encode() + body)
            raw, _ = read_until_closed(s, timeout)
    except OSError:
        raw = b""
    took = time.monotonic() - started
    match = re.match(rb"HTTP/1\.1 (\d{3})", raw)
    return (int(match.group(1)) if match else 0), raw.partition(b"\r\n\r\n")[2], took


def json_body(value):
    return json.dumps(value).encode(), [("Content-Type", "application/json")]


def register(port, username, password):
    """The token of a new account."""
    body, headers = json_body({"username": username, "password": password})
    status, answer, _ = request(port, "POST", "/api/auth/register", body, headers)
    if status != 201:
        raise RuntimeError(f"registering {username}: {status} {answer[:200]!r}")
    return json.loads(answer)["token"]


def opening(kind, bearer, body_bytes):
    """What an attacker of `kind` sends before its body, and the body's length, all of which
    but the last byte it sends; a WebSocket client sends its frame once the server has
    answered its handshake."""
    if kind == "login":
        return (b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                b"Content-Length: %d\r\n\r\n" % LOGIN_LIMIT), LOGIN_LIMIT
    if kind == "import":
        return (b"POST /api/devices/import-xls HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + bearer.encode() +
                b"\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: %d\r\n\r\n" % body_bytes), body_bytes
    # A masked text frame (a zero mask: its payload goes as it is) with a 64-bit length.
    frame = bytes([0x81, 0x80 | 127]) + struct.pack(">Q", WS_MESSAGE) + b"\0\0\0\0"
    return ws_handshake(bearer) + frame, WS_MESSAGE


def hold(kind, port, count, bearer, body_bytes, stop, held, reconnects, sent_in_all):
    """`count` connections of `kind` that send their opening and all but the last byte of their
    body, and hold; one the server closes connects again. Counts in `held` those that have sent
    all they will, and in `sent_in_all` the bytes sent."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    head, length = opening(kind, bearer, body_bytes)
    shared = memoryview(head + b"a" * (length - 1))
    poller, conns = select.poll(), {}

    def connect():
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        payload, gate = shared, len(shared)
        if kind == "ws":
            # Each live channel of an account of its own, as many self-registered accounts would
            # be: the server opens few channels of one account at once. A WebSocket client sends
            # no more than its handshake until the server has answered it.
            own = opening(kind, token(SECRET, [], f"live-{os.urandom(8).hex()}"), body_bytes)[0]
            payload, gate = memoryview(own + b"a" * (length - 1)), own.index(b"\r\n\r\n") + 4
        conns[s.fileno()] = [s, 0, gate, payload]
        poller.register(s.fileno(), select.POLLOUT | select.POLLIN)

    def drop(fd):
        s, sent, _, payload = conns.pop(fd)
        poller.unregister(fd)
        s.close()
        if sent == len(payload):
            with held.get_lock():
                held.value -= 1

    for _ in range(count):
        connect()
    while not stop.is_set():
        for fd, events in poller.poll(100):
            if fd not in conns:
                continue
            s, sent, gate, payload = conns[fd]
            if events & (select.POLLIN | select.POLLHUP | select.POLLERR):
                try:
                    data = s.recv(65536) if events & select.POLLIN else b""
                except OSError:
                    data = b""
                # A live channel's answers are read and dropped, its frame sent after the
                # first; anything else ends it.
                if not (kind == "ws" and data):
                    drop(fd)
                    with reconnects.get_lock():
                        reconnects.value += 1
                    connect()
                    continue
                if gate < len(payload):
                    conns[fd][2] = gate = len(payload)
                    poller.modify(fd, select.POLLOUT | select.POLLIN)
            if events & select.POLLOUT and sent < gate:
                try:
                    n = s.send(payload[sent:min(gate, sent + 262144)])
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    continue  # its end comes as an event
                sent += n
                conns[fd][1] = sent
                with sent_in_all.get_lock():
                    sent_in_all.value += n
                if sent == gate:
                    poller.modify(fd, select.POLLIN)
                    if sent == len(payload):
                        with held.get_lock():
                            held.value += 1
    for s, _, _, _ in conns.values():
        s.close()


def storm(kind, port, bearer, stop, made):
    """Connections that send a head and part of a body and reset, one after the other."""
    if kind == "storm-login":
        message = (b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                   b"Content-Length: 2000000\r\n\r\n{\"username\":")
    else:
        message = (b"POST /api/devices/import-xls HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + bearer.encode() +
                   b"\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 8000000\r\n\r\n" +
                   b"x" * 200_000)
    abrupt = struct.pack("ii", 1, 0)
    while not stop.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(message)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, abrupt)
            s.close()
        except OSError:
            pass
        with made.get_lock():
            made.value += 1


def heads(port, count, text):
    """`count` connections that have sent `text`, open."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    out = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(text)
        out.append(s)
    return out


def valid_sheet(size):
    """A spreadsheet of about `size` bytes of devices the import stores, in its multipart form."""
    def plain(text):
        return f"<Cell><Data>{text}</Data></Cell>"
    rows = ['<?xml version="1.0"?><Workbook xmlns:ss="urn:schemas-microsoft-com:office:spreadsheet">'
            "<ss:Worksheet><Table><Row>" + plain("Наименование") + plain("№ прибора") + "</Row>"]
    total, i = len(rows[0].encode()), 0
    while total < size - 200:
        row = "<Row>" + plain(["ВКТ-7", "ТВ7", "КМ-5", "Магика"][i % 4]) + plain(str(100000 + i)) + "</Row>"
        rows.append(row)
        total += len(row.encode())
        i += 1
    rows.append("</Table></ss:Worksheet></Workbook>")
    return (b'--b\r\nContent-Disposition: form-data; name="file"; filename="sheet.xml"\r\n'
            b"Content-Type: text/xml\r\n\r\n" + "".join(rows).encode() + b"\r\n--b--\r\n"), i


def end_workers(stop, workers):
    """Sets `stop` and waits up to 10 s for each of the attackers' processes, killing one that
    outlasts it."""
    stop.set()
    for w in workers:
        w.join(10)
        if w.is_alive():
            w.kill()


def accounts(port, secret):
    """Registers the honest account, whose login the probes make, and the attacker's (a fresh
    account, no role); gives the honest login's body, the attacker's token and a token signed
    with `secret` that carries devices:import."""
    honest = {"username": "honest", "password": "honest-pass-1"}
    register(port, honest["username"], honest["password"])
    attacker = register(port, "attacker", "attacker-pass-1")
    return json.dumps(honest).encode(), attacker, token(secret, ["devices:import"], "importer")


def send_sheet(port, importer, sheet, timeout):
    """POST /api/devices/import-xls of `sheet` (valid_sheet's multipart form) at full speed with
    the token `importer`: its status, body and seconds."""
    return request(port, "POST", "/api/devices/import-xls", sheet,
                   [("Authorization", f"Bearer {importer}"), ("Content-Type", "multipart/form-data; boundary=b")],
                   timeout=timeout)


class Prober(threading.Thread):
    """Once a second: GET /api/status and an honest login, each on a connection of its own; the
    slowest of each and what failed."""

    def __init__(self, port, login_body):
        super().__init__(daemon=True)
        self.port, self.login_body, self.stopping = port, login_body, threading.Event()
        self.status_most = self.login_most = 0.0
        self.probes, self.failed, self.logins = 0, [], []
        self.rounds = []  # (when the round began, the status's seconds, the login's seconds)

    def run(self):
        while not self.stopping.is_set():
            began = time.monotonic()
            status_took, line = get_status(self.port, 10)
            self.status_most = max(self.status_most, status_took)
            if not line.startswith("HTTP/1.1 200"):
                self.failed.append(f"GET /api/status: {line!r}")
            status, answer, took = self.login()
            self.login_most = max(self.login_most, took)
            self.logins.append(took)
            self.rounds.append((began, status_took, took))
            if status != 200:
                self.failed.append(f"login: {status} {answer[:120]!r}")
            self.probes += 1
            self.stopping.wait(1.0)

    def login(self):
        return request(self.port, "POST", "/api/auth/login", self.login_body, [("Content-Type", "application/json")])

    def bounds(self, status_floor, login_floor):
        """The bounds of the status's and the login's slowest under the load (control_bound), from
        each before it. Either one made to wait for room behind the attackers waits for the attack."""
        return (control_bound("GET /api/status", lambda: get_status(self.port, 10)[0], status_floor),
                control_bound("the honest login", lambda: self.login()[2], login_floor))


def common_options(parser):
    """The options the memory checks share: the attackers' processes, the server's client budget and
    descriptors, the honest import's sheet, the growth allowed and the probes' bounds."""
    parser.add_argument("--processes", type=int, default=4)
    parser.add_argument("--budget-mib", type=int, help="the server's client budget (default: its own)")
    parser.add_argument("--descriptors", type=int, default=20000)
    parser.add_argument("--sheet-mib", type=float, default=16, help="the honest import's sheet")
    parser.add_argument("--most-growth-mib", type=float, help="fail when the growth during the attack passes it")
    parser.add_argument("--status-within", type=float, default=1.0, help="its bound's floor (control_bound)")
    parser.add_argument("--login-within", type=float, default=2.0, help="its bound's floor (control_bound)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    common_options(parser)
    parser.add_argument("--attack", choices=["heads", "login", "import", "ws", "storm-login", "storm-import"],
                        default="login")
    parser.add_argument("--connections", type=int, default=300)
    parser.add_argument("--body-mib", type=float, default=16, help="an import attacker's body")
    parser.add_argument("--open-mib", type=int, help="the open clients' part of it (default: the server's)")
    parser.add_argument("--hold", type=float, default=10, help="seconds the attack holds, probed")
    parser.add_argument("--ramp", type=float, default=60, help="seconds at most for the attackers to send")
    parser.add_argument("--seconds", type=float, default=10, help="length of each storm")
    parser.add_argument("--after", type=float, default=30, help="seconds after the attack to read memory again")
    parser.add_argument("--live-within", type=float, default=2.0, help="its bound's floor (control_bound)")
    parser.add_argument("--import-within", type=float, default=316.0)
    parser.add_argument("--show-log", help="print the server's log lines that match this pattern at the end")
    args, uri = arguments_and_database(parser)
    if not uri:
        return SKIP

    failures = []
    port = free_port()
    env = server_env(args.budget_mib, args.open_mib)
    with tempfile.TemporaryDirectory() as work:
        server, log = start_server(args.server, uri, f"zav_held_{port}_{os.getpid()}", port, work, SECRET,
                                   args.descriptors, env)
        workers, stop = [], multiprocessing.Event()
        try:
            if not wait_listening(port, failures):
                raise RuntimeError("the server did not start")
            honest, attacker_token, importer = accounts(port, SECRET)
            time.sleep(1)
            sampler = Sampler(server.pid)
            sampler.start()
            before = rss_kib(server.pid)
            sampler.reset()
            per = max(1, args.connections // args.processes)

            if args.attack == "heads":
                for label, text in [("41 head bytes", b"GET /api/status HTTP/1.1\r\nHost: x\r\nX-Pad: "),
                                    ("6,000 head bytes", b"GET /api/status HTTP/1.1\r\nHost: x\r\nX-Pad: " +
                                     b"a" * (6000 - 41))]:
                    start = rss_kib(server.pid)
                    held = heads(port, args.connections, text)
                    time.sleep(2)
                    grown = rss_kib(server.pid) - start
                    print(f"heads: {args.connections} connections with {label}: +{grown / 1024:.1f} MiB, "
                          f"{grown / args.connections:.2f} KiB a connection")
                    for s in held:
                        s.close()
                    time.sleep(3)
                return report(failures)

            prober = Prober(port, honest)
            status_within, login_within = prober.bounds(args.status_within, args.login_within)
            if args.attack.startswith("storm"):
                made = multiprocessing.Value("l", 0)
                during = 0
                for round_ in range(2):
                    stop.clear()
                    workers = [multiprocessing.Process(target=storm, args=(args.attack, port, importer, stop, made))
                               for _ in range(args.processes)]
                    for w in workers:
                        w.start()
                    if round_ == 0:
                        prober.start()
                    time.sleep(args.seconds)
                    stop.set()
                    for w in workers:
                        w.join()
                    during = max(during, sampler.most - before)
                    time.sleep(2)
                prober.stopping.set()
                print(f"{args.attack}: {made.value} connections reset by {args.processes} processes in two storms "
                      f"of {args.seconds:.0f} s")
            else:
                held, reconnects = multiprocessing.Value("l", 0), multiprocessing.Value("l", 0)
                sent_in_all = multiprocessing.Value("q", 0)
                body_bytes = int(args.body_mib * MiB)
                bearer = importer if args.attack == "import" else attacker_token
                workers = [multiprocessing.Process(target=hold, args=(args.attack, port, per, bearer, body_bytes,
                                                                      stop, held, reconnects, sent_in_all))
                           for _ in range(args.processes)]
                # The operator's live channel opens first: the attackers' accounts, one a channel,
                # then fill the live channels' share of the cap, and those past it are refused.
                subscriber, controller = None, token(SECRET, ["scheduler:control"], "controller")

                def status_after(action, most):
                    """Seconds from the scheduler's `action` to its status at the subscriber."""
                    body, headers = json_body({"action": action})
                    headers.append(("Authorization", f"Bearer {controller}"))
                    return live_status_time(
                        subscriber, lambda: request(port, "POST", "/api/scheduler/control", body, headers), most)
                if args.attack == "ws":
                    subscriber = Subscriber(port, register(port, "watcher", "watcher-pass-1"))
                    subscriber.start()
                    # A status held behind the attackers' messages comes after the attack, or never.
                    live_within = control_bound("a scheduler status at the live subscriber", lambda: max(
                        status_after(a, 10) or 10 for a in ("start", "stop")), args.live_within)
                started = time.monotonic()
                for w in workers:
                    w.start()
                prober.start()
                # The attackers send what they can: those the server reads in full, and the rest
                # until the kernel's windows hold them back (nothing more sent for 3 s).
                last, still = -1, 0
                while time.monotonic() - started < args.ramp and held.value < per * args.processes and still < 6:
                    time.sleep(0.5)
                    still = still + 1 if sent_in_all.value == last else 0
                    last = sent_in_all.value
                ramp = time.monotonic() - started
                honest_import = {}
                if args.attack == "import":
                    sheet, devices = valid_sheet(int(args.sheet_mib * MiB))

                    def send_import():
                        # Another operator's account than the attackers': one account's own
                        # requests wait in its turn behind each other.
                        operator = token(SECRET, ["devices:import"], "operator")
                        honest_import["answer"] = send_sheet(port, operator, sheet, args.import_within)
                    sender = threading.Thread(target=send_import, daemon=True)
                    sender.start()
                late = []
                if subscriber:
                    for action in ["start", "pause", "start", "stop"]:
                        took = status_after(action, live_within + 5)
                        if took is None or took > live_within:
                            late.append(f"{action}: {'none' if took is None else f'{took:.2f} s'}")
                        time.sleep(args.hold / 4)
                else:
                    time.sleep(args.hold)
                if args.attack == "import":
                    sender.join()
                held_at_end = held.value
                prober.stopping.set()
                stop.set()
                for w in workers:
                    w.join()
                during = sampler.most - before
                print(f"{args.attack}: {per * args.processes} attackers in {args.processes} processes sent "
                      f"{sent_in_all.value / MiB:.0f} MiB in {ramp:.1f} s; {held_at_end} held all but their last "
                      f"byte at the end; {reconnects.value} reconnections")
                if args.attack == "import":
                    status, answer, took = honest_import.get("answer", (0, b"", 0.0))
                    print(f"honest import of a {args.sheet_mib:g} MiB sheet ({devices} devices): {status} in "
                          f"{took:.1f} s {answer[:100]!r}")
                    if status != 201:
                        failures.append(f"the honest import: {status} {answer[:200]!r}")
                if subscriber:
                    print(f"live subscriber: {len(subscriber.statuses)} scheduler statuses"
                          + (f"; late or missing: {', '.join(late)}" if late else ", each within "
                             f"{live_within:.2f} s"))
                    if late or subscriber.closed:
                        failures.append(f"the live subscriber: late {late}, closed {subscriber.closed}")
            prober.join()
            logins = sorted(prober.logins) or [0.0]
            print(f"probes: {prober.probes} rounds; GET /api/status at most {prober.status_most * 1000:.0f} ms, "
                  f"login median {logins[len(logins) // 2] * 1000:.0f} ms, at most {prober.login_most * 1000:.0f} ms")
            failures += prober.failed[:5]
            if prober.status_most > status_within:
                failures.append(f"GET /api/status took {prober.status_most:.2f} s (bound {status_within:.2f} s)")
            if prober.login_most > login_within:
                failures.append(f"the honest login took {prober.login_most:.2f} s (bound {login_within:.2f} s)")

            status, _, _ = request(port, "POST", "/api/auth/login", b"x" * (LOGIN_LIMIT + 1),
                                   [("Content-Type", "application/json")])
            if status != 413:
                failures.append(f"a login body of 2 MiB + 1 was answered {status}")
            time.sleep(args.after)
            after = rss_kib(server.pid)
            print(f"resident memory: {before / 1024:.0f} MiB before, +{during / 1024:.0f} MiB at most during, "
                  f"{(after - before) / 1024:+.0f} MiB {args.after:.0f} s after")
            if args.most_growth_mib is not None and during / 1024 > args.most_growth_mib:
                failures.append(f"memory grew {during / 1024:.0f} MiB, past {args.most_growth_mib:g} MiB")
            if server.poll() is not None:
                failures.append(f"the server ended with {server.returncode}")
        except RuntimeError as e:
            failures.append(str(e))
        finally:
            end_workers(stop, workers)
            if args.show_log:
                log.seek(0)
                for line in log:
                    if re.search(args.show_log, line):
                        print(line.rstrip()[:300])
            end_server(server, log, failures)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
