"""A live channel of the load checks that reads every message, and the time a scheduler status
takes to reach it."""

import base64
import os
import socket
import struct
import threading
import time


def ws_handshake(bearer):
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET /ws?token={bearer} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()


class Subscriber(threading.Thread):
    """A live channel that reads every message; `seen` gives when each scheduler status came."""

    def __init__(self, port, bearer):
        super().__init__(daemon=True)
        self.statuses, self.closed = [], False
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.sendall(ws_handshake(bearer))
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("the live channel closed at its handshake")
            head += chunk
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(f"the live channel refused: {head[:200]!r}")
        self.rest = head.partition(b"\r\n\r\n")[2]
        self.sock.settimeout(None)

    def take(self, n):
        while len(self.rest) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.rest += chunk
        out, self.rest = self.rest[:n], self.rest[n:]
        return out

    def run(self):
        try:
            while True:
                first, second = self.take(2)
                length = second & 0x7F
                if length == 126:
                    length = struct.unpack(">H", self.take(2))[0]
                elif length == 127:
                    length = struct.unpack(">Q", self.take(8))[0]
                payload = self.take(length)
                if first & 0x0F == 1 and b'"scheduler_status"' in payload:
                    self.statuses.append(time.monotonic())
        except (EOFError, OSError):
            self.closed = True


def live_status_time(subscriber, ask, most):
    """Seconds from `ask()` (a request that sets off a scheduler status) to that status at
    `subscriber`; None when none comes within `most`."""
    asked, seen = time.monotonic(), len(subscriber.statuses)
    ask()
    while len(subscriber.statuses) == seen and time.monotonic() - asked < most:
        time.sleep(0.01)
    return (subscriber.statuses[seen] - asked) if len(subscriber.statuses) > seen else None
