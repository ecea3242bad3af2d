#!/usr/bin/env python3
"""A hostile automatic device server against the server binary, on loopback only.

Starts a device server (python3-websockets) and the server with its link to it; once the link
has asked for the device list, by --attack:
- keys: --big-frames device lists of 15 entries, each with a key of 1 MiB (--big-key-kib), then
  --long-keys entries with keys of 15,000 characters, 15 a device list;
- arrays: --messages text messages of 16 MiB (the link's message limit) of nested empty arrays,
  {"new_data":[[],[],...]};
- new: --new-devices entries of as many new keys, 15 a device list, each of which the link makes a
  device of; the devices stored are counted every 0.5 s (pymongo), and the rate at which they are
  made is printed for each tenth of them: whether it falls as the devices grow in number;
then one ordinary entry, whose device the link must make: the link goes on, and has handled all
that came before it. Prints the server's resident memory before, at most during (sampled, and its VmHWM), and --after
seconds after the attack; for keys, the devices stored, their longest name, and the answer of
GET /api/devices (its status and time). Exits 1 when a check fails: --most-growth-mib (peak),
--most-held-mib (after), a device name past 256 characters, GET /api/devices not 200.

Usage: device_server_peer.py SERVER --attack keys|arrays|new [options]
The database comes from ZAV_TEST_MONGODB_URI, else the checkout's shared test server; when
neither is there the check is skipped (exit 77).
"""

import argparse
import asyncio
import json
import os
import re
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bounds_server import load  # noqa: E402
from held_memory import Sampler, rss_kib  # noqa: E402
from hostile_client import (SKIP, arguments_and_database, drop_database, end_server, free_port,  # noqa: E402
                            report, start_server, token, wait_listening)

import websockets  # noqa: E402

SECRET = "peer"
DATABASE = "zav_bench_device_server_peer"
MESSAGE_LIMIT = 16 * 1024 * 1024


def hwm_kib(pid):
    """The server's peak resident memory so far (VmHWM), which a 0.1 s sample may miss."""
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmHWM:\s+(\d+)", f.read(), re.M).group(1))


def entry(key, n):
    return {"socket": {"ip": "10.0.0.1", "port": 4001},
            "lastdata": {"device": key, "datetime": "2024-05-01 10:00:00", "t1": n}}


def key_frames(args):
    """The device lists of the keys attack, as texts."""
    big = "k" * (args.big_key_kib * 1024)
    for f in range(args.big_frames):
        yield json.dumps({"device_list": [entry(f"{f}-{i}-{big}", i) for i in range(15)]})
    long = "я" * 15000
    for f in range(0, args.long_keys, 15):
        yield json.dumps({"device_list": [entry(f"{f + i}-{long}", i) for i in range(min(15, args.long_keys - f))]})


def new_frames(args):
    """The device lists of the new attack: --new-devices keys, none seen before, 15 a list."""
    for f in range(0, args.new_devices, 15):
        yield json.dumps({"device_list": [entry(f"new-{f + i:07d}", i)
                                          for i in range(min(15, args.new_devices - f))]})


def counted_rates(uri, until, within):
    """Counts the devices stored every 0.5 s until `until` are, or `within` seconds have passed;
    the rate at which each tenth of them was made, as one line."""
    from pymongo import MongoClient
    devices = MongoClient(uri)[DATABASE]["devices"]
    started, marks, count = time.monotonic(), [], 0
    tenth = max(1, until // 10)
    while count < until and time.monotonic() - started < within:
        time.sleep(0.5)
        count = devices.estimated_document_count()
        while len(marks) < 10 and count >= (len(marks) + 1) * tenth:
            marks.append(time.monotonic() - started)
    rates, last = [], 0.0
    for n, at in enumerate(marks):
        rates.append(f"{n * tenth:,} to {(n + 1) * tenth:,}: {tenth / max(at - last, 1e-3):.0f}/s")
        last = at
    return count, time.monotonic() - started, "; ".join(rates)


def array_frames(args):
    head, tail = '{"new_data":[', "[]]}"
    body = "[]," * ((MESSAGE_LIMIT - len(head) - len(tail) - 64) // 3)
    text = head + body + tail
    for _ in range(args.messages):
        yield text


class DeviceServer(threading.Thread):
    """Serves one connection of the link: waits for its request and then for `go`, sends
    `frames`, then the last entry; `sent` is set once all went out."""

    def __init__(self, port, frames):
        super().__init__(daemon=True)
        self.port, self.frames = port, frames
        self.asked, self.go, self.sent = threading.Event(), threading.Event(), threading.Event()

    def run(self):
        asyncio.run(self.serve())

    async def serve(self):
        async def handler(ws, path=None):
            await ws.recv()
            self.asked.set()
            await asyncio.get_running_loop().run_in_executor(None, self.go.wait)
            for text in self.frames:
                await ws.send(text)
            await ws.send(json.dumps({"new_data": entry("LAST", 1)}))
            self.sent.set()
            try:
                await ws.wait_closed()
            except Exception:
                pass

        async with websockets.serve(handler, "127.0.0.1", self.port, max_size=None, ping_interval=None):
            await asyncio.Future()


def get(port, path, bearer, timeout=120):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", headers={"Authorization": "Bearer " + bearer})
    started = time.monotonic()
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return answer.status, answer.read(), time.monotonic() - started
    except urllib.error.HTTPError as e:
        return e.code, e.read(), time.monotonic() - started
    except Exception as e:  # a time-out or a dropped connection
        return str(e), b"", time.monotonic() - started


def last_made(port, bearer, within):
    """Waits until the device "LAST" is stored (the link handled all before it)."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        status, body, _ = get(port, "/api/devices?search=LAST&limit=1", bearer, timeout=30)
        if status == 200 and b'"LAST"' in body:
            return True
        time.sleep(0.5)
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--attack", choices=["keys", "arrays", "new"], required=True)
    parser.add_argument("--new-devices", type=int, default=100_000)
    parser.add_argument("--big-frames", type=int, default=40)
    parser.add_argument("--big-key-kib", type=int, default=1024)
    parser.add_argument("--long-keys", type=int, default=4000)
    parser.add_argument("--messages", type=int, default=4)
    parser.add_argument("--after", type=float, default=10)
    parser.add_argument("--within", type=float, default=600, help="seconds for the link to handle the attack")
    parser.add_argument("--most-growth-mib", type=float)
    parser.add_argument("--most-held-mib", type=float)
    args, uri = arguments_and_database(parser)
    if uri is None:
        return SKIP
    failures = []
    drop_database(uri, DATABASE)
    peer_port, port = free_port(), free_port()
    frames = {"keys": key_frames, "arrays": array_frames, "new": new_frames}[args.attack](args)
    peer = DeviceServer(peer_port, frames)
    peer.start()
    with tempfile.TemporaryDirectory() as work:
        link = {"murvo_driver": {"enabled": True, "connection": f"ws://127.0.0.1:{peer_port}",
                                 "reconnect_interval_secs": 1, "time_correction_enabled": False}}
        server, log = start_server(args.server, uri, DATABASE, port, work, SECRET, config=link)
        try:
            wait_listening(port, failures)
            bearer = token(SECRET, ["devices:read"])
            if not peer.asked.wait(30):
                failures.append("the link did not ask for the device list")
                return report(failures)
            time.sleep(1)
            start = rss_kib(server.pid)
            sampler = Sampler(server.pid)
            sampler.start()
            began = time.monotonic()
            peer.go.set()
            if args.attack == "new":
                count, took, rates = counted_rates(uri, args.new_devices + 1, args.within)
                print(f"new: {count - 1:,} devices made in {took:.0f} s ({load()}); by tenths: {rates}")
                made = count > args.new_devices
            else:
                made = last_made(port, bearer, args.within)
            handled = time.monotonic() - began
            most = max(sampler.most, hwm_kib(server.pid))
            time.sleep(args.after)
            held = rss_kib(server.pid)
            print(f"{args.attack}: handled in {handled:.1f} s; resident {start // 1024} MiB before, "
                  f"+{(most - start) / 1024:.0f} MiB at most, +{(held - start) / 1024:.0f} MiB {args.after:.0f} s after")
            if not made:
                failures.append("the last entry's device was not made: the link did not go on")
            if args.attack == "keys":
                status, body, took = get(port, "/api/devices", bearer)
                print(f"GET /api/devices: {status} in {took:.1f} s, {len(body)} bytes")
                if status != 200:
                    failures.append(f"GET /api/devices answered {status}")
                else:
                    names = [d["name"] for d in json.loads(body)]
                    longest = max((len(n) for n in names), default=0)
                    print(f"devices stored: {len(names)}, longest name {longest} characters")
                    if longest > 256:
                        failures.append(f"a device named with {longest} characters")
            if args.most_growth_mib is not None and (most - start) / 1024 > args.most_growth_mib:
                failures.append(f"peak growth past {args.most_growth_mib} MiB")
            if args.most_held_mib is not None and (held - start) / 1024 > args.most_held_mib:
                failures.append(f"held growth past {args.most_held_mib} MiB")
        finally:
            end_server(server, log, failures)
    drop_database(uri, DATABASE)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
