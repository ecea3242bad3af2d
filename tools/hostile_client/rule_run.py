#!/usr/bin/env python3
"""A rule's run against the server binary, on loopback only: the polls a run starts stay within
the poller's share of descriptors, and the server goes on answering meanwhile.

Starts the server under `prlimit --nofile=L` (--descriptors, 400 by default: a share of L/10
meters' connections at once, at most 2,000) and two peers of its own that accept TCP connections
and never answer (silent meters), then stores, through the API of an account holding only the
rights it uses: --devices devices at the first peer's address (POST /api/devices/import) and one
device at the second's, a rule over all the devices of the first (batch size as large as the range
admits, no pause) and a rule listing the one device --repeat times. It runs both now
(POST /api/scheduler/run/{id}) and, for --watch seconds:
- every 200 ms, GET /api/status on a new connection must answer 200 within --status-within
  seconds;
- the first peer must never hold more connections at once than the share (as the peer sees
  them: a connection counts until it reads the server's close, or 0.1 s before, since a close
  that came first may reach it after the next connection), and the second must have been
  connected to once only: the device listed --repeat times is polled once;
- afterwards the server's log must never say that it ran out of descriptors ("Too many open
  files"), and the polls of the first rule must have gone on (the peer accepted more than the
  share in all).
It prints the figures: the slowest GET /api/status, the most connections at once, the connections
in all, the server's descriptors at most.

Usage: rule_run.py SERVER [--descriptors L] [--devices N] [--repeat N] [--watch S] [--status-within S]
                   [--poll-settings JSON]
The database comes from ZAV_TEST_MONGODB_URI, else the checkout's shared test server; when
neither is there the check is skipped (exit 77). Needs python3-jwt.
"""

import argparse
import datetime
import heapq
import json
import math
import os
import selectors
import subprocess
import socket
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_client import (SKIP, arguments_and_database, drop_database, end_server, free_port,  # noqa: E402
                            get_status, report, start_server, token, wait_listening)
from held_memory import json_body, request  # noqa: E402

SECRET = "rule-run"
# Polls of a silent meter end soon: one attempt of each kind, short time-outs.
SHORT_POLLS = {"connect_retries": 1, "connect_timeout_ms": 2000, "response_timeout_ms": 500,
               "assembly_timeout_ms": 300, "read_retries": 1}


class SilentPeer(threading.Thread):
    """Accepts connections and never answers; counts them in all and keeps, for each, when it was
    accepted and when the server's end of it was seen closed (the peer reads its end-of-file)."""

    def __init__(self):
        super().__init__(daemon=True)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4096)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.held, self.stopping = [], threading.Event()
        self.total = 0
        self.spans = []  # [accepted, closed or None], by connection, under self.lock
        self.lock = threading.Lock()

    def run(self):
        with selectors.DefaultSelector() as ready:
            ready.register(self.listener, selectors.EVENT_READ)
            while not self.stopping.is_set():
                for key, _ in ready.select(0.2):
                    if key.fileobj is self.listener:
                        self._accept(ready)
                    else:
                        self._read(ready, key.fileobj, key.data)

    def _accept(self, ready):
        while True:
            try:
                conn, _ = self.listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            conn.setblocking(False)
            with self.lock:
                self.spans.append([time.monotonic(), None])
                index = len(self.spans) - 1
            ready.register(conn, selectors.EVENT_READ, index)
            self.held.append(conn)
            self.total += 1

    def _read(self, ready, conn, index):
        try:
            if conn.recv(65536):
                return  # a request: the meter stays silent
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            pass
        ready.unregister(conn)
        with self.lock:
            self.spans[index][1] = time.monotonic()

    def most_at_once(self, grace=0.1):
        """The most connections open at once: at each acceptance, those accepted before it that had
        not closed by `grace` seconds after it. The grace takes up the peer's own lag in seeing a
        close that came first; a poll past the share would hold its silent meter's connection for
        its whole response time-out, far longer."""
        with self.lock:
            spans = sorted((a, math.inf if c is None else c) for a, c in self.spans)
        most, open_ends = 0, []  # the close times of those accepted so far, earliest first
        for accepted, closed in spans:
            heapq.heappush(open_ends, closed)
            while open_ends[0] <= accepted + grace:
                heapq.heappop(open_ends)
            most = max(most, len(open_ends))
        return most

    def open_now(self):
        # The kernel filters its own table (ss, through netlink): fast, though not one snapshot,
        # so a connection closed early and one opened late in one look may be counted together.
        out = subprocess.run(["ss", "-Htn", "state", "established", f"( sport = :{self.port} )"],
                             capture_output=True, text=True, check=False).stdout
        return sum(1 for line in out.splitlines() if line.strip())

    def stop(self):
        self.stopping.set()
        self.join(5)
        for c in self.held:
            c.close()
        self.listener.close()


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def descriptors_of(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("server")
    parser.add_argument("--descriptors", type=int, default=400)
    parser.add_argument("--devices", type=int, default=2000, help="distinct devices at one silent address")
    parser.add_argument("--repeat", type=int, default=2000, help="times one device is listed in a rule")
    parser.add_argument("--watch", type=float, default=20.0, help="seconds the runs are watched")
    parser.add_argument("--status-within", type=float, default=5.0, help="seconds GET /api/status may take")
    parser.add_argument("--poll-settings", default=json.dumps(SHORT_POLLS), help="the server's poll settings")
    args, uri = arguments_and_database(parser)
    if not uri:
        return SKIP
    share = max(1, min(2000, args.descriptors // 10))
    failures, port = [], free_port()
    database = f"zav_rule_run_{port}_{os.getpid()}"
    many, once = SilentPeer(), SilentPeer()
    many.start()
    once.start()
    with tempfile.TemporaryDirectory() as work:
        server, log = start_server(args.server, uri, database, port, work, SECRET, args.descriptors,
                                   config={"poll": json.loads(args.poll_settings)})
        try:
            if not wait_listening(port, failures):
                raise RuntimeError("the server did not start")
            caller = [("Authorization", "Bearer " + token(
                SECRET, ["devices:import", "schedules:create", "schedules:run"], "operator"))]
            now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")

            def device(peer, n):
                return {"id": str(uuid.uuid4()), "name": f"Немой {n}", "device_type": "tv7",
                        "resource_type": "heating", "connection": {"client": {"host": "127.0.0.1", "port": peer}},
                        "modbus_address": 1, "enabled": True, "created_at": now, "updated_at": now}

            devices = [device(many.port, n) for n in range(args.devices)]
            single = device(once.port, "один")
            body, headers = json_body(devices + [single])
            status, answer, took = request(port, "POST", "/api/devices/import", body, headers + caller, timeout=120)
            if status not in (200, 201):
                raise RuntimeError(f"importing the devices: {status} {answer[:200]!r}")
            print(f"{args.devices + 1} devices imported in {took:.1f} s")

            def rule(name, ids):
                rule_id = str(uuid.uuid4())
                body, headers = json_body({"id": rule_id, "name": name, "device_ids": ids, "interval_secs": 0,
                                           "enabled": True, "batch_size": 100000, "created_at": now,
                                           "updated_at": now})
                status, answer, _ = request(port, "POST", "/api/schedules", body, headers + caller, timeout=60)
                if status != 201:
                    raise RuntimeError(f"creating the rule {name}: {status} {answer[:200]!r}")
                return rule_id

            repeated = rule("Один прибор много раз", [single["id"]] * args.repeat)
            distinct = rule("Много немых приборов", [d["id"] for d in devices])

            slowest, samples, most_descriptors, stop = [0.0], [0], [0], threading.Event()
            rss = [rss_mib(server.pid), 0.0]  # before the runs, at most during them

            def watch():
                while not stop.is_set():
                    try:
                        took, line = get_status(port, 30)
                    except OSError as e:
                        took, line = 30.0, str(e)
                    samples[0] += 1
                    slowest[0] = max(slowest[0], took)
                    if not line.startswith("HTTP/1.1 200") or took > args.status_within:
                        failures.append(f"GET /api/status: {line!r} in {took:.2f} s")
                    most_descriptors[0] = max(most_descriptors[0], descriptors_of(server.pid))
                    rss[1] = max(rss[1], rss_mib(server.pid))
                    time.sleep(0.2)

            # The anchor: the same requests for 5 s before the runs.
            before = []
            for _ in range(25):
                before.append(get_status(port, 30)[0])
                time.sleep(0.2)
            print(f"GET /api/status before the runs: the slowest of {len(before)} in {max(before) * 1000:.0f} ms")
            watcher = threading.Thread(target=watch, daemon=True)
            watcher.start()
            for rule_id in (repeated, distinct):
                status, answer, _ = request(port, "POST", f"/api/scheduler/run/{rule_id}", b"", caller, timeout=30)
                if status != 200:
                    failures.append(f"run-now of {rule_id}: {status} {answer[:200]!r}")
            time.sleep(args.watch)
            stop.set()
            watcher.join(60)
            most_open = many.most_at_once()
            print(f"GET /api/status: {samples[0]} answers, the slowest in {slowest[0] * 1000:.0f} ms")
            print(f"the silent address of {args.devices} devices: at most {most_open} connections at once "
                  f"(share {share} of {args.descriptors} descriptors), {many.total} in all in {args.watch:.0f} s")
            print(f"the device listed {args.repeat} times: {once.total} connections; "
                  f"the server's descriptors at most {most_descriptors[0]}; resident {rss[0]:.0f} MiB before the "
                  f"runs, at most {rss[1]:.0f} MiB during them")
            if most_open > share:
                failures.append(f"{most_open} meters' connections at once, past the share of {share}")
            if many.total <= min(share, args.devices - 1):
                failures.append(f"the polls did not go on past the share: {many.total} connections in all")
            if once.total != 1:
                failures.append(f"the device listed {args.repeat} times was connected to {once.total} times")
            log.seek(0)
            exhausted = [line.rstrip() for line in log if "Too many open files" in line]
            print(f"'Too many open files' in the log: {len(exhausted)} lines")
            if exhausted:
                failures.append(f"the server ran out of descriptors {len(exhausted)} times: {exhausted[0][:300]}")
        except (RuntimeError, OSError) as e:
            failures.append(str(e))
        finally:
            end_server(server, log, failures)
            many.stop()
            once.stop()
            drop_database(uri, database)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
