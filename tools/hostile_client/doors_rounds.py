"""The rounds of the load check of the doors (doors.py): many requests at once on loopback, each
round's answers counted by status (or, on the live channel, by reply), the server's growth and
another account's slowest answer measured meanwhile."""

import asyncio
import collections
import contextlib
import json
import re
import socket
import threading
import time

import hostile_client as hc

STATUS = re.compile(rb"HTTP/1\.1 (\d{3})")


def request(method, path, body=None, token=None, close=False):
    """The bytes of one request: `body` as JSON (a dict or list), or (bytes, content type);
    `token` as its bearer."""
    head = f"{method} {path} HTTP/1.1\r\nHost: x\r\n" + ("Connection: close\r\n" if close else "")
    if token:
        head += f"Authorization: Bearer {token}\r\n"
    if body is None:
        return head.encode() + b"\r\n"
    data, kind = body if isinstance(body, tuple) else (json.dumps(body).encode(), "application/json")
    head += f"Content-Type: {kind}\r\nContent-Length: {len(data)}\r\n"
    return head.encode() + b"\r\n" + data


def ask(port, method, path, body=None, token=None, timeout=30):
    """One request on a fresh connection: (status, seconds, body)."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request(method, path, body, token, close=True))
        raw, _ = hc.read_until_closed(s, timeout)
    line = raw.split(b"\r\n", 1)[0].split()
    status = int(line[1]) if len(line) > 1 else 0
    return status, time.monotonic() - start, raw.split(b"\r\n\r\n", 1)[-1]


async def http_round(port, make, tokens, requests, connections):
    """`requests` requests over `connections` connections, each connection's pipelined; `make(i)`
    gives the i-th request's (method, path, body). The answers' statuses counted, "none" for each
    request left unanswered."""
    per = max(1, requests // connections)
    codes = collections.Counter()

    async def one(c):
        token = tokens[c % len(tokens)] if tokens else None
        seen = 0
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 10)
            writer.write(b"".join(request(*make(c * per + k), token) for k in range(per)))
            await writer.drain()
            # The status lines counted as they come (a large answer is not kept): the last 11
            # bytes are kept, too short to hold a whole status line counted already.
            tail = b""
            while seen < per:
                chunk = await asyncio.wait_for(reader.read(1 << 16), 30)
                if not chunk:
                    break
                window = tail + chunk
                for found in STATUS.finditer(window):
                    codes[int(found.group(1))] += 1
                    seen += 1
                tail = window[-11:]
            writer.close()
        except (OSError, asyncio.TimeoutError):
            pass
        codes["none"] += per - seen

    await asyncio.gather(*(one(c) for c in range(connections)))
    return codes


async def unread_round(port, make, tokens, connections, hold):
    """One request on each of `connections` connections whose clients never read an answer, the
    connections dealt to `tokens` in turn: each is held `hold` seconds, then closed."""

    async def one(c):
        token = tokens[c % len(tokens)] if tokens else None
        try:
            _, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 10)
            writer.write(request(*make(c), token))
            await asyncio.sleep(hold)
            writer.transport.abort()
        except (OSError, asyncio.TimeoutError):
            pass

    await asyncio.gather(*(one(c) for c in range(connections)))
    return collections.Counter({"unread": connections})


async def live_round(port, name, payload, tokens, requests, connections):
    """The live command `name` sent `requests` times over `connections` live connections (None:
    the connections alone); the
    upgrades counted by status ("101", or the refusal's) and the replies of kind notification by
    level ("error" for a refusal), other messages as "other"."""
    import websockets
    per = max(1, requests // connections)
    codes = collections.Counter()

    async def one(c):
        query = f"?token={tokens[c % len(tokens)]}" if tokens else ""
        try:
            async with websockets.connect(f"ws://127.0.0.1:{port}/ws{query}", open_timeout=10,
                                          max_size=None) as ws:
                codes[101] += 1
                for _ in range(per if name else 0):
                    await ws.send(json.dumps({"type": name, "data": payload}))
                ends = time.monotonic() + 1
                while (left := ends - time.monotonic()) > 0:
                    try:
                        message = json.loads(await asyncio.wait_for(ws.recv(), left))
                    except asyncio.TimeoutError:
                        break
                    level = message.get("data", {}).get("level") if message.get("type") == "notification" else None
                    codes[level or "other"] += 1
        except websockets.exceptions.InvalidStatusCode as refused:
            codes[refused.status_code] += 1
        except Exception:  # noqa: BLE001 -- a connection closed before or after its upgrade
            codes["closed"] += 1

    await asyncio.gather(*(one(c) for c in range(connections)))
    return codes


def measure(server, port, probe, run, stop_mib=0):
    """Runs `run` (a coroutine factory giving the answers' counter); gives the growth in MiB, the
    probe's slowest answer in ms, the server's resident MiB when it passed `stop_mib` and was
    killed for it (else None), and the answers. `probe` is (token, path): another account's
    request every 0.2 s on a connection of its own."""
    pid = server.pid
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    before = rss_kib(pid, "VmRSS")
    # slowest: the probe's slowest answer, then its last one (seconds).
    stop, slowest, stopped = threading.Event(), [0.0, 0.0], [None]
    watchers = [threading.Thread(target=_probe, args=(port, *probe, stop, slowest))]
    if stop_mib:
        watchers.append(threading.Thread(target=_guard, args=(server, stop_mib, stop, stopped)))
    for watcher in watchers:
        watcher.start()
    codes = asyncio.run(run())
    # The server's work for the round may outlast its clients (answers read ahead for clients that
    # have gone, refusals of the waiting at their deadline, operations queued for them at the
    # database): it is the round's, so the peak and the probe go on until the server's memory has
    # settled and the probe is answered within a second again, and the next round starts after it.
    with contextlib.suppress(OSError, StopIteration):  # the guard may have stopped the server
        settle(pid, window_s=1.5, most_s=30)
    drained = time.monotonic() + 60
    while slowest[1] > 1 and time.monotonic() < drained and stopped[0] is None:
        time.sleep(0.2)
    stop.set()
    for watcher in watchers:
        watcher.join()
    if stopped[0] is not None:
        return (stopped[0] - before) / 1024, slowest[0] * 1000, stopped[0] / 1024, codes
    return (rss_kib(pid, "VmHWM") - before) / 1024, slowest[0] * 1000, None, codes


def _probe(port, token, path, stop, slowest):
    while not stop.is_set():
        try:
            _, seconds, _ = ask(port, "GET", path, token=token, timeout=60)
        except OSError:
            seconds = 60.0
        slowest[0], slowest[1] = max(slowest[0], seconds), seconds
        stop.wait(0.2)


def _guard(server, stop_mib, stop, stopped):
    """Kills `server` once its resident memory passes `stop_mib` MiB, its last reading (KiB) in
    `stopped`; looks every 50 ms until `stop`."""
    while not stop.is_set():
        try:
            resident = rss_kib(server.pid, "VmRSS")
        except (OSError, StopIteration):
            return
        if resident > stop_mib * 1024:
            server.kill()
            server.wait()
            stopped[0] = resident
            return
        stop.wait(0.05)


def settle(pid, window_s=3.0, most_s=60.0, spread_mib=1.0):
    """Waits, at most `most_s` seconds, until the server's resident memory has moved less than
    `spread_mib` over `window_s` seconds (read every 0.5 s); gives the seconds waited."""
    started = time.monotonic()
    readings = [rss_kib(pid, "VmRSS")]
    kept = int(window_s / 0.5) + 1
    while time.monotonic() - started < most_s:
        time.sleep(0.5)
        readings = (readings + [rss_kib(pid, "VmRSS")])[-kept:]
        if len(readings) == kept and max(readings) - min(readings) < spread_mib * 1024:
            break
    return time.monotonic() - started


def rss_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))
