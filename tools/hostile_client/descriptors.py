#!/usr/bin/env python3
"""A storm of connecting clients against the server under a small descriptor limit, on
loopback only, while clients that began long answers stop reading them: the descriptors the
server's own work may hold (the database's pool, the answers' temporary files, the meters'
and the device-server link's connections) stay its own.

Starts the server under `prlimit --nofile=L` (--descriptors, 1024 by default: a connection
bound of 3L/4, and client connections at most the cap its log states as serving begins: L
less what it holds then, less what the database pool and the answer files may grow to, less a
reserve of min(1000, L/10); less too what its own counted work holds at the moment, so the cap
rises back to that ceiling as its work lets descriptors go), the meter simulator (meter_sim tv7 --fixed-dates) and a device
for it (POST /api/devices); with --link, the automatic device server (tools/murvo_peer) that
the server's link connects to as it starts. With --stalled N, a device's readings are stored
(an answer of about 6 MB, past the 4 MiB the server holds before it spools), and N clients,
each of an account of its own, ask for them (GET /api/readings) and never read; one the
server closes asks again. Once the
server's descriptors have settled, the storm: --holders processes each keeping L/2
connections open that send nothing (one the server closes connects again; every --renew
seconds all close and connect again at once), and --resetters processes connecting and
resetting (SO_LINGER 0), over and over, for --storm seconds at least once the clients'
connections reach the bound or the cap. Meanwhile:
- every 50 ms, the server's client connections (its sockets whose local port is the server's
  port, the listening one aside: /proc/PID/fd against /proc/net/tcp and tcp6, and a socket
  those tables do not list by its local port, read from a copy of the descriptor) and all its
  descriptors are counted: the connections must never pass the cap, and the descriptors never
  reach into the reserve under the limit (the server's own work never took all it may hold
  at once, so beyond it nothing ran out); and the server must never log that it ran out of
  descriptors ("Too many open files") but in the accept loop's own lines;
- once the storm holds the bound or the cap, an operator's GET /api/devices (devices:read)
  must be answered 200 within --within seconds (it may wait in the listening queue), --polls
  polls of the device's current values (POST /api/devices/{id}/poll, schedules:run), one
  after the other, must each be accepted within --within and store its protocol log, result
  "ok", within --within more (read with pymongo from the test database), and with --link a
  reading the device server sends then must be stored within --within: the database's, the
  meter's and the link's descriptors were there while the clients took all theirs;
- with --import-mib M, an operator's import of a valid M MiB sheet (POST /api/devices/import-xls,
  devices:import), its connection made before the storm and its body sent at --import-rate
  bytes a second through it, must be answered 201 within --within of its first send: a body
  being read is never the connection closed for a newcomer (the storm holds until it is
  answered);
- after the storm, GET /api/status answers 200.

Usage: descriptors.py SERVER METER_SIM [--descriptors L] [--stalled N] [--link] [--polls N]
                      [--holders P] [--resetters P] [--within S] [--import-mib M] [--import-rate R]
The database comes from ZAV_TEST_MONGODB_URI, else the checkout's shared test server; when
neither is there the check is skipped (exit 77), and so it is with --stalled when no file
system has room for the answers' files beyond the server's reserve. Needs python3-pymongo,
python3-jwt and, with --link, python3-websockets.
"""

import argparse
import contextlib
import ctypes
import datetime
import json
import multiprocessing
import os
import re
import select
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_client import (SKIP, arguments_and_database, clients_caps, drop_database, end_server,  # noqa: E402
                            free_port, get_status, open_all_files, report, start_server, token, wait_listening)
from fair_budget import import_sheet  # noqa: E402
from held_memory import MiB, end_workers, json_body, request, valid_sheet  # noqa: E402
from slow_reader import DEVICE, seed, spool_files, spool_folder, stalled_bearers, stalled_client  # noqa: E402

SECRET = "descriptors"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LINK_DEVICE = "AUT-STORM-1"


def socket_inodes(pid):
    """The sockets process `pid` has open, each inode with its descriptor, and how many
    descriptors it has open."""
    out = {}
    fds = f"/proc/{pid}/fd"
    names = os.listdir(fds)
    for fd in names:
        try:
            target = os.readlink(f"{fds}/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            out[int(target[8:-1])] = int(fd)
    return out, len(names)


_libc = ctypes.CDLL(None, use_errno=True)
PIDFD_GETFD = 438  # the system call's number on x86-64 and arm64


def local_port(pidfd, fd, inode):
    """The local port of socket `inode`, descriptor `fd` of the process of `pidfd`, taken from a
    copy of the descriptor (pidfd_getfd): 0 for one not bound yet; None when it cannot be told
    (the descriptor closed or given another socket since, or the copy refused)."""
    if pidfd is None:
        return None
    copy = _libc.syscall(PIDFD_GETFD, pidfd, fd, 0)
    if copy < 0:
        return None
    try:
        if os.fstat(copy).st_ino != inode:
            return None
        sock = socket.socket(fileno=copy)
        try:
            name = sock.getsockname()
            return name[1] if isinstance(name, tuple) else 0
        finally:
            sock.detach()
    except OSError:
        return None
    finally:
        os.close(copy)


def socket_kinds(port):
    """Whether each socket inode the kernel lists is a connection on local port `port` (TCP,
    not listening), or some other socket."""
    hex_port, kinds = f":{port:04X}", {}
    for table, inode_field in (("tcp", 9), ("tcp6", 9), ("udp", 9), ("udp6", 9), ("unix", 6), ("netlink", 9)):
        try:
            f = open(f"/proc/net/{table}")
        except OSError:
            continue
        with f:
            next(f)
            for line in f:
                fields = line.split()
                if len(fields) > inode_field:
                    # local address and state (0A: listening) of a TCP socket
                    kinds[int(fields[inode_field])] = (table.startswith("tcp") and fields[1].endswith(hex_port)
                                                       and fields[3] != "0A")
    return kinds


def client_candidates(pid, port, pidfd=None):
    """Process `pid`'s sockets that may be connections on its local port `port` (the listening
    socket aside), open all at once: those two listings of its descriptors, one after the other,
    both find (a listing reads one descriptor after another, so that one alone may find a client
    closed after it was read and the newcomer given another descriptor read later); the kernel's
    tables are read just before and just after. Gives them, what those tables named each socket,
    how many descriptors it has open, and how many the first listing alone would have given. A socket either names as another kind is not a
    client's (a meter's or the database's connection closed while the descriptors were listed).
    One that neither lists is a client's connection reset by its peer or closed as soon as it was
    accepted, or one of the server's own made and closed between the tables' reads (a meter's,
    on a loaded machine where a sample takes longer than its exchange): with `pidfd` (the
    process's, from os.pidfd_open), its local port tells which; without, it counts as a client's
    unless a later look at the tables names it. The local port is taken between the two
    listings, while every socket both find is open: taken after the second table, it would miss
    a meter's connection made after the first table and closed before the second."""
    before = socket_kinds(port)
    first, descriptors = socket_inodes(pid)
    ports = {inode: local_port(pidfd, fd, inode) for inode, fd in first.items() if inode not in before}
    inodes = first.keys() & socket_inodes(pid)[0].keys()
    after = socket_kinds(port)
    seen = {**before, **after}
    for inode in inodes - seen.keys():
        if ports.get(inode) is not None:
            seen[inode] = ports[inode] == port
    candidates = {i for i in first if before.get(i, True) and after.get(i, True) and seen.get(i, True)}
    return candidates & inodes, seen, descriptors, len(candidates)


def client_connections(pid, port):
    """How many of process `pid`'s sockets may be connections on its local port `port`, and how
    many descriptors it has open, as of one listing of its descriptors (client_candidates)."""
    candidates, _, descriptors, _ = client_candidates(pid, port)
    return len(candidates), descriptors


class Counter(threading.Thread):
    """The server's client connections every 50 ms: the most, how many samples reached `mark`,
    and the most descriptors it had open. A socket that no table listed at a sample is counted
    a client's there unless a table ever named it another kind, before or after (the server's
    own socket, made and not yet connected when the sample was taken): `most` and `at_mark`
    are final once the thread has ended; while it runs they count what was known by then."""

    def __init__(self, pid, port, mark):
        super().__init__(daemon=True)
        self.pid, self.port, self.mark, self.stopping = pid, port, mark, threading.Event()
        self.most = self.samples = self.at_mark = self.most_descriptors = self.most_one_listing = 0
        self.most_unnamed = 0  # the most of a sample's counted sockets that no table nor port named
        self.longest = 0.0  # the longest a sample took, in seconds
        self.taken = []  # each sample's candidates
        self.own = set()  # the sockets a table, or their local port, named another kind
        try:
            self.pidfd = os.pidfd_open(pid)
        except OSError:
            self.pidfd = None

    def run(self):
        while not self.stopping.is_set():
            began = time.monotonic()
            try:
                candidates, seen, descriptors, one_listing = client_candidates(self.pid, self.port, self.pidfd)
                self.most_one_listing = max(self.most_one_listing, one_listing)
            except OSError:
                break
            self.own.update(i for i, client in seen.items() if not client)
            n = len(candidates - self.own)
            self.most_unnamed = max(self.most_unnamed, len(candidates - self.own - seen.keys()))
            self.taken.append(candidates)
            self.most, self.samples = max(self.most, n), self.samples + 1
            self.most_descriptors = max(self.most_descriptors, descriptors)
            self.at_mark += n >= self.mark
            self.longest = max(self.longest, time.monotonic() - began)
            self.stopping.wait(max(0.0, began + 0.05 - time.monotonic()))
        if self.pidfd is not None:
            os.close(self.pidfd)
        counts = [len(c - self.own) for c in self.taken]
        self.most, self.at_mark = max(counts, default=0), sum(n >= self.mark for n in counts)
        # What taking the unlisted sockets for clients' would have made of the most.
        self.most_unlisted_as_clients = max(map(len, self.taken), default=0)


def hold(port, count, renew, stop):
    """`count` connections that send nothing; one the server closes connects again, and every
    `renew` seconds all close and connect again at once (a burst of new connections, all in
    their start grace)."""
    open_all_files()
    poller, conns = select.poll(), {}

    def connect():
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        conns[s.fileno()] = s
        poller.register(s.fileno(), select.POLLIN)

    renewed = 0.0
    while not stop.is_set():
        if time.monotonic() - renewed >= renew:
            renewed = time.monotonic()
            for fd in list(conns):
                poller.unregister(fd)
                conns.pop(fd).close()
            for _ in range(count):
                connect()
        for fd, _ in poller.poll(100):
            s = conns.get(fd)
            try:
                gone = s is not None and not s.recv(4096)
            except BlockingIOError:
                gone = False
            except OSError:
                gone = True
            if gone:
                poller.unregister(fd)
                conns.pop(fd).close()
                connect()
    for s in conns.values():
        s.close()


def stall(port, count, stop, asked):
    """`count` clients, each of an account of its own (one account's list answers at once are
    bounded), that ask for the long list of readings and never read it; one the server closes
    (its write time-out) asks again. `asked` counts the requests sent."""
    open_all_files()
    poller, conns = select.poll(), {}
    bearers = stalled_bearers(SECRET, ["readings:read"], count)

    def ask():
        try:
            s = stalled_client(port, DEVICE, bearers[asked.value % count])
        except OSError:
            return
        conns[s.fileno()] = s
        # Told of the server's closing without reading what it sent.
        poller.register(s.fileno(), select.POLLRDHUP)
        with asked.get_lock():
            asked.value += 1

    for _ in range(count):
        ask()
    while not stop.is_set():
        for fd, _ in poller.poll(100):
            poller.unregister(fd)
            conns.pop(fd).close()
            ask()
        while len(conns) < count and not stop.is_set():
            ask()
    for s in conns.values():
        s.close()


def reset(port, stop):
    """Connections that connect and reset, one after the other."""
    abrupt = struct.pack("ii", 1, 0)
    while not stop.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=2)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, abrupt)
            s.close()
        except OSError:
            time.sleep(0.01)


def start_meter(meter_sim, work):
    """meter_sim tv7 on a free port, with its fixed dates: the process and its port."""
    port = free_port()
    sim = subprocess.Popen([meter_sim, "tv7", "--port", str(port), "--fixed-dates"], stdout=subprocess.PIPE,
                           stderr=open(os.path.join(work, "meter_sim.err"), "w"), text=True)
    first = sim.stdout.readline()
    if not first.startswith("port "):
        raise RuntimeError(f"meter_sim did not start: {first!r}")
    # Its output is drained, so that its prints of each request never block it.
    threading.Thread(target=sim.stdout.read, daemon=True).start()
    return sim, port


def start_device_server(work, go_ahead):
    """The automatic device server (tools/murvo_peer): it takes the server's link, answers its
    device-list request with nothing, and once the file `go_ahead` exists sends one reading of
    LINK_DEVICE, then reads until the link closes. Gives the process and its port."""
    clock = (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=60)).strftime(
        "%Y-%m-%d %H:%M:%S")
    frame = {"new_data": {"socket": {"id": 1, "ip": "10.1.0.1", "port": 4001},
                          "lastdata": {"device": LINK_DEVICE, "datetime": clock, "t1": 51.5, "t2": 41.7,
                                       "q": "12.345", "v1": 1234.5}}}
    script = os.path.join(work, "device_server.json")
    with open(script, "w") as f:
        json.dump({"connections": [[{"expect_text": 1}, {"wait_file": go_ahead},
                                    {"send_text": json.dumps(frame)}, {"read_until_closed": True}]]}, f)
    peer = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "tools", "murvo_peer", "murvo_peer.py"), script,
                             os.path.join(work, "device_server.jsonl")],
                            stdout=subprocess.PIPE, stderr=open(os.path.join(work, "device_server.err"), "w"),
                            text=True)
    first = peer.stdout.readline()
    if not first.startswith("PORT "):
        raise RuntimeError(f"the device server did not start: {first!r}")
    return peer, int(first[5:])


def stored(uri, database, find, within):
    """What `find` (given the database) gives, waited for up to `within` seconds; None when
    nothing came."""
    from pymongo import MongoClient
    db = MongoClient(uri, serverSelectionTimeoutMS=10_000)[database]
    end = time.monotonic() + within
    while time.monotonic() < end:
        found = find(db)
        if found:
            return found
        time.sleep(0.5)
    return None


def link_reading(db):
    """The reading stored for the device that the device server sent, when there is one."""
    device = db["devices"].find_one({"name": LINK_DEVICE})
    return device and db["readings"].find_one({"device_id": device["id"]})


def settled(pid, most):
    """Waits until process `pid`'s open descriptors have not changed for two seconds, at most
    `most` seconds; gives how many it holds."""
    last, since, end = None, time.monotonic(), time.monotonic() + most
    while time.monotonic() < end:
        now = socket_inodes(pid)[1]
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= 2.0:
            break
        time.sleep(0.1)
    return last


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("meter_sim")
    parser.add_argument("--descriptors", type=int, default=1024)
    parser.add_argument("--stalled", type=int, default=0, help="clients that ask for a long list and never read")
    parser.add_argument("--link", action="store_true", help="a device server for the server's link")
    parser.add_argument("--polls", type=int, default=1, help="polls of the meter, one after the other")
    parser.add_argument("--holders", type=int, default=3, help="processes holding L/2 connections each")
    parser.add_argument("--resetters", type=int, default=2, help="processes connecting and resetting")
    parser.add_argument("--within", type=float, default=60.0, help="seconds for each operator's step")
    parser.add_argument("--storm", type=float, default=10.0, help="seconds the storm holds at least, once at the bound")
    parser.add_argument("--renew", type=float, default=2.0, help="seconds between a holder's bursts")
    parser.add_argument("--import-mib", type=float, default=0, help="an operator's import through the storm")
    parser.add_argument("--import-rate", type=int, default=256 * 1024, help="its body's bytes a second")
    args, uri = arguments_and_database(parser)
    if not uri:
        return SKIP

    limit, bound = args.descriptors, args.descriptors // 4 * 3
    failures, port = [], free_port()
    database = f"zav_descriptors_{port}_{os.getpid()}"
    with contextlib.ExitStack() as stack:
        work = stack.enter_context(tempfile.TemporaryDirectory())
        env = None
        if args.stalled:
            spool, why_not = stack.enter_context(spool_folder(work))
            if not spool:
                print(f"skipped: {why_not}")
                return SKIP
            env = {"TMPDIR": spool}
            seed(uri, database)
        go_ahead, peer, extra = os.path.join(work, "go-ahead"), None, {}
        if args.link:
            peer, peer_port = start_device_server(work, go_ahead)
            extra = {"murvo_driver": {"enabled": True, "connection": f"ws://127.0.0.1:{peer_port}",
                                      "reconnect_interval_secs": 1}}
        server, log = start_server(args.server, uri, database, port, work, SECRET, limit, env, extra)
        sim, workers, stop, counter = None, [], multiprocessing.Event(), None
        try:
            if not wait_listening(port, failures):
                raise RuntimeError("the server did not start")
            # The stated cap and the most it may rise to as the server's own work lets
            # descriptors go (a database connection held at the line, closed later).
            cap, ceiling = clients_caps(log, limit)
            # The link's socket, when it connected after the cap's line, and the meter's lower it.
            mark = min(bound, cap - 2)
            counter = Counter(server.pid, port, mark)
            sim, meter_port = start_meter(args.meter_sim, work)
            operator = [("Authorization", "Bearer " + token(
                SECRET, ["devices:read", "devices:create", "schedules:run", "schedules:read", "readings:read"],
                "operator"))]
            device, now = str(uuid.uuid4()), datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
            body, headers = json_body({"id": device, "name": "ТВ7 под бурей", "device_type": "tv7",
                                       "resource_type": "heating",
                                       "connection": {"client": {"host": "127.0.0.1", "port": meter_port}},
                                       "modbus_address": 1, "enabled": True, "created_at": now, "updated_at": now})
            status, answer, _ = request(port, "POST", "/api/devices", body, headers + operator)
            if status not in (200, 201):
                raise RuntimeError(f"creating the device: {status} {answer[:200]!r}")

            base = socket_inodes(server.pid)[1]
            counter.start()
            if args.stalled:
                asked = multiprocessing.Value("i", 0)
                workers.append(multiprocessing.Process(target=stall, args=(port, args.stalled, stop, asked)))
                workers[-1].start()
                held = settled(server.pid, args.within)
                print(f"{args.stalled} clients asked for a long list and stopped reading ({asked.value} requests): "
                      f"the server holds {held} descriptors ({base} before), "
                      f"{len(spool_files(server.pid, env['TMPDIR']))} of them the answers' files")
            importing, imported = None, {}
            if args.import_mib:
                sheet, rows = valid_sheet(int(args.import_mib * MiB))
                importer = token(SECRET, ["devices:import"], "importer")

                def send_import():
                    imported["attempts"], imported["answer"] = import_sheet(
                        port, importer, sheet, args.import_rate, args.within, False)

                importing = threading.Thread(target=send_import, daemon=True)
                importing.start()
            storm = [multiprocessing.Process(target=hold, args=(port, limit // 2, args.renew, stop))
                     for _ in range(args.holders)]
            storm += [multiprocessing.Process(target=reset, args=(port, stop)) for _ in range(args.resetters)]
            workers += storm
            for w in storm:
                w.start()
            stormed = time.monotonic()
            while counter.most < mark and time.monotonic() - stormed < args.within:
                time.sleep(0.1)
            at_mark = time.monotonic()
            print(f"storm: {args.holders} processes holding {limit // 2} connections each, {args.resetters} "
                  f"resetting; the server's client connections reached {counter.most} in {at_mark - stormed:.1f} s "
                  f"(bound {bound}, cap {cap}, at most {ceiling}, of {limit} descriptors; {base} descriptors open before)")

            status, answer, took = request(port, "GET", "/api/devices", headers=operator, timeout=args.within)
            print(f"GET /api/devices during the storm: {status} in {took:.1f} s")
            if status != 200 or device not in answer.decode(errors="replace"):
                failures.append(f"GET /api/devices during the storm: {status} {answer[:200]!r} in {took:.1f} s")
            body, headers = json_body({"data_types": ["current"]})
            for n in range(1, args.polls + 1):
                status, answer, took = request(port, "POST", f"/api/devices/{device}/poll", body,
                                               headers + operator, timeout=args.within)
                print(f"POST /api/devices/{{id}}/poll during the storm: {status} in {took:.1f} s {answer[:120]!r}")
                if status not in (200, 201, 202):
                    failures.append(f"poll {n} was not started: {status} {answer[:200]!r} in {took:.1f} s")
                    continue
                asked_at = time.monotonic()
                # One protocol log a poll, whatever its end.
                found = stored(uri, database, lambda db: db["protocol_logs"].count_documents({}) >= n and
                               db["protocol_logs"].find_one({}, sort=[("_id", -1)]), args.within)
                result = found.get("result_status") if found else None
                print(f"protocol log stored {time.monotonic() - asked_at:.1f} s after the poll began: result "
                      f"{result!r}" + (f", {found.get('exchanges_ok')} exchanges ok" if found else ""))
                if result != "ok":
                    failures.append(f"poll {n} during the storm stored {found!r:.600}")
            if args.link:
                open(go_ahead, "w").close()
                sent = time.monotonic()
                reading = stored(uri, database, link_reading, args.within)
                print(f"the device server's reading {'stored' if reading else 'not stored'} "
                      f"{time.monotonic() - sent:.1f} s after it was sent")
                if not reading:
                    failures.append(f"the device server's reading was not stored within {args.within} s")
            if importing:
                importing.join(args.within + 10)
                status, took = imported.get("attempts", [(0, 0.0)])[-1]
                print(f"an operator's import of a {args.import_mib:g} MiB sheet ({rows} devices) at "
                      f"{args.import_rate:,} B/s through the storm: {status or 'no answer'} {took:.1f} s after "
                      f"its first send {imported.get('answer', b'')[:100]!r}")
                if status != 201:
                    failures.append(f"the import through the storm: {status or 'no answer'} {took:.1f} s after its "
                                    f"first send {imported.get('answer', b'')[:200]!r}")
            time.sleep(max(0.0, at_mark + args.storm - time.monotonic()))
            end_workers(stop, workers)
            counter.stopping.set()
            counter.join()
            print(f"client connections: at most {counter.most} in {counter.samples} samples "
                  f"({counter.most_unlisted_as_clients} with the server's own sockets not yet connected, "
                  f"{counter.most_one_listing} by one listing alone, {counter.most_unnamed} named by no table "
                  f"nor port), "
                  f"{counter.at_mark} at {mark} or above, the longest sample {counter.longest:.2f} s; "
                  f"descriptors open at most {counter.most_descriptors}")
            if counter.most > ceiling:
                failures.append(f"the server held {counter.most} client connections, past its cap of {ceiling} "
                                f"({cap} as serving began)")
            if counter.most_descriptors > limit - min(1000, limit // 10):
                failures.append(f"the server held {counter.most_descriptors} descriptors of {limit}, within the "
                                f"reserve of {min(1000, limit // 10)} kept free beside its own work")
            if counter.most < mark:
                failures.append(f"the storm never reached the bound or the cap ({counter.most} of {mark})")
            log.seek(0)
            # The accept loop's own lines, and the count of those left out, may say it.
            out_of_descriptors = [line.rstrip() for line in log if "Too many open files" in line]
            exhausted = [line for line in out_of_descriptors
                         if "Ошибка приёма подключения" not in line and "Ошибки приёма подключений" not in line]
            # The accept loop writes the first failure of an interval and then the count of the rest.
            accepts = sum(int(re.search(r"ещё (\d+)", line).group(1)) if "Ошибки приёма" in line else 1
                          for line in out_of_descriptors if line not in exhausted)
            print(f"out of descriptors: {accepts} accepts, and {len(exhausted)} times beside accepting")
            if exhausted:
                failures.append(f"the server ran out of descriptors {len(exhausted)} times beside accepting: "
                                f"{exhausted[0][:300]}")
            time.sleep(1)
            if server.poll() is not None:
                raise RuntimeError(f"the server ended with {server.returncode}")
            took, line = get_status(port, 30)
            if not line.startswith("HTTP/1.1 200"):
                failures.append(f"GET /api/status after the storm: {line!r} in {took:.1f} s")
        except (RuntimeError, OSError) as e:
            failures.append(str(e))
        finally:
            if counter:
                counter.stopping.set()
            end_workers(stop, workers)
            for process in (sim, peer):
                if process:
                    process.terminate()
                    process.wait(10)
            end_server(server, log, failures)
            drop_database(uri, database)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
