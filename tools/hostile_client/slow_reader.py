#!/usr/bin/env python3
"""Clients that ask for a long list and then read it slowly or not at all, against a running
server binary on loopback.

Starts the server with TMPDIR set to a folder of its own (in shared memory when the disk has
too little room beyond the server's reserve for answer files), stores one device's readings
(an answer of about 6 MB, more than the server holds before it sends the head and than
the socket buffers take), and checks:

- with 60 clients (each of an account of its own: one account's list answers in progress at
  once are bounded) that sent GET /api/readings and never read, and then with 60 that read
  4 KiB a second, a 61st GET of the same readings gets its whole answer, byte for byte the
  answer it gets alone: sent while their answers are read from the database, its head comes
  well before the database's part of theirs is read (it takes its turn before their heads and
  their read-ahead, not behind them); sent once they are read, its head and its end come
  within a few seconds, far below the write time-out that the stalled clients would otherwise
  hold their database cursors for; each, or within ten times what the same request takes
  alone on this machine (measured before the clients come and after they have gone);
- the answers' temporary files never have a name in that folder, and are closed (waited for up
  to a minute) once the clients go away, once an answer whose last stored reading does not read
  has ended incomplete, and once the server is killed with the stalled clients on.

With --lists, instead, over 20,000 stored devices (imported through the API):

- 100 clients, each of an account of its own with devices:read alone, send GET /api/devices and
  never read: the server's resident memory grows by at most 256 MiB while they wait (the whole
  list held for each until the write time-out was +1,788 MiB), and a client beside them that
  reads gets the whole list, byte for byte the one it got alone;
- with 1 KB of metadata on each device and exchange logs of 100 of them, 50
  GET /api/devices/traffic-stats?limit=100 at once (an account with schedules:read) grow it
  by at most 256 MiB, and 30 s after them it is within 64 MiB of where it began.

Usage: slow_reader.py SERVER_BINARY [--lists]
The database comes from ZAV_TEST_MONGODB_URI, else the checkout's shared test server; when
neither is there the check is skipped (exit 77).
Needs pymongo and PyJWT (python3-pymongo, python3-jwt).
"""

import argparse
import contextlib
import datetime
import http.client
import json
import os
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import uuid

from held_memory import Sampler, rss_kib
from hostile_client import database_or_skipped, drop_database, end_server, free_port, report, start_server, token

SKIP = 77
STALLED = 60
# The head within this, the whole answer within that, or ten times what the same request takes
# alone (ALONE_TIMES) where that is more (a loaded machine, measured in the same run): stalled
# clients that held the database's cursor slots until the server's 30-second write time-out
# ended them kept the 61st waiting 31 s for its first byte.
HEAD_BOUND = 5.0
WHOLE_BOUND = 15.0
ALONE_TIMES = 10
# An answer's file is closed once its answer has ended: waited for up to this (a loaded machine's
# threads may be slow to come to it); a file left open stays past any wait.
CLOSE_BOUND = 60.0
# The 61st is sent once the database's part of the 60 stalled answers (380 MB) is read, or
# after this at the latest (a loaded machine may take longer; the 61st then waits for the
# database, not for the stalled clients); well within the server's 30-second write time-out,
# which would otherwise end the stalled clients, and their hold on the database, before the
# 61st is measured.
SPOOL_BOUND = 25.0
# The 61st sent while the stalled answers are read: this long after them, and its head before
# this share of the time their database part takes (measured in the same run, so that the
# bound scales with the machine's load; when it is not read within SPOOL_BOUND, longer than
# that). Served in turn behind them, the 61st gets its head when most of their reading is done.
EARLY_DELAY = 0.3
EARLY_SHARE = 0.5
DEVICE = uuid.UUID("67e55044-10b1-426f-9247-bb680e5fe0c8")
BROKEN = uuid.UUID("0b0e3c1a-1111-4222-8333-944455556666")


# The server writes no answer file while its file system has less free space than the larger
# of 5 % of it and 1 GiB; the stalled answers then go at their clients' pace and hold their
# database cursors, which is what the checks here are not about. Room the two rounds of 60
# stalled answers take beyond that, with a margin.
SPOOL_NEED = 1 << 30


def spool_room(path):
    """Free bytes on the file system of `path` beyond the server's reserve, and its free space
    as a text."""
    fs = os.statvfs(path)
    size, free = fs.f_blocks * fs.f_frsize, fs.f_bavail * fs.f_frsize
    return free - max(size * 5 // 100, 1 << 30), f"{free >> 20} MiB free of {size >> 20} MiB in {path}"


@contextlib.contextmanager
def spool_folder(work):
    """A new folder for the answers' files, removed at the end: in `work` when its file system
    has room for them beyond the server's reserve, else in shared memory (a machine's disk may
    be nearly full). Gives the folder and None, or None and why neither has room."""
    seen = []
    for parent in (work, "/dev/shm"):
        if not os.path.isdir(parent):
            continue
        room, text = spool_room(parent)
        if room >= SPOOL_NEED:
            folder = tempfile.mkdtemp(prefix="spool", dir=parent)
            try:
                yield folder, None
            finally:
                shutil.rmtree(folder, ignore_errors=True)
            return
        seen.append(text)
    yield None, "no file system has room for the answers' files beyond the server's reserve: " + "; ".join(seen)


def seed(uri, database):
    from bson import Binary, Int64
    from pymongo import MongoClient
    readings = MongoClient(uri)[database]["readings"]
    start = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)

    def reading(device, i, data_type="hourly"):
        time_text = (start + datetime.timedelta(hours=i)).strftime("%Y-%m-%dT%H:%M:%SZ")
        values = [{"name": f"V{k}", "value": 1000.0 + i * 0.125 + k, "unit": "м³", "raw_value": Int64(i + k)}
                  for k in range(100)]
        return {"device_id": Binary(device.bytes, 0), "timestamp": time_text, "data_type": data_type,
                "values": values, "status": "ok"}

    readings.insert_many([reading(DEVICE, i) for i in range(1000)])
    # The last reading of the second device has a data type that does not read.
    readings.insert_many([reading(BROKEN, i) for i in range(1000)] + [reading(BROKEN, 1000, Int64(7))])


def request_bytes(target, bearer):
    return f"GET {target} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {bearer}\r\n\r\n".encode()


def timed_get(port, device, bearer):
    """(seconds to the head, seconds to the end, status, body or None, outcome)."""
    start = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        conn.request("GET", f"/api/readings?device_id={device}", headers={"Authorization": f"Bearer {bearer}"})
        response = conn.getresponse()
        head = time.monotonic() - start
        try:
            body = response.read()
            outcome = "whole"
        except http.client.IncompleteRead as e:
            body, outcome = None, f"incomplete after {len(e.partial)} bytes"
        return head, time.monotonic() - start, response.status, body, outcome
    finally:
        conn.close()


def stalled_client(port, device, bearer, target=None):
    """A client that sends GET of the device's readings (or of `target`) and never reads: a
    small receive buffer, so that the server's socket takes little of the answer."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(request_bytes(target or f"/api/readings?device_id={device}", bearer))
    return s


class SlowClient:
    """A client that reads 4 KiB a second until stopped."""

    def __init__(self, port, device, bearer):
        self.sock = stalled_client(port, device, bearer)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        self.sock.settimeout(1)
        while not self.stop.is_set():
            started = time.monotonic()
            try:
                if not self.sock.recv(4096):
                    return
            except socket.timeout:
                pass
            except OSError:
                return
            self.stop.wait(max(0.0, 1.0 - (time.monotonic() - started)))

    def close(self):
        self.stop.set()
        self.thread.join()
        self.sock.close()


def spool_files(pid, folder):
    """The server's open descriptors that name a file in `folder`, with their sizes."""
    found = {}
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
            if target.startswith(folder + "/"):
                found[fd] = os.stat(os.path.join(fd_dir, fd)).st_size
        except OSError:
            pass
    return found


def wait_for(condition, most):
    end = time.monotonic() + most
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def wait_spooled(pid, folder, count, most):
    """Waits until `count` spool files are open and have stopped growing for a second: the
    database's part of every stalled answer is read. The seconds that took, or None when it
    did not come within `most`."""
    start = time.monotonic()
    last, since = None, start
    while time.monotonic() < start + most:
        now = spool_files(pid, folder)
        sizes = sorted(now.values())
        if sizes != last:
            last, since = sizes, time.monotonic()
        elif len(now) >= count and time.monotonic() - since >= 1.0:
            return since - start
        time.sleep(0.1)
    return None


# The lists' checks (--lists).
LIST_DEVICES = 20_000
LIST_STALLED = 100
LIST_MOST_GROWTH_MIB = 256
TRAFFIC_AT_ONCE = 50
TRAFFIC_MOST_GROWTH_MIB = 256
TRAFFIC_KEPT_MIB = 64
TRAFFIC_SETTLE = 30.0
MiB = 1024 * 1024


def api_call(port, bearer, method, path, body=None, timeout=120):
    """Status and body of one request through http.client."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        headers = {"Authorization": f"Bearer {bearer}"}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        conn.request(method, path, body=data, headers=headers)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def lists_answer(port, bearer):
    """Whether GET /api/devices?limit=1 answers 200 (the server has started)."""
    try:
        return api_call(port, bearer, "GET", "/api/devices?limit=1", timeout=5)[0] == 200
    except OSError:
        return False


def import_devices(port, bearer, count, metadata_bytes, first=0):
    """Imports `count` devices through POST /api/devices/import, 1,000 a request, each with
    `metadata_bytes` of text in its metadata (the issue's 20,000 devices of a 12.9 MiB list have
    about 200); gives their ids."""
    ids = []
    for start in range(first, first + count, 1000):
        batch = []
        for i in range(start, min(start + 1000, first + count)):
            device = str(uuid.uuid4())
            ids.append(device)
            batch.append({"id": device, "name": f"ВКТ-7 #{100000 + i}", "device_type": "vkt7",
                          "resource_type": "heating",
                          "connection": {"client": {"host": f"10.0.{i // 250 % 250}.{i % 250}", "port": 4001}},
                          "modbus_address": 1, "serial_number": str(100000 + i),
                          "location": f"Омск, ул. Ленина, {i}", "enabled": True,
                          "created_at": "2026-03-01T00:00:00Z", "updated_at": "2026-03-01T00:00:00Z",
                          "metadata": {"consumer": "ООО Тепло", "address": f"дом {i}",
                                       "note": "x" * metadata_bytes}})
        status, body = api_call(port, bearer, "POST", "/api/devices/import", batch)
        if status != 201:
            raise RuntimeError(f"the import answered {status}: {body[:200]!r}")
    return ids


def store_exchange_logs(uri, database, ids):
    """One exchange log of the last minutes for each of `ids`: the rows of the traffic statistics."""
    from bson import Binary, Int64
    from pymongo import MongoClient
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    MongoClient(uri)[database]["protocol_logs"].insert_many([
        {"device_id": Binary(uuid.UUID(device).bytes, 0), "timestamp": now, "bytes_tx_ok": Int64(10),
         "exchanges_ok": Int64(i + 1), "exchanges_err": Int64(i % 7)} for i, device in enumerate(ids)])


def stalled_bearers(secret, permissions, count):
    """Tokens of `count` accounts of their own, each carrying `permissions`: one account's list
    answers in progress at once are bounded, and these stand for many clients' answers."""
    return [token(secret, permissions, f"stalled{i}") for i in range(count)]


def unread_lists(port, pid, bearer, stalled, seconds):
    """`stalled` clients, each of an account of its own, ask for the device list and never read,
    for `seconds`; meanwhile one reader (`bearer`) reads it whole. Gives (the most growth in MiB,
    the reader's status, body and seconds)."""
    bearers = stalled_bearers("slow", ["devices:read"], stalled)
    sampler = Sampler(pid)
    sampler.start()
    start = rss_kib(pid)
    clients = []
    try:
        for b in bearers:
            clients.append(stalled_client(port, None, b, "/api/devices"))
        time.sleep(1)
        began = time.monotonic()
        status, body = api_call(port, bearer, "GET", "/api/devices")
        took = time.monotonic() - began
        time.sleep(max(0.0, seconds - (time.monotonic() - began)))
        return (sampler.most - start) / 1024, status, body, took
    finally:
        sampler.stopping.set()
        for c in clients:
            c.close()


def traffic_at_once(port, pid, bearer, count, settle):
    """`count` GET /api/devices/traffic-stats?limit=100 at once. Gives (the most growth in MiB,
    the statuses, the resident memory's distance from the start `settle` seconds after, MiB)."""
    sampler = Sampler(pid)
    sampler.start()
    start = rss_kib(pid)
    statuses = []
    lock = threading.Lock()

    def one():
        try:
            status = api_call(port, bearer, "GET", "/api/devices/traffic-stats?limit=100")[0]
        except OSError as e:
            status = str(e)
        with lock:
            statuses.append(status)

    workers = [threading.Thread(target=one) for _ in range(count)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(120)
    sampler.stopping.set()
    most = (sampler.most - start) / 1024
    time.sleep(settle)
    return most, statuses, (rss_kib(pid) - start) / 1024


def lists_checks(binary, uri, database, port, work, spool, failures):
    """The checks of --lists against a server of `binary` started here."""
    # A small quarantine of freed memory in a sanitized build, as tools/hostile_client/held_memory.py.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=4"]))
    server, log = start_server(binary, uri, database, port, work, "slow", env={"TMPDIR": spool, "ASAN_OPTIONS": asan})
    try:
        importer = token("slow", ["devices:read", "devices:import"], "importer")
        reader = token("slow", ["devices:read"], "reader")
        scheduler = token("slow", ["schedules:read"], "scheduler")
        if not wait_for(lambda: lists_answer(port, reader), 30):
            raise RuntimeError("the server did not start")
        import_devices(port, importer, LIST_DEVICES, 200)
        began = time.monotonic()
        status, want = api_call(port, reader, "GET", "/api/devices")
        alone = time.monotonic() - began
        print(f"GET /api/devices alone: {status}, {len(want) / MiB:.1f} MiB in {alone:.2f} s")
        if status != 200 or want.count(b'"device_type"') != LIST_DEVICES:
            raise RuntimeError(f"the list alone: {status}, {len(want)} bytes")

        growth, status, body, took = unread_lists(port, server.pid, reader, LIST_STALLED, 15)
        print(f"{LIST_STALLED} unread GET /api/devices: +{growth:.0f} MiB at most; a reader beside them: "
              f"{status}, {len(body) / MiB:.1f} MiB in {took:.2f} s")
        if growth > LIST_MOST_GROWTH_MIB:
            failures.append(f"{LIST_STALLED} unread lists grew the server by {growth:.0f} MiB, more than "
                            f"{LIST_MOST_GROWTH_MIB}")
        if status != 200 or body != want:
            failures.append(f"the reader beside the unread lists got {status}, {len(body)} bytes, not the list "
                            "it got alone")
        if not wait_for(lambda: not spool_files(server.pid, spool), 20):
            failures.append("the unread lists' temporary files were still open 20 s after their clients went")

        # 1 KB of metadata on each device, and exchange logs of 100 of them.
        from pymongo import MongoClient
        MongoClient(uri)[database]["devices"].delete_many({})
        ids = import_devices(port, importer, LIST_DEVICES, 1024)
        store_exchange_logs(uri, database, ids[:100])
        status, body = api_call(port, scheduler, "GET", "/api/devices/traffic-stats?limit=100")
        if status != 200 or body.count(b'"device_name":"\xd0\x92\xd0\x9a\xd0\xa2-7 #') != 100:
            raise RuntimeError(f"the traffic statistics alone: {status}, {body[:200]!r}")
        most, statuses, kept = traffic_at_once(port, server.pid, scheduler, TRAFFIC_AT_ONCE, TRAFFIC_SETTLE)
        print(f"{TRAFFIC_AT_ONCE} traffic statistics at once: +{most:.0f} MiB at most, {kept:+.0f} MiB "
              f"{TRAFFIC_SETTLE:.0f} s after; statuses {sorted(set(map(str, statuses)))}")
        if any(s != 200 for s in statuses):
            failures.append(f"traffic statistics answered {statuses}")
        if most > TRAFFIC_MOST_GROWTH_MIB:
            failures.append(f"{TRAFFIC_AT_ONCE} traffic statistics grew the server by {most:.0f} MiB")
        if kept > TRAFFIC_KEPT_MIB:
            failures.append(f"{TRAFFIC_SETTLE:.0f} s after the traffic statistics the server kept {kept:.0f} MiB")
    except Exception as e:  # noqa: BLE001 - reported as a failure with the server's log
        failures.append(str(e))
    finally:
        end_server(server, log, failures)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--lists", action="store_true")
    args = parser.parse_args()
    uri = database_or_skipped()
    if not uri:
        return SKIP

    failures = []
    port = free_port()
    database = f"zav_slow_reader_{port}_{os.getpid()}"
    with tempfile.TemporaryDirectory() as work, spool_folder(work) as (spool, why_not):
        if not spool:
            print(f"skipped: {why_not}")
            return SKIP
        if args.lists:
            try:
                lists_checks(args.server, uri, database, port, work, spool, failures)
            finally:
                drop_database(uri, database)
            return report(failures)
        seed(uri, database)
        bearer = token("slow", ["readings:read"], "slow")
        stalled_tokens = stalled_bearers("slow", ["readings:read"], STALLED)
        server, log = start_server(args.server, uri, database, port, work, "slow", env={"TMPDIR": spool})
        clients = []
        try:
            def answering():
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                        s.sendall(b"GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                        return s.recv(12).startswith(b"HTTP/1.1 200")
                except OSError:
                    return False
            if not wait_for(answering, 30):
                raise RuntimeError("the server did not start")

            head, whole, status, want, outcome = timed_get(port, DEVICE, bearer)
            alone = (head, whole)
            print(f"alone: {status} {outcome}, {len(want or b'')} bytes, head {head:.3f} s, whole {whole:.3f} s")
            if status != 200 or want is None or len(want) < 5_000_000:
                raise RuntimeError(f"the answer alone: {status} {outcome}")
            if not wait_for(lambda: not spool_files(server.pid, spool), CLOSE_BOUND):
                failures.append("the answer read alone left its temporary file open")

            for kind in ("stalled", "reading 4 KiB/s"):
                started = time.monotonic()
                for b in stalled_tokens:
                    if kind == "stalled":
                        clients.append(stalled_client(port, DEVICE, b))
                    else:
                        clients.append(SlowClient(port, DEVICE, b))
                early = {}

                def early_get():
                    time.sleep(EARLY_DELAY)
                    sent = time.monotonic() - started
                    try:
                        early["got"] = (sent, *timed_get(port, DEVICE, bearer))
                    except OSError as e:
                        early["error"] = e
                early_thread = threading.Thread(target=early_get, daemon=True)
                early_thread.start()
                waiting = time.monotonic() - started
                spooled = wait_spooled(server.pid, spool, STALLED, SPOOL_BOUND)
                read_at_least = waiting + (SPOOL_BOUND if spooled is None else spooled)
                early_thread.join(120)
                files = spool_files(server.pid, spool)
                print(f"{STALLED} {kind}: {len(files)} temporary files, {sum(files.values()) / 1e6:.1f} MB, "
                      f"read from the database in {spooled} s")
                read = f"{waiting + spooled:.2f} s" if spooled is not None else f"more than {read_at_least:.2f} s"
                if "got" not in early:
                    failures.append(f"{kind}: the 61st sent while their answers were read: {early.get('error')}")
                else:
                    sent, head, whole, status, body, outcome = early["got"]
                    print(f"61st sent {sent:.2f} s after {STALLED} {kind}, while read: {status} {outcome}, "
                          f"head {head:.3f} s, whole {whole:.3f} s; their database part read after {read}")
                    if status != 200 or body != want:
                        failures.append(f"{kind}: the 61st sent while their answers were read was {status} "
                                        f"{outcome}, not the answer read alone")

                if not files:
                    failures.append(f"{kind}: none of the stalled answers was read into a temporary file within "
                                    f"{SPOOL_BOUND} s")
                if os.listdir(spool):
                    failures.append(f"{kind}: temporary files with names: {os.listdir(spool)}")
                head, whole, status, body, outcome = timed_get(port, DEVICE, bearer)
                print(f"61st beside {STALLED} {kind}: {status} {outcome}, head {head:.3f} s, whole {whole:.3f} s")
                if status != 200 or body != want:
                    failures.append(f"{kind}: the 61st answer was {status} {outcome}, not the answer read alone")
                for c in clients:
                    c.close()
                clients = []
                if not wait_for(lambda: not spool_files(server.pid, spool), CLOSE_BOUND):
                    failures.append(f"{kind}: {len(spool_files(server.pid, spool))} temporary files still open "
                                    f"{CLOSE_BOUND:.0f} s after the clients went away")
                # What the request takes alone now, beside what it took before the clients came.
                head_after, whole_after, _, _, _ = timed_get(port, DEVICE, bearer)
                alone_head, alone_whole = max(alone[0], head_after), max(alone[1], whole_after)
                print(f"alone again after them: head {head_after:.3f} s, whole {whole_after:.3f} s")
                if "got" in early:
                    sent, early_head = early["got"][:2]
                    early_bound = max(EARLY_SHARE * read_at_least, ALONE_TIMES * alone_head)
                    if sent + early_head > early_bound:
                        failures.append(f"{kind}: the 61st sent {sent:.2f} s after them got its head after "
                                        f"{early_head:.2f} s, past {early_bound:.2f} s after them (their database "
                                        f"part was read after {read}; alone {alone_head:.2f} s)")
                head_bound = max(HEAD_BOUND, ALONE_TIMES * alone_head)
                whole_bound = max(WHOLE_BOUND, ALONE_TIMES * alone_whole)
                if head > head_bound or whole > whole_bound:
                    failures.append(f"{kind}: the 61st answer's head came after {head:.1f} s, its end after "
                                    f"{whole:.1f} s (bounds {head_bound:.1f} s and {whole_bound:.1f} s; alone "
                                    f"{alone_head:.2f} s and {alone_whole:.2f} s)")

            # An answer that fails past its head, read by a client that first waits a second.
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
            conn.request("GET", f"/api/readings?device_id={BROKEN}", headers={"Authorization": f"Bearer {bearer}"})
            response = conn.getresponse()
            time.sleep(1)
            try:
                response.read()
                outcome = "whole"
            except http.client.IncompleteRead:
                outcome = "incomplete"
            conn.close()
            print(f"an answer failing past its head: {response.status} {outcome}")
            if response.status != 200 or outcome != "incomplete":
                failures.append(f"the failing answer was {response.status} {outcome}")
            if not wait_for(lambda: not spool_files(server.pid, spool), CLOSE_BOUND):
                failures.append("the failed answer left its temporary file open")

            # The server killed while stalled clients' answers are spooled: nothing is left.
            for b in stalled_tokens[:10]:
                clients.append(stalled_client(port, DEVICE, b))
            wait_spooled(server.pid, spool, 10, SPOOL_BOUND)
            if server.poll() is not None:
                failures.append(f"the server ended with {server.returncode}")
            server.send_signal(signal.SIGKILL)
            server.wait()
            if os.listdir(spool):
                failures.append(f"files left after the server was killed: {os.listdir(spool)}")
        except Exception as e:  # noqa: BLE001 - reported as a failure with the server's log
            failures.append(str(e))
        finally:
            for c in clients:
                c.close()
            end_server(server, log, failures)
            drop_database(uri, database)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
