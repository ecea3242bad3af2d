#!/usr/bin/env python3
"""A login flood from many loopback addresses that ends, and an operator's login during it and
after it, on loopback only (a benchmark: it prints figures and fails only when the server does
not start).

Starts the server (under --descriptors open files), registers an operator's account from
127.0.0.1, then --addresses addresses (127.1.x.y, each bound by its clients' sockets) open --each
keep-alive connections each, spread over --processes processes; each sends POST /api/auth/login
as an unknown user and again as soon as it is answered (connecting again when closed), for --hold
seconds. Then every attacker closes its connections at once: the clients have gone.

The operator logs in (a connection of its own from 127.0.0.1, waiting at most --within seconds)
at --during seconds into the flood and at each of --after seconds after its end. Beside each
login: the server's open descriptors (/proc/PID/fd) as it is asked, less those before the flood,
and the server's CPU over the second before. Also the most resident memory; past --most-mib the
server is ended and the run said "stopped at" that size.

Usage: login_gone.py SERVER [--addresses N] [--each K] [--hold S] [--after 5,20] [--within S]
The database comes from ZAV_TEST_MONGODB_URI, else the checkout's shared test server (exit 77
when neither is there).
"""

import argparse
import collections
import multiprocessing
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_client import SKIP, arguments_and_database, report, served  # noqa: E402
from held_memory import MemoryGuard, register  # noqa: E402
from login_flood import Answers, cpu_seconds, flood, login_request  # noqa: E402

SECRET = "login-gone"
OPERATOR = ("operator", "operator-pass-1")


def address(i):
    """The i-th attacker's address: 127.1.0.1 on, never the operator's 127.0.0.1."""
    return f"127.1.{i // 250}.{i % 250 + 1}"


def descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def operator_login(port, within):
    """(status or None, seconds) of the operator's login on a connection of its own."""
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=within, source_address=("127.0.0.1", 0)) as s:
            s.sendall(login_request(*OPERATOR))
            answers = Answers()
            while time.monotonic() - started < within:
                data = s.recv(65536)
                if not data:
                    break
                got = answers.feed(data)
                if got:
                    return got[0][0], time.monotonic() - started
    except OSError:
        pass
    return None, time.monotonic() - started


class Probe(threading.Thread):
    """One operator's login at a moment, with the server's descriptors and CPU as it is asked."""

    def __init__(self, label, port, pid, within, baseline):
        super().__init__(daemon=True)
        self.label, self.port, self.pid, self.within, self.baseline = label, port, pid, within, baseline
        self.result = None

    def run(self):
        try:
            cpu = cpu_seconds(self.pid)
            time.sleep(1)
            cpu = cpu_seconds(self.pid) - cpu
        except OSError:
            cpu = 0.0
        held = descriptors(self.pid)
        load = os.getloadavg()[0]
        status, took = operator_login(self.port, self.within)
        self.result = (status, took, held, held - self.baseline, cpu, load)

    def text(self):
        status, took, held, more, cpu, load = self.result
        answer = f"{status} in {took:.2f} s" if status else f"no answer within {self.within:g} s"
        return (f"operator's login {self.label}: {answer}; server descriptors {held} ({more:+d} on before the "
                f"flood), CPU {cpu:.1f} cores over the second before; load {load:.1f}")


def run(args, server, port):
    pid = server.pid
    register(port, *OPERATOR)
    quiet = [operator_login(port, args.within) for _ in range(3)]
    baseline = descriptors(pid)
    print(f"before the flood: operator's login {', '.join(f'{s} in {t:.2f} s' for s, t in quiet)}; "
          f"server descriptors {baseline}; load {os.getloadavg()[0]:.1f}", flush=True)
    watch = MemoryGuard(server, args.most_mib, every=0.2)
    watch.start()
    stop, results = multiprocessing.Event(), multiprocessing.Queue()
    sources = [address(i) for i in range(args.addresses)]
    workers = [multiprocessing.Process(target=flood, args=(port, p * 10_000_000, args.each, stop, results, None,
                                                            sources[p::args.processes]))
               for p in range(args.processes)]
    began = time.monotonic()
    for w in workers:
        w.start()
    probes = []
    if args.during:
        time.sleep(args.during)
        probes.append(Probe(f"{args.during:g} s into the flood", port, pid, args.within, baseline))
        probes[-1].start()
    most_held = 0
    while time.monotonic() - began < args.hold:
        most_held = max(most_held, descriptors(pid))
        time.sleep(0.5)
    stop.set()
    outcomes = collections.Counter()
    for _ in workers:
        outcomes.update(results.get(timeout=120)["statuses"])
    for w in workers:
        w.join(30)
    ended = time.monotonic()
    print(f"flood: {args.addresses} addresses x {args.each} connections in {args.processes} processes for "
          f"{ended - began:.1f} s: answers {dict(outcomes)}; server descriptors at most {most_held} "
          f"({most_held - baseline:+d}), {descriptors(pid)} as the attackers closed", flush=True)
    for after in args.after:
        time.sleep(max(0.0, ended + after - 1 - time.monotonic()))  # the probe's CPU second before
        probes.append(Probe(f"{after:g} s after the flood's end", port, pid, args.within, baseline))
        probes[-1].start()
    for p in probes:
        p.join(args.within + 60)
        print(p.text() if p.result else f"operator's login {p.label}: the probe did not end", flush=True)
    watch.ending.set()
    watch.join(5)
    print(f"server resident memory at most {watch.most_kib / 1024:.0f} MiB"
          + (f"; stopped at {watch.stopped_at_mib:.0f} MiB" if watch.stopped_at_mib else ""), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("server")
    parser.add_argument("--addresses", type=int, default=200)
    parser.add_argument("--each", type=int, default=16, help="connections of each address")
    parser.add_argument("--processes", type=int, default=8)
    parser.add_argument("--hold", type=float, default=20.0, help="seconds of the flood")
    parser.add_argument("--during", type=float, default=10.0, help="seconds into the flood of a login (0: none)")
    parser.add_argument("--after", type=lambda s: [float(x) for x in s.split(",")], default=[5.0, 20.0],
                        help="seconds after the flood's end of the logins, as 5,20")
    parser.add_argument("--within", type=float, default=30.0, help="seconds a login is waited for")
    parser.add_argument("--descriptors", type=int, default=20000)
    parser.add_argument("--most-mib", type=float, default=4096.0, help="the server is ended past this")
    args, uri = arguments_and_database(parser)
    if not uri:
        return SKIP
    failures = []
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors", flush=True)
    with served(args.server, uri, "zav_login_gone", SECRET, failures, descriptors=args.descriptors) as up:
        if up:
            server, port, _, _ = up
            run(args, server, port)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
