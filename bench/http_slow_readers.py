#!/usr/bin/python3
"""A 61st reader of a long list beside 60 clients that asked for the same list and never read
it: the time to its head (first byte) and to its whole answer, alone and beside them, for each
server binary given (the same seeded readings, the same machine, the same run).

Usage: bench/http_slow_readers.py [--rounds N] [--lists [--stalled N] [--traffic N]]
                                  [--one-account N [--seconds S]]
                                  [--accounts A [--each K] [--descriptors L] [--reads R] [--short-reads R]
                                   [--import-mib M] [--login-addresses N [--login-each K]]] NAME=SERVER_BINARY...
  e.g. bench/http_slow_readers.py before=/tmp/zav_server_before after=build/release/zav_server/zav_server
The database comes from ZAV_BENCH_MONGODB_URI, else the checkout's shared test server. Needs
pymongo and PyJWT. The answer is one device's 1,000 readings of 100 values (6.2 MB); the
helpers are those of the check tools/hostile_client/slow_reader.py.

For each binary and round: the 61st alone; then 60 stalled clients and the 61st sent one
second after them (while the server reads their answers from the database), and again once
their answers are read (the server's temporary files have stopped growing, at most 25 s); the
stalled clients then leave. Prints one line per measurement and the load average.

With --lists, instead, the lists' measures of the check `slow_reader.py --lists` for each binary
and round: 20,000 devices imported (about 200 bytes of metadata each: a 12.9 MiB list); the
time of GET /api/devices read alone; 100 clients of a devices:read account that ask for it and
never read, for 25 s: the most growth of the server's resident memory, and one reader's time for
the whole list beside them; then with 1 KB of metadata on every device and exchange logs of 100
of them, 50 GET /api/devices/traffic-stats?limit=100 at once: the most growth, and the resident
memory 30 s after them against the start.

With --one-account N, instead: 20,000 devices imported (a 12.9 MiB list); N connections of one
devices:read account (4 KiB receive buffers) send GET /api/devices and each read one byte a
second; 10 s and 25 s after they began, another account reads the whole list: its time. Over the
S seconds (default 40), the most growth of the server's resident memory, the most descriptors it
held, and the most answer files it held open with their bytes on disk; and the statuses the N
got (from the bytes they read).

With --accounts A, instead: the same 20,000 devices; A devices:read accounts, K connections each
(4 by default), send GET /api/devices and each read 4 KiB a second, the server under `prlimit
--nofile=L` (400 by default); --settle seconds after they began (5), another account reads the
whole list --reads times one after another (16) and then its first 2,000 devices (`?limit=2000`)
--short-reads times (8): each read's status, whether it is whole (byte for byte the one read
alone) and its seconds; then, with --import-mib M, an operator's import of a valid M MiB sheet
(POST /api/devices/import-xls, a token with devices:import): its answer and seconds; an
administrator's GET /api/status every 5 s meanwhile (the slowest). With --renew, a reader the server closes connects and asks again at once
(within the second). With --writing N, before those reads, an account holding the permission of
--door (devices, events, readings, users: bench/slow_readers_doors.py) reads that list whole N
times while its writers write (devices: an operator deletes the device first in the order of "_id"
one after another; --deleting N is --door devices --writing N): the rows that existed throughout
each read missing from it, and those twice. With --login-addresses N, in
place of the readers, N loopback addresses keep 16 logins each (--login-each) without a token going
(tools/hostile_client/login_gone.py's flood) while the same reads are made. --keep-log DIR keeps
each server's log there, for the causes of a slow answer.
"""

import argparse
import contextlib
import http.client
import os
import resource
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "hostile_client"))
import slow_reader as sr  # noqa: E402
from hostile_client import get_status, test_database  # noqa: E402


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def stop(server, log, uri, database):
    """Ends the server and drops its database."""
    from pymongo import MongoClient
    server.terminate()
    server.wait()
    log.close()
    MongoClient(uri).drop_database(database)


@contextlib.contextmanager
def served(binary, uri, kind, descriptors=None, keep_log=None):
    """A server of `binary` on a free port, its TMPDIR a spool folder and its database its own:
    gives (server, port, spool, database); ends it and drops the database after, its log first
    copied to the path `keep_log` when given."""
    port = sr.free_port()
    database = f"zav_bench_{kind}_{port}_{os.getpid()}"
    with tempfile.TemporaryDirectory() as work, sr.spool_folder(work) as (spool, why_not):
        if not spool:
            raise SystemExit(why_not)
        server, log = sr.start_server(binary, uri, database, port, work, "slow", descriptors=descriptors,
                                      env={"TMPDIR": spool})
        try:
            yield server, port, spool, database
        finally:
            stop(server, log, uri, database)
            if keep_log:
                shutil.copyfile(os.path.join(work, "server.log"), keep_log)


def run_binary(name, binary, uri, rounds):
    port = sr.free_port()
    database = f"zav_bench_slow_{port}_{os.getpid()}"
    sr.seed(uri, database)
    bearer = sr.token("slow")
    stalled = sr.stalled_bearers("slow", ["readings:read"], sr.STALLED)
    with tempfile.TemporaryDirectory() as work, sr.spool_folder(work) as (spool, why_not):
        if not spool:
            raise SystemExit(why_not)
        server, log = sr.start_server(binary, uri, database, port, work, spool)
        try:
            def up():
                try:
                    return sr.timed_get(port, sr.DEVICE, bearer)[2] == 200
                except OSError:
                    return False
            sr.wait_for(up, 30)
            for r in range(rounds):
                head, whole, status, body, outcome = sr.timed_get(port, sr.DEVICE, bearer)
                print(f"{name} round {r + 1} alone: {status} {outcome} {len(body or b'')} bytes, "
                      f"head {head:.3f} s, whole {whole:.3f} s (load {load()})", flush=True)
                for when in ("1 s after", "after their answers were read"):
                    # Each of an account of its own: one account's answers at once are bounded.
                    clients = [sr.stalled_client(port, sr.DEVICE, b) for b in stalled]
                    if when == "1 s after":
                        time.sleep(1)
                        spooled = "-"
                    else:
                        spooled = sr.wait_spooled(server.pid, spool, sr.STALLED, sr.SPOOL_BOUND)
                        spooled = "not within the bound" if spooled is None else f"{spooled:.1f} s"
                    head, whole, status, body, outcome = sr.timed_get(port, sr.DEVICE, bearer)
                    print(f"{name} round {r + 1} beside {sr.STALLED} stalled, {when} (read: {spooled}): {status} "
                          f"{outcome}, head {head:.3f} s, whole {whole:.3f} s (load {load()})", flush=True)
                    for c in clients:
                        c.close()
                    sr.wait_for(lambda: not sr.spool_files(server.pid, spool), 10)
                    time.sleep(1)
        finally:
            stop(server, log, uri, database)


def run_lists(name, binary, uri, rounds, stalled, traffic):
    from pymongo import MongoClient
    with served(binary, uri, "lists") as (server, port, spool, database):
        importer = sr.token("slow", ["devices:read", "devices:import"], "importer")
        reader = sr.token("slow", ["devices:read"], "reader")
        scheduler = sr.token("slow", ["schedules:read"], "scheduler")
        sr.wait_for(lambda: sr.lists_answer(port, reader), 30)
        sr.import_devices(port, importer, sr.LIST_DEVICES, 200)
        print(f"{name}: resident {sr.rss_kib(server.pid) / 1024:.0f} MiB after the import", flush=True)
        for r in range(rounds):
            began = time.monotonic()
            status, want = sr.api_call(port, reader, "GET", "/api/devices")
            alone = time.monotonic() - began
            growth, status2, body, took = sr.unread_lists(port, server.pid, reader, stalled, 25)
            same = "the same list" if body == want else f"not the same list ({len(body)} bytes)"
            print(f"{name} round {r + 1}: alone {status} {len(want) / sr.MiB:.1f} MiB in {alone:.2f} s; "
                  f"{stalled} unread: +{growth:.0f} MiB at most, a reader beside them {status2} in "
                  f"{took:.2f} s, {same} (load {load()})", flush=True)
            sr.wait_for(lambda: not sr.spool_files(server.pid, spool), 30)
            time.sleep(2)
        MongoClient(uri)[database]["devices"].delete_many({})
        ids = sr.import_devices(port, importer, sr.LIST_DEVICES, 1024)
        sr.store_exchange_logs(uri, database, ids[:100])
        sr.api_call(port, scheduler, "GET", "/api/devices/traffic-stats?limit=100")
        for r in range(rounds):
            start = sr.rss_kib(server.pid) / 1024
            most, statuses, kept = sr.traffic_at_once(port, server.pid, scheduler, traffic, sr.TRAFFIC_SETTLE)
            print(f"{name} round {r + 1}: {traffic} traffic statistics at once from {start:.0f} MiB: "
                  f"+{most:.0f} MiB at most, {kept:+.0f} MiB {sr.TRAFFIC_SETTLE:.0f} s after; statuses "
                  f"{sorted(set(map(str, statuses)))} (load {load()})", flush=True)


class OneByteReaders:
    """`count` connections of each of `bearers` that send GET `target` and read `chunk` bytes a
    second each (one by default); with `renew`, one the server closes connects and asks again."""

    def __init__(self, port, bearers, target, count, chunk=1, renew=False):
        self.socks, self.got, self.chunk = [], [], chunk
        self.port, self.target, self.renew, self.renewed, self.owners = port, target, renew, 0, []
        for bearer in bearers:
            for _ in range(count):
                s = sr.stalled_client(port, None, bearer, target)
                s.setblocking(False)
                self.socks.append(s)
                self.got.append(b"")
                self.owners.append(bearer)

    def again(self, i):
        """Connects the i-th reader again (a second at most); None when it could not."""
        self.socks[i].close()
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(1)
        try:
            s.connect(("127.0.0.1", self.port))
            s.sendall(sr.request_bytes(self.target, self.owners[i]))
        except OSError:
            s.close()
            return
        s.setblocking(False)
        self.socks[i] = s
        self.renewed += 1

    def read_one_each(self):
        for i, s in enumerate(self.socks):
            try:
                b = s.recv(self.chunk)
                if len(self.got[i]) < 12:
                    self.got[i] += b
                if not b and self.renew:
                    self.again(i)
            except BlockingIOError:
                pass
            except OSError:
                if self.renew:
                    self.again(i)

    def statuses(self):
        counts = {}
        for g in self.got:
            key = g[9:12].decode(errors="replace") if len(g) >= 12 else "none yet"
            counts[key] = counts.get(key, 0) + 1
        return counts

    def close(self):
        for s in self.socks:
            s.close()


def server_figures(pid, spool):
    """(descriptors, answer files, their bytes on disk) of the server now."""
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    files, disk = 0, 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith(spool + "/"):
                files += 1
                disk += os.stat(f"/proc/{pid}/fd/{fd}").st_blocks * 512
        except OSError:
            pass
    return fds, files, disk


def run_one_account(name, binary, uri, connections, seconds):
    with served(binary, uri, "one") as (server, port, spool, database):
        readers = None
        try:
            importer = sr.token("slow", ["devices:read", "devices:import"], "importer")
            flood = sr.token("slow", ["devices:read"], "flood")
            honest = sr.token("slow", ["devices:read"], "honest")
            sr.wait_for(lambda: sr.lists_answer(port, honest), 30)
            sr.import_devices(port, importer, sr.LIST_DEVICES, 200)
            began = time.monotonic()
            status, want = sr.api_call(port, honest, "GET", "/api/devices")
            print(f"{name}: another account's list alone: {status} {len(want) / sr.MiB:.1f} MiB in "
                  f"{time.monotonic() - began:.2f} s", flush=True)
            sampler = sr.Sampler(server.pid)
            sampler.start()
            start = sr.rss_kib(server.pid)
            readers = OneByteReaders(port, [flood], "/api/devices", connections)
            opened = time.monotonic()
            reads, most = [], [0, 0, 0]

            def honest_read():
                t0 = time.monotonic()
                try:
                    st, body = sr.api_call(port, honest, "GET", "/api/devices", timeout=300)
                    reads.append((t0 - opened, st, body == want, time.monotonic() - t0))
                except OSError as e:
                    reads.append((t0 - opened, str(e), False, time.monotonic() - t0))
            threads = []
            while time.monotonic() - opened < seconds or any(t.is_alive() for t in threads):
                if time.monotonic() - opened > seconds + 300:
                    break
                elapsed = time.monotonic() - opened
                if len(threads) < 2 and elapsed >= (10, 25)[len(threads)]:
                    threads.append(threading.Thread(target=honest_read, daemon=True))
                    threads[-1].start()
                readers.read_one_each()
                most = [max(a, b) for a, b in zip(most, server_figures(server.pid, spool))]
                time.sleep(max(0.0, 1.0 - (time.monotonic() - opened - elapsed)))
            sampler.stopping.set()
            for at, st, same, took in reads:
                print(f"{name}: another account's list {at:.0f} s after the {connections}: {st}, "
                      f"{'the same list' if same else 'NOT the same list'}, whole in {took:.2f} s", flush=True)
            print(f"{name}: {connections} one-byte readers of one account: +{(sampler.most - start) / 1024:.0f} MiB "
                  f"at most, {most[0]} descriptors at most, {most[1]} answer files at most holding "
                  f"{most[2] / sr.MiB:.0f} MiB on disk at most; their statuses {readers.statuses()} "
                  f"(load {load()})", flush=True)
        finally:
            if readers:
                readers.close()


class KeptReading(threading.Thread):
    """Reads `readers` (OneByteReaders) once a second until stopped."""

    def __init__(self, readers):
        super().__init__(daemon=True)
        self.readers, self.stopping = readers, threading.Event()

    def run(self):
        while not self.stopping.is_set():
            began = time.monotonic()
            self.readers.read_one_each()
            self.stopping.wait(max(0.0, 1.0 - (time.monotonic() - began)))


def error_lines(pid, most=6):
    """The server's log lines of level ERROR (read through its standard output), their times left
    out, with their counts: the `most` most frequent."""
    counts = {}
    try:
        with open(os.readlink(f"/proc/{pid}/fd/1"), errors="replace") as f:
            for line in f:
                if " ERROR " in line:
                    text = line.split(" ERROR ", 1)[1].strip()[:200]
                    counts[text] = counts.get(text, 0) + 1
    except OSError:
        return []
    return sorted(counts.items(), key=lambda item: -item[1])[:most]


def timed_get(port, bearer, target, timeout=60):
    """(status, body, seconds to the head, seconds to the end) of one GET; the status a word and
    the body what came when the answer was cut or none came."""
    t0 = time.monotonic()
    head = None
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", target, headers={"Authorization": f"Bearer {bearer}"})
        response = conn.getresponse()
        head = time.monotonic() - t0
        st, body = response.status, response.read()
    except http.client.IncompleteRead as e:  # a 200 cut mid-body
        st, body = "200 cut", e.partial
    except (OSError, http.client.HTTPException) as e:
        st, body = type(e).__name__, b""
    finally:
        conn.close()
    return st, body, head, time.monotonic() - t0


def timed_reads(name, port, bearer, target, want, count, within, label):
    """`count` reads of `target` one after another, each waited for up to 60 s: one line each and
    a summary of those whole within `within` seconds."""
    good = 0
    for i in range(count):
        st, body, head, took = timed_get(port, bearer, target)
        whole = st == 200 and body == want
        good += whole and took <= within
        said = "" if st in (200, "200 cut") else f" {body[:160]!r}"
        head = f"head in {head:.2f} s, " if head is not None else ""
        print(f"{name}: {label} {i + 1}: {st}, {'whole' if whole else f'NOT whole ({len(body)} of {len(want)} bytes)'}"
              f" ({head}end in {took:.2f} s){said} (load {load()})", flush=True)
    print(f"{name}: {label}: {good} of {count} whole within {within:g} s", flush=True)


def reads_while_writing(name, port, bearer, door, count):
    """`count` reads of the whole answer of `door` (slow_readers_doors.py) while its writers write:
    for each, the rows that existed throughout the read (before it and after it) missing from it,
    and those in it twice."""
    for i in range(count):
        before = door.stored()
        stop = threading.Event()
        writers = door.writing_while(stop)
        st, body, _, took = timed_get(port, bearer, door.target, timeout=300)
        stop.set()
        for w in writers:
            w.join(70)
        after = door.stored()
        try:
            got, disorder = (door.answered(body), door.out_of_order(body)) if st == 200 else ([], "-")
        except (ValueError, KeyError, TypeError):
            got, disorder = [], "-"
        seen = {}
        for row in got:
            seen[row] = seen.get(row, 0) + 1
        throughout = before & after
        missing = len(throughout - seen.keys())
        twice = sum(1 for n in seen.values() if n > 1)
        print(f"{name}: whole {door.what} {i + 1} while {door.writing}: {st}, {len(got)} rows in {took:.2f} s, "
              f"writes meanwhile {door.statuses}; of the {len(throughout)} that existed throughout "
              f"{missing} missing, {twice} twice; {disorder} out of the door's order (load {load()})", flush=True)


def door_alone(name, port, db, args):
    """The door of `args.door` with its rows stored, and a token of its permission: its whole answer
    read once before the slow readers begin."""
    from slow_readers_doors import DOORS
    door = DOORS[args.door](port, db)
    door.seed()
    reader = sr.token("slow", [door.permission], "door-reader")
    st, body, _, took = timed_get(port, reader, door.target, timeout=300)
    print(f"{name}: the {door.what} alone: {st}, {len(door.answered(body)) if st == 200 else 0} rows in {took:.2f} s",
          flush=True)
    return door, reader


def run_many_accounts(name, binary, uri, args):
    """`args.accounts` devices:read accounts, `args.each` connections each, read the 20,000-device
    list at 4 KiB a second (or, with `args.login_addresses`, that many addresses each keep 16
    logins without a token going), the server under a limit of `args.descriptors` open files:
    another account's whole list `args.reads` times one after another, its first 2,000 devices
    `args.short_reads` times, an operator's import of `args.import_mib` MiB, and an
    administrator's GET /api/status every 5 s meanwhile."""
    import multiprocessing
    from held_memory import send_sheet, valid_sheet
    from login_flood import flood
    from login_gone import address
    from pymongo import MongoClient
    keep_log = os.path.join(args.keep_log, f"{name}-{int(time.time())}.log") if args.keep_log else None
    with served(binary, uri, "many", args.descriptors, keep_log) as (server, port, spool, database):
        readers, kept, stop, workers = None, None, multiprocessing.Event(), []
        try:
            importer = sr.token("slow", ["devices:read", "devices:import"], "importer")
            honest = sr.token("slow", ["devices:read"], "honest")
            sr.wait_for(lambda: sr.lists_answer(port, honest), 30)
            sr.import_devices(port, importer, sr.LIST_DEVICES, 200)
            began = time.monotonic()
            status, want = sr.api_call(port, honest, "GET", "/api/devices")
            alone = time.monotonic() - began
            _, short = sr.api_call(port, honest, "GET", "/api/devices?limit=2000")
            print(f"{name}: another account's list alone: {status}, {len(want)} bytes in {alone:.2f} s; "
                  f"of 2,000 devices {len(short)} bytes", flush=True)
            door, reader = door_alone(name, port, MongoClient(uri)[database], args) if args.writing else (None, None)
            if args.login_addresses:
                results = multiprocessing.Queue()
                sources = [address(i) for i in range(args.login_addresses)]
                workers = [multiprocessing.Process(target=flood, args=(port, p * 10_000_000, args.login_each, stop,
                                                                        results, None, sources[p::2]))
                           for p in range(2)]
                for w in workers:
                    w.start()
                attack = f"{args.login_addresses} addresses x {args.login_each} logins without a token"
            else:
                bearers = [sr.token("slow", ["devices:read"], f"flood-{i}") for i in range(args.accounts)]
                readers = OneByteReaders(port, bearers, "/api/devices", args.each, chunk=4096, renew=args.renew)
                kept = KeptReading(readers)
                kept.start()
                attack = (f"{args.accounts} accounts x {args.each} readers at 4 KiB/s"
                          + (", connecting again when closed" if args.renew else ""))
            opened, statuses, probing = time.monotonic(), [], threading.Event()

            def status_probes():
                while not probing.wait(5):
                    asked = time.monotonic() - opened
                    try:
                        took, line = get_status(port, 60)
                    except OSError:
                        took, line = 60.0, "no answer"
                    statuses.append((asked, line or "no answer within 60 s", took))
            prober = threading.Thread(target=status_probes, daemon=True)
            prober.start()
            time.sleep(args.settle)
            print(f"{name}: beside {attack}, limit {args.descriptors} (server descriptors "
                  f"{len(os.listdir(f'/proc/{server.pid}/fd'))}):", flush=True)
            if door:
                reads_while_writing(name, port, reader, door, args.writing)
            timed_reads(name, port, honest, "/api/devices", want, args.reads, 5, "another account's whole list")
            timed_reads(name, port, honest, "/api/devices?limit=2000", short, args.short_reads, 2,
                        "another account's list of 2,000")
            if args.import_mib:
                sheet = valid_sheet(int(args.import_mib * sr.MiB))
                st, body, took = send_sheet(port, importer, sheet[0], timeout=120)
                print(f"{name}: an operator's {args.import_mib:g} MiB import ({sheet[1]} devices): {st} in {took:.2f} s "
                      f"{body[:120]!r}", flush=True)
            probing.set()
            prober.join(70)
            slowest = max(statuses, key=lambda s: s[2], default=None)
            if slowest:
                print(f"{name}: GET /api/status every 5 s: {len(statuses)}, slowest {slowest[1]} in {slowest[2]:.2f} s",
                      flush=True)
            errors = error_lines(server.pid)
            print(f"{name}: the server's error lines: " + ("; ".join(f"{n} x {line}" for line, n in errors) or "none"),
                  flush=True)
            if readers:
                print(f"{name}: {attack}: their first statuses {readers.statuses()}, connected again "
                      f"{readers.renewed} times (load {load()})", flush=True)
        finally:
            stop.set()
            for w in workers:
                w.join(30)
            if kept:
                kept.stopping.set()
                kept.join(5)
            if readers:
                readers.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--lists", action="store_true")
    # Fewer for a build that holds each answer whole, on a machine short of memory.
    parser.add_argument("--stalled", type=int, default=sr.LIST_STALLED)
    parser.add_argument("--traffic", type=int, default=sr.TRAFFIC_AT_ONCE)
    parser.add_argument("--one-account", type=int, default=0)
    parser.add_argument("--seconds", type=float, default=40.0)
    parser.add_argument("--accounts", type=int, default=0, help="devices:read accounts of 4 KiB/s list readers")
    parser.add_argument("--each", type=int, default=4, help="readers of each of --accounts")
    parser.add_argument("--descriptors", type=int, default=400, help="the server's open files with --accounts")
    parser.add_argument("--login-addresses", type=int, default=0,
                        help="with --accounts: in place of the readers, this many addresses x 16 logins without a token")
    parser.add_argument("--login-each", type=int, default=16,
                        help="with --login-addresses: the keep-alive connections of each address sending logins")
    parser.add_argument("--reads", type=int, default=16, help="with --accounts: another account's whole lists")
    parser.add_argument("--short-reads", type=int, default=8, help="with --accounts: its lists of 2,000 devices")
    parser.add_argument("--import-mib", type=float, default=0, help="with --accounts: an operator's import after them")
    parser.add_argument("--renew", action="store_true", help="with --accounts: a reader closed connects again")
    parser.add_argument("--door", choices=["devices", "events", "readings", "users"], default="devices",
                        help="with --writing: the list read whole while others write (slow_readers_doors.py)")
    parser.add_argument("--writing", type=int, default=0,
                        help="with --accounts: whole answers of --door read first while others write")
    parser.add_argument("--deleting", type=int, default=0, help="the same as --door devices --writing N")
    parser.add_argument("--settle", type=float, default=5, help="with --accounts: seconds before the reads")
    parser.add_argument("--keep-log", help="with --accounts: a folder that keeps each server's log (NAME-TIME.log)")
    parser.add_argument("servers", nargs="+")
    args = parser.parse_args()
    if args.deleting:
        args.door, args.writing = "devices", args.deleting
    # The clients' sockets, and the server's (it inherits the limit).
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    uri = os.environ.get("ZAV_BENCH_MONGODB_URI") or test_database()
    print(f"cores {os.cpu_count()}, load {load()}", flush=True)
    for item in args.servers:
        name, binary = item.split("=", 1)
        if args.accounts or args.login_addresses:
            run_many_accounts(name, binary, uri, args)
        elif args.one_account:
            run_one_account(name, binary, uri, args.one_account, args.seconds)
        elif args.lists:
            run_lists(name, binary, uri, args.rounds, args.stalled, args.traffic)
        else:
            run_binary(name, binary, uri, args.rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
