#!/usr/bin/env python3
"""A large body to a route whose permission the token lacks, on loopback only (a benchmark: it
prints figures and fails only when the server does not start).

Starts the server and sends POST /api/devices/import declaring --mib MiB of JSON with a token
that carries devices:read alone (not devices:import), --times times one after another; each
sends its head, then its body at full speed while reading the answer. Printed for each: the
answer's status and its first bytes, the seconds from the head to the answer, how much of the
body had been sent by then; and the server's resident memory before, at most while they were
sent and after.

Usage: unpermitted_body.py SERVER [--mib M] [--times N]
The database comes from ZAV_TEST_MONGODB_URI, else the checkout's shared test server (exit 77
when neither is there).
"""

import argparse
import os
import select
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_client import SKIP, arguments_and_database, report, served, token  # noqa: E402
from held_memory import Sampler, rss_kib  # noqa: E402

SECRET = "unpermitted"
CHUNK = 64 * 1024


def send(port, bearer, length):
    """(status line, answer's first bytes, seconds to the answer, body bytes sent by then)."""
    head = (f"POST /api/devices/import HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {bearer}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {length}\r\n\r\n").encode()
    chunk = b"[" + b" " * (CHUNK - 1)
    sent, answer = 0, b""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(head)
        began = time.monotonic()
        s.setblocking(False)
        while time.monotonic() - began < 60:
            readable, writable, _ = select.select([s], [s] if sent < length else [], [], 0.5)
            if readable:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                answer += data
                if not data or b"\r\n\r\n" in answer:
                    break
            if writable:
                try:
                    sent += s.send(chunk[:min(CHUNK, length - sent)])
                except BlockingIOError:
                    pass
                except OSError:
                    break
                chunk = b" " * CHUNK
        took = time.monotonic() - began
    line, _, rest = answer.partition(b"\r\n")
    return line.decode(errors="replace") or "closed without an answer", rest[-200:], took, sent


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("server")
    parser.add_argument("--mib", type=float, default=16)
    parser.add_argument("--times", type=int, default=3)
    args, uri = arguments_and_database(parser)
    if not uri:
        return SKIP
    failures = []
    with served(args.server, uri, "zav_unpermitted", SECRET, failures) as up:
        if up:
            server, port, _, _ = up
            bearer = token(SECRET, ["devices:read"], "reader")
            time.sleep(1)
            before = rss_kib(server.pid)
            sampler = Sampler(server.pid)
            sampler.start()
            length = int(args.mib * 1024 * 1024)
            for i in range(args.times):
                line, tail, took, sent = send(port, bearer, length)
                print(f"POST /api/devices/import, {args.mib:g} MiB declared, a token without devices:import: {line} "
                      f"in {took:.3f} s, {sent / 1024 / 1024:.2f} MiB of the body sent by then; {tail!r}", flush=True)
            time.sleep(2)
            sampler.stopping.set()
            sampler.join(5)
            print(f"server resident memory {before / 1024:.0f} MiB before, at most {sampler.most / 1024:.0f} MiB "
                  f"(+{(sampler.most - before) / 1024:.0f}), {rss_kib(server.pid) / 1024:.0f} MiB 2 s after; "
                  f"load {os.getloadavg()[0]:.1f}", flush=True)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
