#!/usr/bin/env python3
"""A storm of connecting clients against the server under a small descriptor limit, on
loopback only: the descriptors kept for the database and the meters stay theirs.

Starts the server under `prlimit --nofile=L` (--descriptors, 1024 by default: a connection
bound of 3L/4, and client connections at most L - min(1000, L/10); a limit below about 500
leaves a tenth smaller than what the server holds open before any client), the meter simulator
(meter_sim tv7 --fixed-dates) and a device for it (POST /api/devices), then the storm:
--holders processes each keeping L/2 connections open that send nothing (one the server
closes connects again; every --renew seconds all close and connect again at once), and
--resetters processes connecting and resetting (SO_LINGER 0), over and over, for --storm
seconds at least once the bound is reached. Meanwhile:
- every 50 ms, the server's client connections (its sockets whose local port is the server's
  port, the listening one aside: /proc/PID/fd against /proc/net/tcp and tcp6) are counted,
  and must never pass L - min(1000, L/10); and the server must never log that it ran out
  of descriptors ("Too many open files");
- once the storm holds the connection bound, an operator's GET /api/devices (devices:read)
  must be answered 200 within --within seconds (it may wait in the listening queue), and a
  poll of the device's current values (POST /api/devices/{id}/poll, schedules:run) must be
  accepted within --within and store its protocol log, result "ok", within --within more
  (read with pymongo from the test database): the database's and the meter's descriptors
  were there while the clients took all theirs;
- after the storm, GET /api/status answers 200.

Usage: descriptors.py SERVER METER_SIM [--descriptors L] [--holders P] [--resetters P] [--within S]
The database comes from ZAV_TEST_MONGODB_URI, else the checkout's shared test server; when
neither is there the check is skipped (exit 77). Needs python3-pymongo and python3-jwt.
"""

import argparse
import datetime
import multiprocessing
import os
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
from hostile_client import (SKIP, arguments_and_database, drop_database, end_server, free_port,  # noqa: E402
                            get_status, open_all_files, report, start_server, token, wait_listening)
from held_memory import end_workers, json_body, request  # noqa: E402

SECRET = "descriptors"


def socket_inodes(pid):
    """The inodes of the sockets process `pid` has open, and how many descriptors it has open."""
    out = set()
    fds = f"/proc/{pid}/fd"
    names = os.listdir(fds)
    for fd in names:
        try:
            target = os.readlink(f"{fds}/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            out.add(int(target[8:-1]))
    return out, len(names)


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


def client_connections(pid, port):
    """How many of process `pid`'s sockets are connections on its local port `port` (the
    listening socket aside), and how many descriptors it has open, as of one listing of its
    descriptors. A socket the kernel's tables no longer list just after (reset by its peer, or
    closed since) was a client's connection holding a descriptor at the listing: the
    database's and the meters' last."""
    inodes, descriptors = socket_inodes(pid)
    kinds = socket_kinds(port)
    return sum(1 for i in inodes if kinds.get(i, True)), descriptors


class Counter(threading.Thread):
    """The server's client connections every 50 ms: the most, how many samples reached `mark`,
    and the most descriptors it had open."""

    def __init__(self, pid, port, mark):
        super().__init__(daemon=True)
        self.pid, self.port, self.mark, self.stopping = pid, port, mark, threading.Event()
        self.most = self.samples = self.at_mark = self.most_descriptors = 0

    def run(self):
        while not self.stopping.is_set():
            began = time.monotonic()
            try:
                n, descriptors = client_connections(self.pid, self.port)
            except OSError:
                return
            self.most, self.samples = max(self.most, n), self.samples + 1
            self.most_descriptors = max(self.most_descriptors, descriptors)
            self.at_mark += n >= self.mark
            self.stopping.wait(max(0.0, began + 0.05 - time.monotonic()))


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


def stored_log(uri, database, within):
    """The first protocol log the database holds, waited for up to `within` seconds."""
    from pymongo import MongoClient
    logs = MongoClient(uri, serverSelectionTimeoutMS=10_000)[database]["protocol_logs"]
    end = time.monotonic() + within
    while time.monotonic() < end:
        found = logs.find_one({})
        if found:
            return found
        time.sleep(0.5)
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("meter_sim")
    parser.add_argument("--descriptors", type=int, default=1024)
    parser.add_argument("--holders", type=int, default=3, help="processes holding L/2 connections each")
    parser.add_argument("--resetters", type=int, default=2, help="processes connecting and resetting")
    parser.add_argument("--within", type=float, default=60.0, help="seconds for each operator's step")
    parser.add_argument("--storm", type=float, default=10.0, help="seconds the storm holds at least, once at the bound")
    parser.add_argument("--renew", type=float, default=2.0, help="seconds between a holder's bursts")
    args, uri = arguments_and_database(parser)
    if not uri:
        return SKIP

    limit, bound = args.descriptors, args.descriptors // 4 * 3
    cap = limit - min(1000, limit // 10)
    failures, port = [], free_port()
    database = f"zav_descriptors_{port}_{os.getpid()}"
    with tempfile.TemporaryDirectory() as work:
        server, log = start_server(args.server, uri, database, port, work, SECRET, limit)
        sim, workers, stop = None, [], multiprocessing.Event()
        counter = Counter(server.pid, port, bound)
        try:
            if not wait_listening(port, failures):
                raise RuntimeError("the server did not start")
            sim, meter_port = start_meter(args.meter_sim, work)
            operator = [("Authorization", "Bearer " + token(
                SECRET, ["devices:read", "devices:create", "schedules:run", "schedules:read"], "operator"))]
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
            workers = [multiprocessing.Process(target=hold, args=(port, limit // 2, args.renew, stop))
                       for _ in range(args.holders)]
            workers += [multiprocessing.Process(target=reset, args=(port, stop)) for _ in range(args.resetters)]
            for w in workers:
                w.start()
            stormed = time.monotonic()
            while counter.most < bound and time.monotonic() - stormed < args.within:
                time.sleep(0.1)
            at_bound = time.monotonic()
            print(f"storm: {args.holders} processes holding {limit // 2} connections each, {args.resetters} "
                  f"resetting; the server's client connections reached {counter.most} in {at_bound - stormed:.1f} s "
                  f"(bound {bound}, cap {cap} of {limit} descriptors; {base} descriptors open before)")

            status, answer, took = request(port, "GET", "/api/devices", headers=operator, timeout=args.within)
            print(f"GET /api/devices during the storm: {status} in {took:.1f} s")
            if status != 200 or device not in answer.decode(errors="replace"):
                failures.append(f"GET /api/devices during the storm: {status} {answer[:200]!r} in {took:.1f} s")
            body, headers = json_body({"data_types": ["current"]})
            status, answer, took = request(port, "POST", f"/api/devices/{device}/poll", body, headers + operator,
                                           timeout=args.within)
            print(f"POST /api/devices/{{id}}/poll during the storm: {status} in {took:.1f} s {answer[:120]!r}")
            if status not in (200, 201, 202):
                failures.append(f"the poll was not started: {status} {answer[:200]!r} in {took:.1f} s")
            else:
                asked = time.monotonic()
                found = stored_log(uri, database, args.within)
                result = found.get("result_status") if found else None
                print(f"protocol log stored {time.monotonic() - asked:.1f} s after the poll began: result {result!r}"
                      + (f", {found.get('exchanges_ok')} exchanges ok" if found else ""))
                if result != "ok":
                    failures.append(f"the poll during the storm stored {found!r:.600}")
            time.sleep(max(0.0, at_bound + args.storm - time.monotonic()))
            print(f"client connections: at most {counter.most} in {counter.samples} samples, "
                  f"{counter.at_mark} at the bound or above; descriptors open at most {counter.most_descriptors}")
            end_workers(stop, workers)
            counter.stopping.set()
            counter.join()
            if counter.most > cap:
                failures.append(f"the server held {counter.most} client connections, past {cap} "
                                f"({limit} descriptors less the reserve of {limit - cap})")
            if counter.most < bound:
                failures.append(f"the storm never reached the connection bound ({counter.most} of {bound})")
            log.seek(0)
            exhausted = [line.rstrip() for line in log if "Too many open files" in line]
            if exhausted:
                failures.append(f"the server ran out of descriptors {len(exhausted)} times: {exhausted[0][:200]}")
            time.sleep(1)
            if server.poll() is not None:
                raise RuntimeError(f"the server ended with {server.returncode}")
            took, line = get_status(port, 30)
            if not line.startswith("HTTP/1.1 200"):
                failures.append(f"GET /api/status after the storm: {line!r} in {took:.1f} s")
        except (RuntimeError, OSError) as e:
            failures.append(str(e))
        finally:
            counter.stopping.set()
            end_workers(stop, workers)
            if sim:
                sim.terminate()
                sim.wait(10)
            end_server(server, log, failures)
            drop_database(uri, database)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
