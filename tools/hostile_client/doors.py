#!/usr/bin/env python3
"""A load check of every door: each route and live command that the table of doors in
docs/architecture.md lists, asked many times at once, on loopback only.

For each door, three rounds (each --requests requests, over --connections connections):
- one account: every request from one token carrying every permission;
- many accounts: the same requests from --accounts tokens of as many accounts;
- no token: the same without a token, where the door is open to it (a login, a registration,
  the status and the live upgrade; every other door answers 401 from its head).
Each round reports the server's growth (its peak resident memory over the round less its memory
before it, the peak reset first) and the slowest answer that another account's probe got meanwhile
(GET /api/devices/{id}, asked every 0.2 s on a connection of its own).

Usage: doors.py SERVER_BINARY [--requests N] [--connections N] [--accounts N] [--only TEXT] [--scale]
               [--scale-set KEY=N ...] [--unread SECONDS] [--stop-mib MIB]
--scale-set sets one of the seed's numbers (scale_seed.SCALE: devices=40000), to see a door's
growth with the stored data.
--stop-mib kills the server once its resident memory passes MIB (the round's cell says "stopped
at" what it held) and starts it again on the same data for the rounds after, so that a door that
grows without bound neither takes the machine's memory nor ends the table.
The database comes from ZAV_TEST_MONGODB_URI, else the checkout's shared test server.
"""

import argparse
import asyncio
import json
import os
import re
import socket
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile_client as hc  # noqa: E402

SECRET = "doors"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EVERY = ["devices:read", "devices:create", "devices:update", "devices:delete", "devices:import", "facilities:read",
         "facilities:create", "facilities:update", "facilities:delete", "schedules:read", "schedules:create",
         "schedules:update", "schedules:delete", "schedules:run", "scheduler:control", "readings:read",
         "readings:export", "archives:read", "archives:delete", "users:read", "users:manage", "roles:read",
         "roles:manage", "journal:read", "server:config:read", "server:config:update"]
EARLY, LATE = "2023-01-01T00:00:00Z", "2036-01-01T00:00:00Z"
OPEN = {"POST /api/auth/login", "POST /api/auth/register", "GET /api/status", "GET /ws"}


def doors():
    """The doors of the table: (name, kind) in its order, "GET /api/devices" or "live subscribe"."""
    rows = []
    with open(os.path.join(ROOT, "docs", "architecture.md")) as f:
        for line in f:
            found = re.match(r"\| `([^`]+)` \| ([a-z]+)", line)
            if found and (found.group(1).split()[0] in ("GET", "POST", "PUT", "PATCH", "DELETE", "live")):
                rows.append((found.group(1), found.group(2)))
    return rows


def request(method, path, body=None, token=None, close=False):
    """The bytes of one request: `body` (when not None) as JSON, `token` as its bearer."""
    head = f"{method} {path} HTTP/1.1\r\nHost: x\r\n" + ("Connection: close\r\n" if close else "")
    if token:
        head += f"Authorization: Bearer {token}\r\n"
    data = b"" if body is None else json.dumps(body).encode()
    if body is not None:
        head += f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n"
    return head.encode() + b"\r\n" + data


def ask(port, method, path, body=None, token=None, timeout=30):
    """One request on a fresh connection: (status, seconds, body)."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request(method, path, body, token, close=True))
        raw, _ = hc.read_until_closed(s, timeout)
    line = raw.split(b"\r\n", 1)[0].split()
    status = int(line[1]) if len(line) > 1 else 0
    return status, time.monotonic() - start, raw.split(b"\r\n\r\n", 1)[-1]


class Seed:
    """The records the doors' paths and bodies name: a device polled at a silent peer, a rule over
    it, a facility, a role, a user, and a device, facility and rule of their own for the deletions,
    so that no round deletes what a later one reads."""

    def __init__(self, port, admin, silent_port):
        now = "2026-12-01T00:00:00Z"
        self.device = {"id": "3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b", "name": "door", "device_type": "karat307",
                       "resource_type": "heating", "connection": {"client": {"host": "127.0.0.1", "port": silent_port}},
                       "modbus_address": 1, "enabled": True, "created_at": now, "updated_at": now}
        self.facility = {"id": "4f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b", "name": "door", "city": "", "address": "",
                         "linked_device_ids": [], "enabled": True, "created_at": now, "updated_at": now}
        self.rule = {"id": "5f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b", "name": "door", "device_ids": [self.device["id"]],
                     "interval_secs": 0, "enabled": True, "created_at": now, "updated_at": now}
        ask(port, "POST", "/api/devices", self.device, admin)
        ask(port, "POST", "/api/facilities", self.facility, admin)
        ask(port, "POST", "/api/schedules", self.rule, admin)
        self.victims = {}
        for route, record in (("/api/devices", self.device), ("/api/facilities", self.facility),
                              ("/api/schedules", self.rule)):
            victim = {**record, "id": str(uuid.uuid4()), "name": "door-deleted"}
            ask(port, "POST", route, victim, admin)
            self.victims[route + "/{id}"] = victim["id"]
        status, _, body = ask(port, "POST", "/api/roles", {"name": "door", "permissions": ["devices:read"]}, admin)
        self.role = json.loads(body).get("id", self.device["id"]) if status == 201 else self.device["id"]
        self.user = self.device["id"]
        status, _, body = ask(port, "GET", "/api/scheduler/config", token=admin)
        self.scheduler_config = json.loads(body) if status == 200 else {}
        self.run_rule = self.rule["id"]  # the rule the run doors run: at scale, one filtered by type

    def path(self, pattern, method="GET"):
        """The path of the door `method pattern`, with the query a list or a device's data needs
        (every reading and correction of the seeded device)."""
        if method == "DELETE" and pattern in self.victims:
            return pattern.replace("{id}", self.victims[pattern])
        device = self.device["id"]
        queries = {"/api/readings": f"device_id={device}&from={EARLY}&to={LATE}",
                   "/api/readings/overrides": f"device_id={device}&from={EARLY}&to={LATE}",
                   "/api/archive-status": f"device_id={device}&year=2024",
                   "/api/archive": f"device_id={self.victims['/api/devices/{id}']}&scope=all"}
        if pattern in queries:
            return f"{pattern}?{queries[pattern]}"
        ids = {"/api/facilities/{id}": self.facility["id"], "/api/schedules/{id}": self.rule["id"],
               "/api/scheduler/run/{id}": self.run_rule, "/api/roles/{id}": self.role, "/api/users/{id}": self.user}
        filled = pattern.replace("{device_type}", "karat307")
        return filled.replace("{id}", ids.get(pattern, ids.get(pattern.rsplit("/", 1)[0], self.device["id"])))

    def body(self, method, pattern):
        """A body the door reads as its record (None for a door that reads none)."""
        if method in ("GET", "DELETE"):
            return None
        bodies = {"/api/auth/login": {"username": "nobody", "password": "password"},
                  "/api/auth/register": {"username": "nobody", "password": "password"},
                  "/api/devices": self.device, "/api/devices/{id}": self.device, "/api/facilities": self.facility,
                  "/api/facilities/{id}": self.facility, "/api/schedules": self.rule, "/api/schedules/{id}": self.rule,
                  "/api/devices/import": [self.device], "/api/facilities/import": [self.facility],
                  "/api/users": {"username": "door-user", "password": "door-password"},
                  "/api/roles": {"name": "door-role", "permissions": ["devices:read"]},
                  "/api/scheduler/config": self.scheduler_config, "/api/scheduler/control": {"action": "stop"},
                  "/api/readings/override": {"device_id": self.device["id"], "timestamp": "2024-01-01T00:00:00Z",
                                             "data_type": "hourly", "param_name": "V0", "override_value": 2.0},
                  "/api/devices/{id}/poll": {"data_types": ["current"]},
                  "/api/server/drivers/{device_type}/enabled": {"enabled": True}}
        return bodies.get(pattern, {})


def probe(port, token, path, stop, slowest, times=None):
    """Another account's request every 0.2 s until `stop`; the slowest answer in `slowest`, and
    each answer's time in `times` when given."""
    while not stop.is_set():
        try:
            _, seconds, _ = ask(port, "GET", path, token=token, timeout=60)
        except OSError:
            seconds = 60.0
        slowest[0] = max(slowest[0], seconds)
        if times is not None:
            times.append(seconds)
        stop.wait(0.2)


async def http_round(port, method, path, body, tokens, requests, connections):
    """`requests` requests over `connections` connections, each connection's pipelined."""
    per = max(1, requests // connections)

    async def one(i):
        token = tokens[i % len(tokens)] if tokens else None
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 10)
            writer.write(request(method, path, body, token) * per)
            await writer.drain()
            # The answers' status lines counted as they come (a large answer is not kept): the
            # last 8 bytes are kept so that a line split between two reads is counted once.
            seen, tail = 0, b""
            while seen < per:
                chunk = await asyncio.wait_for(reader.read(1 << 16), 30)
                if not chunk:
                    break
                window = tail + chunk
                seen += window.count(b"HTTP/1.1 ")
                tail = window[-8:]
            writer.close()
        except (OSError, asyncio.TimeoutError):
            pass

    await asyncio.gather(*(one(i) for i in range(connections)))


async def unread_round(port, method, path, body, tokens, requests, connections, hold):
    """`requests` requests over `connections` connections whose clients never read an answer: each
    sends its requests and keeps its connection open for `hold` seconds, then closes it."""
    per = max(1, requests // connections)

    async def one(i):
        token = tokens[i % len(tokens)] if tokens else None
        try:
            _, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 10)
            writer.transport.set_write_buffer_limits(high=1 << 20)
            writer.write(request(method, path, body, token) * per)
            await asyncio.sleep(hold)
            writer.transport.abort()
        except (OSError, asyncio.TimeoutError):
            pass

    await asyncio.gather(*(one(i) for i in range(connections)))


async def live_round(port, name, payload, tokens, requests, connections):
    """The live command `name` sent `requests` times over `connections` live connections."""
    import websockets
    per = max(1, requests // connections)

    async def one(i):
        token = tokens[i % len(tokens)] if tokens else "none"
        try:
            async with websockets.connect(f"ws://127.0.0.1:{port}/ws?token={token}", open_timeout=10) as ws:
                for _ in range(per):
                    await ws.send(json.dumps({"type": name, "data": payload}))
                await asyncio.sleep(1)
        except Exception:  # noqa: BLE001 -- a refused or closed connection is an answer too
            pass

    await asyncio.gather(*(one(i) for i in range(connections)))


def live_payload(name, seed):
    ids = [seed.device["id"]]
    return {"subscribe": {"device_ids": ids}, "unsubscribe": {"device_ids": ids},
            "poll_now": {"device_id": seed.device["id"]}, "run_rule_now": {"rule_id": seed.run_rule}}.get(name)


def measure(server, port, probe_token, probe_path, run, stop_mib=0):
    """Runs `run` (a coroutine factory); the growth in MiB, the probe's slowest answer in ms, and
    the server's resident MiB when it passed `stop_mib` and was killed for it (else None)."""
    pid = server.pid
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    before = rss_kib(pid, "VmRSS")
    stop, slowest, stopped = threading.Event(), [0.0], [None]
    watchers = [threading.Thread(target=probe, args=(port, probe_token, probe_path, stop, slowest))]
    if stop_mib:
        watchers.append(threading.Thread(target=guard, args=(server, stop_mib, stop, stopped)))
    for watcher in watchers:
        watcher.start()
    asyncio.run(run())
    time.sleep(0.5)
    stop.set()
    for watcher in watchers:
        watcher.join()
    if stopped[0] is not None:
        return (stopped[0] - before) / 1024, slowest[0] * 1000, stopped[0] / 1024
    return (rss_kib(pid, "VmHWM") - before) / 1024, slowest[0] * 1000, None


def guard(server, stop_mib, stop, stopped):
    """Kills `server` once its resident memory passes `stop_mib` MiB, its last reading (KiB) in
    `stopped`; looks every 50 ms until `stop`."""
    while not stop.is_set():
        try:
            resident = rss_kib(server.pid, "VmRSS")
        except (OSError, StopIteration):
            return
        if resident > stop_mib * 1024:
            server.kill()
            server.wait()
            stopped[0] = resident
            return
        stop.wait(0.05)


def rss_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


def silent_meter():
    """A meter that accepts and never answers: the polls' peer."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4096)
    held = []
    threading.Thread(target=lambda: [held.append(listener.accept()) for _ in iter(int, 1)], daemon=True).start()
    return listener.getsockname()[1]


class Server:
    """The server under load, started again on its port and database when the guard killed it."""

    def __init__(self, args, uri, served, work):
        self.process, self.port, self.log, self.database = served
        self.args, self.uri, self.work, self.restarts = args, uri, work, []

    def restart(self, failures):
        process, log = hc.start_server(self.args.server, self.uri, self.database, self.port,
                                       tempfile.mkdtemp(dir=self.work), SECRET)
        self.restarts.append((process, log))
        self.process = process
        return hc.wait_listening(self.port, failures)

    def end(self, failures):
        for process, log in self.restarts:
            hc.end_server(process, log, failures)


def round_run(name, tokens, seed, server, args):
    """The coroutine factory of one round of the door `name` from `tokens` ("unread": the many
    accounts that never read), or the cell's text when the round is not run."""
    port, method, pattern = server.port, name.split()[0], name.split()[-1]
    if tokens == "unread":
        if method == "live":
            return "—"
        return lambda: unread_round(port, method, seed.path(pattern, method), seed.body(method, pattern),
                                    seed.many, args.requests, args.connections, args.unread)
    if tokens is None and method != "live" and name not in OPEN:
        return "401 from its head"
    if method == "live":
        return lambda: live_round(port, pattern, live_payload(pattern, seed), tokens, args.requests,
                                  args.connections)
    return lambda: http_round(port, method, seed.path(pattern, method), seed.body(method, pattern), tokens,
                              args.requests, args.connections)


def door_cells(name, seed, server, args, failures):
    """The cells of one door's row: its rounds' growth and the other account's slowest answer."""
    cells = []
    for tokens in (seed.one, seed.many, None) + (("unread",) if args.unread else ()):
        run = round_run(name, tokens, seed, server, args)
        if isinstance(run, str):
            cells.append(run)
            continue
        growth, slowest, stopped = measure(server.process, server.port, seed.other, seed.probe_path, run,
                                           args.stop_mib)
        if stopped is None:
            cells.append(f"+{max(growth, 0.0):,.0f} MiB, {slowest:,.0f} ms")
            continue
        cells.append(f"stopped at {stopped:,.0f} MiB (+{growth:,.0f})")
        if not server.restart(failures):
            break
    return cells


def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--requests", type=int, default=400)
    parser.add_argument("--connections", type=int, default=40)
    parser.add_argument("--accounts", type=int, default=40)
    parser.add_argument("--only", default="",
                        help="only the doors whose name holds this text (or one of these, comma-separated)")
    parser.add_argument("--scale", action="store_true",
                        help="seed the stored data of 20,000 meters first (scale_seed.py)")
    parser.add_argument("--unread", type=float, default=0.0, metavar="SECONDS",
                        help="add a round from many accounts whose clients never read, held SECONDS")
    parser.add_argument("--scale-set", action="append", default=[], metavar="KEY=N",
                        help="with --scale, one of scale_seed.SCALE's numbers set to N (devices=40000)")
    parser.add_argument("--stop-mib", type=int, default=0, metavar="MIB",
                        help="kill the server once it passes MIB resident (the cell says so) and start it "
                             "again on the same data")
    return hc.arguments_and_database(parser)


def main():
    args, uri = arguments()
    if not uri:
        return hc.SKIP
    failures = []
    admin = hc.token(SECRET, EVERY, "door-admin")
    unread = " | many accounts, never read" if args.unread else ""
    print(f"| door | kind | one account: growth, other's slowest | many accounts | no token{unread} |")
    print("|---|---|---|---|---|" + ("---|" if args.unread else ""))
    with hc.served(args.server, uri, "zav_doors", SECRET, failures) as served, \
            tempfile.TemporaryDirectory() as work:
        if not served:
            return hc.report(failures)
        server = Server(args, uri, served, work)
        silent = silent_meter()
        seed = Seed(server.port, admin, silent)
        seed.one = [hc.token(SECRET, EVERY, "door-one")]
        seed.many = [hc.token(SECRET, EVERY, f"door-{i}") for i in range(args.accounts)]
        seed.other = hc.token(SECRET, ["devices:read"], "door-other")
        seed.probe_path = f"/api/devices/{seed.device['id']}"
        if args.scale:
            import scale_seed
            started = time.monotonic()
            scale = {key: int(value) for key, value in (item.split("=", 1) for item in args.scale_set)}
            made = scale_seed.seed(server.port, admin, uri, server.database, seed.device["id"], silent, scale)
            seed.run_rule = made.pop("typed_rule")
            print(f"seeded in {time.monotonic() - started:.0f} s: {made}; the server at "
                  f"{rss_kib(server.process.pid, 'VmRSS') / 1024:.0f} MiB", flush=True)
        try:
            for name, kind in doors():
                if any(part in name for part in args.only.split(",")):
                    cells = door_cells(name, seed, server, args, failures)
                    print(f"| `{name}` | {kind} | " + " | ".join(cells) + " |", flush=True)
            if server.process.poll() is not None:
                failures.append(f"the server ended with {server.process.returncode}")
        finally:
            server.end(failures)
    return hc.report(failures)


if __name__ == "__main__":
    sys.exit(main())
