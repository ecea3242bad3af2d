#!/usr/bin/env python3
"""Hostile clients against a running server binary, on loopback only.

Starts the server with a low descriptor limit (prlimit), then, by --attack:
- stalled (the default): opens hundreds of idle and half-sent connections, and checks that
  GET /api/status still answers (the fastest of three within ten times its time before them,
  at least 1 s), that the server is still accepting
  afterwards, and that a request with a Transfer-Encoding other than chunked gets one 400
  and a close, with the request smuggled in its body never answered;
- bodies: 1.3 times the connection bound of clients that send POST /api/auth/login with
  Content-Length 60000 (no token needed) and then one body byte every 5 s, reconnecting
  whenever the server closes them;
- heads: as many clients sending a request head one byte every 5 s, reconnecting likewise;
and during either attack checks that every prompt client (one that sends its whole request
at once, or 50 to 200 ms after connecting) gets an answer.

Usage: hostile_client.py SERVER_BINARY [--attack KIND] [--connections N] [--descriptors N]
The database comes from ZAV_TEST_MONGODB_URI, else the checkout's shared test server; when
neither is there the check is skipped (exit 77).
"""

import argparse
import contextlib
import json
import os
import re
import resource
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from free_port import free_port  # noqa: E402

SKIP = 77


def test_database():
    """ZAV_TEST_MONGODB_URI, else the test MongoDB server shared by the checkout's tests
    (scripts/test-mongodb shared, started when it is not running); None when neither is there."""
    uri = os.environ.get("ZAV_TEST_MONGODB_URI")
    if uri:
        return uri
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    try:
        out = subprocess.run([os.path.join(root, "scripts", "test-mongodb"), "shared"], capture_output=True,
                             text=True, timeout=120, check=True).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return None
    return out if out.startswith("mongodb://") else None


def database_or_skipped():
    """test_database(), after saying why the check is skipped when there is none."""
    uri = test_database()
    if not uri:
        print("skipped: ZAV_TEST_MONGODB_URI names no test database, and the shared one did not start")
    return uri


def read_until_closed(sock, most):
    """Everything the server writes until it closes, or until `most` seconds have passed."""
    sock.settimeout(0.2)
    out = b""
    end = time.monotonic() + most
    while time.monotonic() < end:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            return out, True
        if not chunk:
            return out, True
        out += chunk
    return out, False


def bodiless_answers(sock, count):
    """The next `count` answers on `sock` to requests sent in one batch, each without a body (so
    each begins with its status line); RuntimeError when the server closes the connection first."""
    answers = b""
    while answers.count(b"HTTP/1.1 ") < count:
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise RuntimeError("the server closed a refused client's connection")
        answers += chunk
    return answers


def get_status(port, timeout):
    """Time taken by GET /api/status on a fresh connection, and its status line."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(b"GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        raw, _ = read_until_closed(s, timeout)
    return time.monotonic() - start, raw.split(b"\r\n", 1)[0].decode(errors="replace")


def start_server(binary, uri, database, port, work, secret, descriptors=None, env=None, config=None):
    """Starts `binary` on 127.0.0.1:`port` with the database `database` and the token secret
    `secret`, its files in the folder `work`, under a limit of `descriptors` open files when
    given (prlimit: a connection bound of three quarters of them), with `env` added to its
    environment and the sections of `config` to its configuration; gives the process and its
    open log."""
    path = os.path.join(work, "zavserver.json")
    with open(path, "w") as f:
        json.dump({"mongodb": {"uri": uri, "database": database},
                   "api": {"host": "127.0.0.1", "port": port}, "jwt_secret": secret, **(config or {})}, f)
    # A line the server cut inside a character must not end the check that reads the log.
    log = open(os.path.join(work, "server.log"), "w+", errors="replace")
    command = [binary, "-c", path]
    if descriptors:
        command = ["prlimit", f"--nofile={descriptors}:{descriptors}"] + command
    environment = dict(os.environ, NO_COLOR="1", HOME=work, XDG_CONFIG_HOME=work, **(env or {}))
    return subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, env=environment), log


@contextlib.contextmanager
def served(binary, uri, prefix, secret, failures, **options):
    """A check's server: `binary` started on a free port with a database of its own (`prefix`
    and the port), its files in a scratch folder, `options` as start_server takes them. Yields
    (process, port, log, database) once it answers, or None (a failure said) when it does not;
    ends the server and drops its database after."""
    port = free_port()
    database = f"{prefix}_{port}_{os.getpid()}"
    with tempfile.TemporaryDirectory() as work:
        server, log = start_server(binary, uri, database, port, work, secret, **options)
        try:
            yield (server, port, log, database) if wait_listening(port, failures) else None
        finally:
            end_server(server, log, failures)
            drop_database(uri, database)


def clients_cap(log, limit):
    """The clients' connections' cap that the server's log states as serving begins (before it
    answers); a server that states none (one built before it kept the descriptors of its own
    work, for a comparison) is given the limit less the reserve, its cap then."""
    return clients_caps(log, limit)[0]


def clients_caps(log, limit):
    """The cap the server's log states as serving begins, and the most that cap may become: the
    stated cap is the room less the descriptors its own counted work (the database's pool, the
    meters' and the device-server link's connections) held at that moment, and it rises again
    as that work lets them go, up to the limit less what was held before serving, what the
    server leaves its own work, and the reserve, all of which the line gives."""
    log.seek(0)
    text = log.read()
    found = re.search(r"Подключений клиентов не больше (\d+)", text)
    if not found:
        print("the server states no cap of its clients' connections: taken as the limit less the reserve")
        cap = limit - min(1000, limit // 10)
        return cap, cap
    stated = int(found.group(1))
    figures = re.search(r"Подключений клиентов не больше \d+: предел дескрипторов (\d+), занято к началу работы "
                        r"(\d+), оставлено [^\d]*(\d+), запас (\d+)", text)
    if not figures:
        return stated, stated
    most, held, own, reserve = map(int, figures.groups())
    return stated, max(stated, most - held - own - reserve, 8)


def wait_listening(port, failures):
    """Waits up to 10 s for GET /api/status to answer 200; a failure when it does not."""
    for _ in range(100):
        try:
            if get_status(port, 1)[1].startswith("HTTP/1.1 200"):
                return True
        except OSError:
            pass
        time.sleep(0.1)
    failures.append("the server did not start")
    return False


def token(secret, permissions, username="hostile", **claims):
    """A token signed with `secret` that carries `permissions`, valid for a day; `claims` add to
    or replace its claims (sub, role_id, role_name...)."""
    import jwt
    now = int(time.time())
    return jwt.encode({"sub": username, "username": username, "display_name": None, "created_at": now,
                       "exp": now + 86400, "iat": now, "permissions": permissions, **claims}, secret,
                      algorithm="HS256")


def control_bound(label, measure, floor):
    """A bound of a time measured under a load: ten times the slowest of three `measure()` (each
    gives its seconds) on the same server before the load, the control, which a busy machine
    slows alike, and at least `floor`, what the load itself may add on a correct server. A probe
    made to wait behind the load waits for the load's time, well past it."""
    control = max(measure() for _ in range(3))
    bound = max(10 * control, floor)
    print(f"{label} before the load: {control * 1000:.0f} ms at the slowest of 3; bound {bound:.2f} s")
    return bound


def status_bound(port):
    """How long the fastest of three GET /api/status may take among the stalled connections:
    control_bound, at least 1 s. A status that waits behind the stalled connections waits for
    their 5 s grace (ServerLimits::rate_grace) or more, every time; the first one after they
    connected may also wait while the server accepts them (600 ms seen on a loaded machine), so
    it is held to the request's 5 s time-out alone."""
    return control_bound("GET /api/status", lambda: get_status(port, 5)[0], 1.0)


def stalled_check(port, connections, hostile, failures):
    """Hundreds of idle and half-sent connections, then GET /api/status and a smuggling attempt."""
    bound = status_bound(port)
    # Half idle, half sending a head that never ends.
    for i in range(connections):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=2)
        except OSError as e:
            failures.append(f"connection {i} refused: {e}")
            break
        if i % 2:
            s.sendall(b"GET /api/status HTTP/1.1\r\nHost")
        hostile.append(s)
    fastest = None
    for attempt in range(3):
        took, status = get_status(port, 5)
        print(f"GET /api/status with {len(hostile)} hostile connections: {status} in {took * 1000:.0f} ms")
        if not status.startswith("HTTP/1.1 200"):
            failures.append(f"status answered {status!r} in {took:.3f} s")
        fastest = took if fastest is None else min(fastest, took)
    if fastest >= bound:
        failures.append(f"status answered at the fastest in {fastest:.3f} s (bound {bound:.3f} s)")

    # A body the server cannot frame, with a request smuggled in it.
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"POST /api/status HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
                  b"GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n")
        raw, closed = read_until_closed(s, 5)
    replies = raw.count(b"HTTP/1.1 ")
    first = raw.split(b"\r\n", 1)[0]
    print(f"smuggling attempt: {replies} reply, first {first!r}, closed: {closed}")
    if replies != 1 or not raw.startswith(b"HTTP/1.1 400") or not closed:
        failures.append(f"smuggling attempt answered {raw!r}")


def answer_to_prompt_client(port, target, delay, timeout):
    """The status line a client gets that connects, waits `delay` seconds and sends a whole
    GET of `target`, or what went wrong; and the time from connecting to sending."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            connected = time.monotonic()
            if delay:
                time.sleep(delay)
            s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            waited = time.monotonic() - connected
            raw, _ = read_until_closed(s, timeout)
    except OSError as e:
        return f"error {e}", 0.0
    return raw.split(b"\r\n", 1)[0].decode(errors="replace"), waited


class Attack:
    """`count` slow clients that each open with `opening` and then send one byte of `rest`
    every `pace` seconds; a client the server closes connects again, as an attacker would."""

    def __init__(self, port, count, opening, rest, pace=5.0):
        self.port, self.count, self.opening, self.rest, self.pace = port, count, opening, rest, pace
        self.clients = {}  # socket -> bytes of `rest` sent
        self.reconnects = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def connect(self):
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=2)
            s.sendall(self.opening)
            s.setblocking(False)
            self.clients[s] = 0
        except OSError:
            pass

    def run(self):
        next_byte = time.monotonic() + self.pace
        while not self.stopping.is_set():
            while len(self.clients) < self.count and not self.stopping.is_set():
                self.connect()
            poller = select.poll()  # select() stops at descriptor 1024
            by_fd = {s.fileno(): s for s in self.clients}
            for fd in by_fd:
                poller.register(fd, select.POLLIN)
            for fd, _ in poller.poll(100):
                s = by_fd[fd]
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if not data:  # closed by the server: come back
                    del self.clients[s]
                    s.close()
                    self.reconnects += 1
            if time.monotonic() >= next_byte:
                next_byte += self.pace
                for s, sent in list(self.clients.items()):
                    try:
                        s.send(self.rest[sent % len(self.rest):][:1])
                        self.clients[s] = sent + 1
                    except OSError:
                        pass

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join()
        for s in self.clients:
            s.close()


def attack_check(port, bound, kind, seconds, failures):
    """Prompt clients during an attack of `kind` by 1.3 times `bound` slow clients."""
    if kind == "bodies":
        opening = (b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                   b"Content-Length: 60000\r\n\r\n")
        rest = b"x" * 60000
    else:
        opening = b"G"
        rest = b"ET /api/status HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * 60000
    attackers = (bound * 13 + 9) // 10
    with Attack(port, attackers, opening, rest) as attack:
        time.sleep(1.0)  # every attacker connected
        targets = ["/api/status", "/api/devices", "/api/readings"]
        delays = [0.0, 0.05, 0.1, 0.15, 0.2]
        end = time.monotonic() + seconds
        probes = answered = late = 0
        slowest = 0.0
        while time.monotonic() < end:
            target, delay = targets[probes % len(targets)], delays[probes % len(delays)]
            started = time.monotonic()
            status, waited = answer_to_prompt_client(port, target, delay, 10)
            took = time.monotonic() - started
            slowest = max(slowest, took)
            probes += 1
            if status.startswith("HTTP/1.1 "):
                answered += 1
            elif waited > 0.25:
                # The busy machine held this client well past its 200 ms at most: it was not
                # prompt, and a connection that has sent nothing by then may be closed to
                # make room.
                late += 1
                print(f"late client: {target} sent {waited * 1000:.0f} ms after connecting: {status!r}")
            else:
                failures.append(f"{target} sent {waited * 1000:.0f} ms after connecting: {status!r} in {took:.3f} s")
        print(f"{kind} attack by {attackers} clients against a bound of {bound}: {answered} of {probes - late} "
              f"prompt clients answered ({late} more sent late), the slowest in {slowest * 1000:.0f} ms; "
              f"{attack.reconnects} attacker reconnections")


def end_server(server, log, failures):
    """Ends the server process (SIGTERM, then SIGKILL after 10 s) and, when the check failed,
    prints the end of its log; closes the log."""
    if server.poll() is None:
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
    if failures:
        log.seek(0)
        print(log.read()[-4000:])
    log.close()


def open_all_files():
    """Raises this process's limit of open files to its hard limit: room for many connections."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)


def arguments_and_database(parser):
    """The check's arguments and its test database (None, said why, when there is none), with the
    open-file limit raised for its connections."""
    args = parser.parse_args()
    open_all_files()
    return args, database_or_skipped()


def drop_database(uri, database):
    """Drops the check's database, when pymongo can; the check's result stands without it."""
    try:
        from pymongo import MongoClient
        MongoClient(uri, serverSelectionTimeoutMS=10_000).drop_database(database)
    except Exception:  # noqa: BLE001
        pass


def report(failures):
    """Prints each failure; the exit status of the check."""
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


def main():
    # Room for a thousand attackers beside the probes.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--attack", choices=["stalled", "bodies", "heads"], default="stalled")
    parser.add_argument("--seconds", type=float, default=8.0, help="length of the attack checks")
    parser.add_argument("--connections", type=int, default=500)
    parser.add_argument("--descriptors", type=int, default=256)
    args = parser.parse_args()
    uri = database_or_skipped()
    if not uri:
        return SKIP

    failures = []
    port = free_port()
    with tempfile.TemporaryDirectory() as work:
        server, log = start_server(args.server, uri, f"zav_hostile_{port}", port, work, "hostile", args.descriptors)
        hostile = []
        try:
            wait_listening(port, failures)
            if args.attack == "stalled":
                stalled_check(port, args.connections, hostile, failures)
            else:
                # The server's bound: three quarters of its descriptors.
                attack_check(port, args.descriptors // 4 * 3, args.attack, args.seconds, failures)

            if server.poll() is not None:
                failures.append(f"the server ended with {server.returncode}")
        finally:
            for s in hostile:
                s.close()
            end_server(server, log, failures)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
