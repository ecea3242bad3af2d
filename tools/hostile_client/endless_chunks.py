#!/usr/bin/env python3
"""Chunked bodies whose chunk line or trailer never ends, against the server binary, on loopback.

Starts the server, then:
- one connection without a token at a time, at full speed, for each route (GET /api/status,
  POST /api/auth/login) and each kind (an endless chunk extension "1;eee...", an endless hex
  chunk size "fff...", an endless trailer "0\\r\\nX-T: ttt..."): it must be answered (400 for a
  chunk line, 431 for a trailer) or closed within --within seconds of its first body byte, and
  the server's resident memory must grow at most --most-growth-mib meanwhile;
- with --connections N: N such connections in --processes processes, each sending --rate bytes a
  second for --seconds, the kinds and routes in turn, each connecting again once answered; the
  server's growth at most --many-growth-mib;
- honest chunked requests: a login whose body comes in chunks with short extensions and a
  two-field trailer is answered as the same login unchunked, and a --sheet-mib spreadsheet import
  sent chunked in 4 KiB chunks, each with a short extension, is answered 201;
- with --exact N: a chunk line of exactly its limit (4,096 bytes as the front counts it: its size,
  extension and line end with the line end before it) and one a byte longer, a trailer of exactly
  a head's limit (16,384 bytes of field lines as sent) and one a byte longer, each on GET
  /api/status sent whole and in 1-byte pieces (a pause of 2 ms before each of the 8 bytes that
  end the line or trailer), N times each, and split in two at every position (2 ms between the
  parts), N connections at once: each must be answered alike (read: 200; past: 400 for the line, 431 for
  the trailer). --only-exact runs this alone; --exact-contested runs it while the --connections
  trickling connections contest the room (for --seconds).

Usage: endless_chunks.py SERVER [--within S] [--most-growth-mib M] [--connections N] ...
The database comes from ZAV_TEST_MONGODB_URI, else the checkout's shared test server; when
neither is there the check is skipped (exit 77).
"""

import argparse
import collections
import concurrent.futures
import json
import multiprocessing
import os
import re
import resource
import select
import socket
import sys
import tempfile
import time
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_client import (SKIP, arguments_and_database, end_server, free_port, read_until_closed,  # noqa: E402
                            report, start_server, wait_listening)
from held_memory import MiB, Sampler, accounts, request, rss_kib, server_env, valid_sheet  # noqa: E402

SECRET = "chunks"
ROUTES = {
    "status": b"GET /api/status HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
    "login": (b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              b"Transfer-Encoding: chunked\r\n\r\n"),
}
# What comes after the head, and the byte repeated after it without end.
KINDS = {"extension": (b"1;", b"e"), "size": (b"", b"f"), "trailer": (b"1\r\n{\r\n0\r\nX-T: ", b"t")}
EXPECTED = {"extension": 400, "size": 400, "trailer": 431}


def status_of(raw):
    match = re.match(rb"HTTP/1\.1 (\d{3})", raw)
    return int(match.group(1)) if match else 0


def full_speed(port, route, kind, most):
    """One connection sending `kind` on `route` as fast as it can: its answer's status (0: closed
    without one, None: neither within `most` s), the seconds from its first body byte, the bytes
    sent."""
    prefix, filler = KINDS[kind]
    block = filler * 65536
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(ROUTES[route])
        started = time.monotonic()
        s.setblocking(False)
        sent, pending = 0, prefix + block
        while time.monotonic() - started < most:
            readable, writable, _ = select.select([s], [s], [], 0.1)
            if readable:
                raw, _ = read_until_closed(s, 2)
                return status_of(raw), time.monotonic() - started, sent
            if writable:
                try:
                    n = s.send(pending)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    return 0, time.monotonic() - started, sent
                sent += n
                pending = pending[n:] or block
        return None, time.monotonic() - started, sent


def trickle(port, count, rate, seconds, first, answers, lock):
    """`count` connections, each sending `rate` bytes a second of an endless chunk line or trailer,
    the kinds and routes in turn from `first`; one answered or closed connects again. Counts the
    answers by status in `answers` (a managed dict, under `lock`)."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    plans = [(route, kind) for route in ROUTES for kind in KINDS]
    conns, turn = {}, first

    def connect():
        nonlocal turn
        route, kind = plans[turn % len(plans)]
        turn += 1
        s = socket.socket()
        try:
            s.connect(("127.0.0.1", port))
            s.sendall(ROUTES[route] + KINDS[kind][0])
        except OSError:
            s.close()
            return
        s.setblocking(False)
        conns[s.fileno()] = (s, KINDS[kind][1])

    for _ in range(count):
        connect()
    tick, end = 0.1, time.monotonic() + seconds
    piece = max(1, int(rate * tick))
    while time.monotonic() < end:
        began = time.monotonic()
        poller = select.poll()
        for fd in conns:
            poller.register(fd, select.POLLIN)
        for fd, _ in poller.poll(0):
            s, _ = conns.pop(fd)
            try:
                raw = s.recv(4096)
            except OSError:
                raw = b""
            status = status_of(raw)
            with lock:
                key = str(status)
                answers[key] = answers.get(key, 0) + 1
            s.close()
            connect()
        for fd, (s, filler) in list(conns.items()):
            try:
                s.send(filler * piece)
            except OSError:
                pass
        time.sleep(max(0.0, tick - (time.monotonic() - began)))
    for s, _ in conns.values():
        s.close()


# A chunk line or trailer at its limit and a byte past it: (name, body after the head, where the
# line or trailer ends in it, the status it gets).
EXACT_HEAD = b"GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"


def exact_cases():
    def line(size):  # a later chunk's line: the line end before it, "1;", its extension, its line end
        return b"1\r\nz\r\n1;" + b"e" * (size - 6) + b"\r\nz\r\n0\r\n\r\n", 4 + size

    def trailer(size):  # three field lines of `size` bytes as sent, then the blank line
        fields = b"X-F001: f\r\nX-F002: f\r\n"
        return b"1\r\nz\r\n0\r\n" + fields + b"X-T: " + b"t" * (size - len(fields) - 7) + b"\r\n\r\n", 9 + size

    return [("chunk line 4,096", *line(4096), 200), ("chunk line 4,097", *line(4097), 400),
            ("trailer 16,384", *trailer(16384), 200), ("trailer 16,385", *trailer(16385), 431)]


def exact_send(port, body, pieces):
    """Sends EXACT_HEAD and `body` in `pieces` ((offset, pause before it) in order): the status of
    the answer (0: closed without one)."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(EXACT_HEAD)
        try:
            for n, (at, pause) in enumerate(pieces):
                if pause:
                    time.sleep(pause)
                s.sendall(body[at:pieces[n + 1][0] if n + 1 < len(pieces) else len(body)])
        except OSError:
            pass
        try:
            raw, _ = read_until_closed(s, 20)
        except OSError:
            raw = b""
    return status_of(raw)


def exact_limits(port, at_once, failures):
    """Each case of exact_cases() whole and byte by byte `at_once` times, and split at every
    position, `at_once` connections at a time: the answers by case and way."""
    jobs = []
    for name, body, end, expected in exact_cases():
        jobs += [(name, "whole", body, [(0, 0)])] * at_once
        jobs += [(name, "1-byte pieces", body,
                  [(at, 0.002 if end - 8 <= at < end else 0) for at in range(len(body))])] * at_once
        jobs += [(name, "split", body, [(0, 0), (k, 0.002)]) for k in range(1, len(body))]
    answers = collections.defaultdict(collections.Counter)
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(at_once) as pool:
        for (name, way, _, _), status in zip(jobs, pool.map(lambda j: exact_send(port, j[2], j[3]), jobs)):
            answers[(name, way)][status] += 1
    print(f"{len(jobs)} requests at the limits, {at_once} at once, in {time.monotonic() - started:.1f} s:")
    for name, body, _, expected in exact_cases():
        ways = {way: dict(answers[(name, way)]) for way in ("whole", "1-byte pieces", "split")}
        print(f"  {name} ({len(body)} body bytes, expected {expected}): "
              + "; ".join(f"{way} {counts}" for way, counts in ways.items()))
        wrong = {way: c for way, c in ways.items() if set(c) != {expected}}
        if wrong:
            failures.append(f"{name}: answered {wrong}, not {expected} alone")


def start_trickles(port, args):
    """The trickling connections of --connections, --processes, --rate and --seconds, started: the
    processes, their answers by status (a managed dict), the connections in all, and the manager
    and lock (kept: the processes use them until they end)."""
    manager = multiprocessing.Manager()
    answers, lock = manager.dict(), manager.Lock()
    per = max(1, args.connections // args.processes)
    workers = [multiprocessing.Process(target=trickle, args=(port, per, args.rate, args.seconds, i, answers, lock))
               for i in range(args.processes)]
    for w in workers:
        w.start()
    return types.SimpleNamespace(workers=workers, answers=answers, count=per * args.processes, manager=manager,
                                 lock=lock)


def end_trickles(workers, seconds):
    for w in workers:
        w.join(seconds + 60)
        if w.is_alive():
            w.kill()


def chunked(body, size, extension=b""):
    """`body` in chunks of `size` bytes, each with `extension` after its size."""
    out = bytearray()
    for at in range(0, len(body), size):
        part = body[at:at + size]
        out += b"%x%s\r\n" % (len(part), extension) + part + b"\r\n"
    return bytes(out)


def chunked_request(port, method, path, body, headers, trailer=b"", extension=b"", size=4096, timeout=120):
    """Status and body of a request whose body is sent chunked, with `trailer` after the last chunk."""
    head = f"{method} {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n"
    head += "".join(f"{name}: {value}\r\n" for name, value in headers) + "\r\n"
    sent = head.encode() + chunked(body, size, extension) + b"0" + extension + b"\r\n" + trailer + b"\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(sent)
        raw, _ = read_until_closed(s, timeout)
    return status_of(raw), raw.partition(b"\r\n\r\n")[2]


def without_token(answer):
    """A login's answer without what differs from one login to the next (the token, its expiry and
    the account's last login)."""
    try:
        value = json.loads(answer)
    except ValueError:
        return answer
    if isinstance(value, dict):
        value.pop("token", None)
        value.pop("expires_at", None)
        if isinstance(value.get("user"), dict):
            value["user"] = {k: v for k, v in value["user"].items() if "login" not in k}
    return value


def honest_checks(port, login_body, importer, sheet_mib, failures):
    """A chunked login with a two-field trailer answered as the unchunked one; a chunked import."""
    json_type = [("Content-Type", "application/json")]
    plain_status, plain_answer, _ = request(port, "POST", "/api/auth/login", login_body, json_type)
    status, answer = chunked_request(port, "POST", "/api/auth/login", login_body, json_type,
                                     trailer=b"X-Trace: 1\r\nX-Sent-By: probe\r\n", extension=b";n=1", size=7)
    same = status == plain_status and without_token(answer) == without_token(plain_answer)
    print(f"login: unchunked {plain_status}, chunked with a two-field trailer {status} "
          f"({'the same answer' if same else 'a different answer'})")
    if not same:
        print(f"  unchunked {without_token(plain_answer)}\n  chunked {without_token(answer)}")
    if plain_status != 200 or not same:
        failures.append(f"chunked login: {status} {answer[:200]!r} against {plain_status} {plain_answer[:200]!r}")
    if sheet_mib <= 0:
        return
    sheet, devices = valid_sheet(int(sheet_mib * MiB))
    started = time.monotonic()
    status, answer = chunked_request(port, "POST", "/api/devices/import-xls", sheet,
                                     [("Authorization", f"Bearer {importer}"),
                                      ("Content-Type", "multipart/form-data; boundary=b")],
                                     extension=b";part=x", size=4096, timeout=600)
    print(f"import of a {sheet_mib:g} MiB sheet ({devices} devices) in 4 KiB chunks with an extension: {status} "
          f"in {time.monotonic() - started:.1f} s {answer[:100]!r}")
    if status != 201:
        failures.append(f"chunked import: {status} {answer[:200]!r}")


def endless_checks(port, server, args, failures):
    """The endless lines and trailers at full speed and trickled, then the honest requests."""
    login_body, _, importer = accounts(port, SECRET)
    sampler = Sampler(server.pid)
    sampler.start()
    for route in ROUTES:
        for kind in KINDS:
            time.sleep(0.5)
            before = rss_kib(server.pid)
            sampler.reset()
            status, took, sent = full_speed(port, route, kind, args.give_up or max(args.within * 4, 20))
            grown = (sampler.most - before) / 1024
            print(f"{route} {kind}: {status} {took:.2f} s after the first body byte, {sent / MiB:.1f} MiB "
                  f"sent, +{grown:.1f} MiB")
            if status is None or took > args.within:
                failures.append(f"{route} {kind}: not ended within {args.within:g} s ({status}, {took:.1f} s)")
            elif status != EXPECTED[kind]:
                failures.append(f"{route} {kind}: answered {status}, not {EXPECTED[kind]}")
            if grown > args.most_growth_mib:
                failures.append(f"{route} {kind}: grew {grown:.0f} MiB")
    if args.connections:
        time.sleep(1)
        before = rss_kib(server.pid)
        sampler.reset()
        trickles = start_trickles(port, args)
        end_trickles(trickles.workers, args.seconds)
        answers, count = trickles.answers, trickles.count
        grown = (sampler.most - before) / 1024
        print(f"{count} connections at {args.rate} B/s for {args.seconds:g} s: +{grown:.0f} MiB "
              f"at most; answers by status {dict(sorted(dict(answers).items()))}")
        if grown > args.many_growth_mib:
            failures.append(f"{count} trickling connections: grew {grown:.0f} MiB")
    honest_checks(port, login_body, importer, args.sheet_mib, failures)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--within", type=float, default=5.0, help="seconds from the first body byte to the end")
    parser.add_argument("--most-growth-mib", type=float, default=64.0, help="for one full-speed connection")
    parser.add_argument("--give-up", type=float, help="seconds a full-speed connection sends at most "
                        "(default: four times --within, at least 20)")
    parser.add_argument("--connections", type=int, default=0, help="trickling connections (0: none)")
    parser.add_argument("--processes", type=int, default=4)
    parser.add_argument("--rate", type=int, default=10_000, help="bytes a second of each trickling connection")
    parser.add_argument("--seconds", type=float, default=30.0, help="of the trickle")
    parser.add_argument("--many-growth-mib", type=float, default=256.0)
    parser.add_argument("--descriptors", type=int, default=4096)
    parser.add_argument("--sheet-mib", type=float, default=2.0, help="the honest chunked import (0: none)")
    parser.add_argument("--exact", type=int, default=0, help="connections at once at the exact limits (0: none)")
    parser.add_argument("--only-exact", action="store_true", help="the exact limits alone")
    parser.add_argument("--exact-contested", action="store_true",
                        help="the exact limits beside the trickling connections of --connections")
    args, uri = arguments_and_database(parser)
    if not uri:
        return SKIP

    failures = []
    port = free_port()
    with tempfile.TemporaryDirectory() as work:
        server, log = start_server(args.server, uri, f"zav_chunks_{port}_{os.getpid()}", port, work, SECRET,
                                   args.descriptors, server_env(None))
        try:
            if not wait_listening(port, failures):
                raise RuntimeError("the server did not start")
            if args.exact:
                contest = start_trickles(port, args) if args.exact_contested else None
                exact_limits(port, args.exact, failures)
                if contest:
                    end_trickles(contest.workers, args.seconds)
                    print(f"  beside {contest.count} trickling connections at {args.rate} B/s for {args.seconds:g} s: "
                          f"their answers by status {dict(sorted(dict(contest.answers).items()))}")
            if not args.only_exact:
                endless_checks(port, server, args, failures)
            if server.poll() is not None:
                failures.append(f"the server ended with {server.returncode}")
        except RuntimeError as e:
            failures.append(str(e))
        finally:
            end_server(server, log, failures)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
