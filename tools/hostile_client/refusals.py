#!/usr/bin/env python3
"""Clients refused as fast as they can, against a running server binary on loopback: what their
refusals cost the event log and the server's memory.

Starts the server on a database of its own and checks, in turn:

- an ordinary refusal: one GET /api/devices with a token without permissions leaves exactly one
  access_denied entry, with the fields and texts of any refusal and no count;
- HTTP: --connections keep-alive connections of one account without permissions pipeline
  GET /api/devices (devices:read, which they lack) for --seconds, reading every answer; the
  event log gains at most --most-entries entries for them, and once their counts are flushed
  the refusals its entries stand for (an entry with "refusals" stands for that many, any other
  for one) are exactly the 403 answers the clients got. Meanwhile another account's single
  refusal still leaves its own entry;
- the live channel: as many /ws connections of that account send {"type":"stop_scheduler",
  "data":null} as fast as they can for --seconds, reading what comes back; the event log gains
  at most --most-entries entries for them, standing for at least the refusals the clients were
  told of ("Недостаточно прав").

Prints the server's resident memory (VmRSS, every 0.1 s) before and at most during each flood,
and after it: the benchmark's figures (bench/http_refusals.sh), never checked here.

Usage: refusals.py SERVER_BINARY [--seconds S] [--connections N] [--most-entries N]
The database comes from ZAV_TEST_MONGODB_URI, else the checkout's shared test server; when
neither is there the check is skipped (exit 77). Needs pymongo and PyJWT.
"""

import argparse
import base64
import multiprocessing
import os
import socket
import sys
import tempfile
import threading
import time

from held_memory import Sampler, rss_kib, server_env
from hostile_client import (SKIP, arguments_and_database, bodiless_answers, drop_database, end_server, free_port,
                            report, start_server, token, wait_listening)

SECRET = "refusals"
# A pipelined batch: sent at once, then its answers read.
BATCH = 256
# How long the counts may take to reach the event log after a flood: the server's window
# (5 s) and a busy machine's slack.
FLUSH_WITHIN = 30


def entries(uri, database, user):
    """The access_denied entries of `user`, oldest first."""
    from pymongo import MongoClient
    with MongoClient(uri, serverSelectionTimeoutMS=10_000) as client:
        found = client[database]["event_logs"].find({"action": "access_denied", "user_id": user},
                                                     sort=[("timestamp", 1)], batch_size=10_000)
        return list(found)


def refusals_of(entry):
    details = entry.get("details") or {}
    return int(details.get("refusals", 1))


def wait_entries(uri, database, user, done, most=FLUSH_WITHIN):
    """`user`'s entries once done(entries) holds, or as they are after `most` seconds."""
    end = time.monotonic() + most
    while True:
        found = entries(uri, database, user)
        if done(found) or time.monotonic() > end:
            return found
        time.sleep(0.25)


def http_refused(port, bearer, seconds, answered):
    """One keep-alive connection pipelining GET /api/devices in batches for `seconds`, reading
    every answer; adds the 403 answers to `answered`."""
    request = (f"GET /api/devices HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {bearer}\r\n\r\n").encode()
    batch = request * BATCH
    end = time.monotonic() + seconds
    refused = 0
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        while time.monotonic() < end:
            s.sendall(batch)
            refused += bodiless_answers(s, BATCH).count(b"HTTP/1.1 403 ")
    answered.append(refused)


def ws_refused(port, bearer, seconds, told):
    """One live channel sending stop_scheduler as fast as it can for `seconds`, while a thread
    reads what comes back; adds the refusals it was told of to `told`."""
    key = base64.b64encode(os.urandom(16)).decode()
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall((f"GET /ws?token={bearer} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("the live channel closed at its handshake")
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError(f"the live channel refused: {head[:200]!r}")
    counted = {"told": head.partition(b"\r\n\r\n")[2].count("Недостаточно прав".encode())}

    def read():
        tail = b""
        try:
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    return
                both = tail + chunk
                counted["told"] += both.count("Недостаточно прав".encode()) - tail.count("Недостаточно прав".encode())
                tail = both[-64:]
        except OSError:
            return

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    payload = b'{"type":"stop_scheduler","data":null}'
    frame = bytes([0x81, 0x80 | len(payload)]) + b"\0\0\0\0" + payload  # a zero mask: sent as it is
    batch = frame * 1024
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            s.sendall(batch)
    except OSError:
        pass
    # What the server answers to the commands in flight comes within a moment.
    time.sleep(1)
    s.shutdown(socket.SHUT_RDWR)
    s.close()
    reader.join(10)
    told.append(counted["told"])


def flood(kind, port, bearer, seconds, connections, pid):
    """Runs `connections` clients of `kind` for `seconds`: (their count of refusals, the most
    memory meanwhile in KiB)."""
    sampler = Sampler(pid)
    sampler.start()
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    processes = [context.Process(target=client, args=(kind, port, bearer, seconds, results), daemon=True)
                 for _ in range(connections)]
    for p in processes:
        p.start()
    counts = []
    try:
        for _ in processes:
            counts.append(results.get(timeout=seconds + 60))
    finally:
        for p in processes:
            p.join(10)
            if p.is_alive():
                p.kill()
        sampler.stopping.set()
        most = sampler.most
    failed = [c for c in counts if isinstance(c, str)]
    if failed:
        raise RuntimeError(f"{kind}: {len(failed)} of the clients failed: {failed[0]}")
    return sum(counts), most


def client(kind, port, bearer, seconds, results):
    """One flooding client in a process of its own: its count of refusals, or its error, into
    `results`."""
    counts = []
    try:
        (http_refused if kind == "http" else ws_refused)(port, bearer, seconds, counts)
        results.put(counts[0])
    except Exception as e:  # noqa: BLE001 - handed to the parent, which reports it
        results.put(f"{type(e).__name__}: {e}")


def check_single(uri, database, port, bearer, user, failures, during=""):
    """One refused request of `user`: exactly one entry, the fields of any refusal, no count."""
    before = len(entries(uri, database, user))
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall((f"GET /api/devices HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                   f"Authorization: Bearer {bearer}\r\n\r\n").encode())
        status = s.recv(4096).split(b"\r\n", 1)[0]
    if not status.startswith(b"HTTP/1.1 403"):
        failures.append(f"a single refusal{during} was answered {status!r}")
        return
    found = wait_entries(uri, database, user, lambda e: len(e) > before, 10)
    if len(found) != before + 1:
        failures.append(f"a single refusal{during} left {len(found) - before} entries")
        return
    entry = found[-1]
    want = {"username": user, "action": "access_denied", "entity_type": "auth", "entity_id": "devices:read",
            "entity_name": "Просмотр приборов",
            "details": {"missing_permission": "devices:read", "role_name": "Наблюдатели"}}
    got = {k: entry.get(k) for k in want}
    if got != want:
        failures.append(f"a single refusal{during}: the entry {got} is not {want}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--seconds", type=float, default=6)
    parser.add_argument("--connections", type=int, default=4)
    parser.add_argument("--most-entries", type=int, default=1000)
    args, uri = arguments_and_database(parser)
    if not uri:
        return SKIP

    failures = []
    port = free_port()
    database = f"zav_refusals_{port}_{os.getpid()}"
    flooder = token(SECRET, [], "flooder")
    honest = token(SECRET, [], "honest", role_name="Наблюдатели")
    with tempfile.TemporaryDirectory() as work:
        server, log = start_server(args.server, uri, database, port, work, SECRET, env=server_env(0))
        try:
            if not wait_listening(port, failures):
                return report(failures)
            check_single(uri, database, port, honest, "honest", failures)
            print(f"server at start: {rss_kib(server.pid)} KiB")

            for kind in ("http", "ws"):
                before = rss_kib(server.pid)
                known = len(entries(uri, database, "flooder"))
                side = threading.Thread(
                    target=lambda: (time.sleep(args.seconds / 2),
                                    check_single(uri, database, port, honest, "honest", failures,
                                                 f" beside the {kind} flood")), daemon=True)
                side.start()
                refused, most = flood(kind, port, flooder, args.seconds, args.connections, server.pid)
                side.join(30)
                right_after = rss_kib(server.pid)
                if kind == "http":
                    found = wait_entries(uri, database, "flooder",
                                         lambda e: sum(map(refusals_of, e[known:])) >= refused)
                else:
                    # The commands in flight as the clients closed were refused too: the count
                    # comes in once the window's flush has taken them all.
                    wait_entries(uri, database, "flooder", lambda e: sum(map(refusals_of, e[known:])) >= refused)
                    time.sleep(6)
                    found = entries(uri, database, "flooder")
                new = found[known:]
                journaled = sum(map(refusals_of, new))
                counted = sum(1 for e in new if "refusals" in (e.get("details") or {}))
                settled = rss_kib(server.pid)
                print(f"{kind}: {args.connections} clients for {args.seconds} s were refused {refused} times; "
                      f"{len(new)} new entries ({counted} with a count) standing for {journaled} refusals; "
                      f"memory {before} KiB before, at most {most} KiB (+{(most - before) / 1024:.1f} MiB), "
                      f"{right_after} KiB as they ended, {settled} KiB once journaled "
                      f"(+{(settled - before) / 1024:.1f} MiB)")
                if refused == 0:
                    failures.append(f"{kind}: no client was refused")
                if len(new) > args.most_entries:
                    failures.append(f"{kind}: {len(new)} new entries, more than {args.most_entries}")
                if kind == "http" and journaled != refused:
                    failures.append(f"http: the entries stand for {journaled} refusals, the clients got {refused}")
                if kind == "ws" and journaled < refused:
                    failures.append(f"ws: the entries stand for {journaled} refusals, the clients were told of "
                                    f"{refused}")
            if server.poll() is not None:
                failures.append(f"the server ended with {server.returncode}")
        except Exception as e:  # noqa: BLE001 - reported as a failure with the server's log
            failures.append(f"{type(e).__name__}: {e}")
        finally:
            end_server(server, log, failures)
            drop_database(uri, database)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
