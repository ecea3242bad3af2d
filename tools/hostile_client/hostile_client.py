#!/usr/bin/env python3
"""Hostile clients against a running server binary, on loopback only.

Starts the server with a low descriptor limit (prlimit), opens hundreds of idle and
half-sent connections, and checks that GET /api/status still answers within a second,
that the server is still accepting afterwards, and that a request with a Transfer-Encoding
other than chunked gets one 400 and a close, with the request smuggled in its body never
answered.

Usage: hostile_client.py SERVER_BINARY [--connections N] [--descriptors N]
The database comes from ZAV_TEST_MONGODB_URI; without it the check is skipped (exit 77).
"""

import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_until_closed(sock, most):
    """Everything the server writes until it closes, or until `most` seconds have passed."""
    sock.settimeout(0.2)
    out = b""
    end = time.monotonic() + most
    while time.monotonic() < end:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            return out, True
        if not chunk:
            return out, True
        out += chunk
    return out, False


def get_status(port, timeout):
    """Time taken by GET /api/status on a fresh connection, and its status line."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(b"GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        raw, _ = read_until_closed(s, timeout)
    return time.monotonic() - start, raw.split(b"\r\n", 1)[0].decode(errors="replace")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--connections", type=int, default=500)
    parser.add_argument("--descriptors", type=int, default=256)
    args = parser.parse_args()
    uri = os.environ.get("ZAV_TEST_MONGODB_URI")
    if not uri:
        print("skipped: ZAV_TEST_MONGODB_URI names no test database")
        return SKIP

    failures = []
    port = free_port()
    with tempfile.TemporaryDirectory() as work:
        config = os.path.join(work, "zavserver.json")
        with open(config, "w") as f:
            json.dump({"mongodb": {"uri": uri, "database": f"zav_hostile_{port}"},
                       "api": {"host": "127.0.0.1", "port": port}, "jwt_secret": "hostile"}, f)
        log = open(os.path.join(work, "server.log"), "w+")
        env = dict(os.environ, NO_COLOR="1", HOME=work, XDG_CONFIG_HOME=work)
        server = subprocess.Popen(
            ["prlimit", f"--nofile={args.descriptors}:{args.descriptors}", args.server, "-c", config],
            stdout=log, stderr=subprocess.STDOUT, env=env)
        hostile = []
        try:
            for _ in range(100):
                try:
                    if get_status(port, 1)[1].startswith("HTTP/1.1 200"):
                        break
                except OSError:
                    pass
                time.sleep(0.1)
            else:
                failures.append("the server did not start")

            # Half idle, half sending a head that never ends.
            for i in range(args.connections):
                try:
                    s = socket.create_connection(("127.0.0.1", port), timeout=2)
                except OSError as e:
                    failures.append(f"connection {i} refused: {e}")
                    break
                if i % 2:
                    s.sendall(b"GET /api/status HTTP/1.1\r\nHost")
                hostile.append(s)
            for attempt in range(3):
                took, status = get_status(port, 5)
                print(f"GET /api/status with {len(hostile)} hostile connections: {status} in {took * 1000:.0f} ms")
                if not status.startswith("HTTP/1.1 200") or took >= 1.0:
                    failures.append(f"status answered {status!r} in {took:.3f} s")

            # A body the server cannot frame, with a request smuggled in it.
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(b"POST /api/status HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
                          b"GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n")
                raw, closed = read_until_closed(s, 5)
            replies = raw.count(b"HTTP/1.1 ")
            first = raw.split(b"\r\n", 1)[0]
            print(f"smuggling attempt: {replies} reply, first {first!r}, closed: {closed}")
            if replies != 1 or not raw.startswith(b"HTTP/1.1 400") or not closed:
                failures.append(f"smuggling attempt answered {raw!r}")

            if server.poll() is not None:
                failures.append(f"the server ended with {server.returncode}")
        finally:
            for s in hostile:
                s.close()
            server.terminate()
            try:
                server.wait(10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
            if failures:
                log.seek(0)
                print(log.read()[-4000:])
            log.close()
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
