#!/usr/bin/env python3
"""The server under the load checks of the scheduler and the poller (rule_bounds.py,
poll_bounds.py): its calls through the API, devices and rules stored, its resident memory sampled,
an operator's interactive polls timed against a silent peer."""

import datetime
import threading
import time
import uuid

from held_memory import json_body, request
from rule_run import rss_mib

SECRET = "rule-bounds"
RIGHTS = ["devices:import", "devices:read", "schedules:create", "schedules:read", "schedules:update",
          "schedules:delete", "schedules:run", "scheduler:control"]


class Server:
    """The server under test with the helpers every scenario uses."""

    def __init__(self, port, process, caller):
        self.port, self.process, self.caller = port, process, caller
        self.now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")

    def call(self, method, path, value=None, timeout=60, caller=None):
        """One request as the server's operator, or as the account of `caller` (its headers)."""
        body, headers = json_body(value) if value is not None else (b"", [])
        return request(self.port, method, path, body, headers + (caller or self.caller), timeout=timeout)

    def devices(self, peer, count, name_length=0, device_type="tv7", serial=None, prefix="Немой"):
        """`count` devices at the port `peer`, or at the ports of the list `peer` in turn, named
        `prefix` and their number."""
        made, ports = [], peer if isinstance(peer, list) else [peer]
        for n in range(count):
            peer = ports[n % len(ports)]
            name = f"{prefix} {n}" if not name_length else (f"{n:06d}" + "Ж" * name_length)[:name_length]
            made.append({"id": str(uuid.uuid4()), "name": name, "device_type": device_type, "resource_type": "heating",
                         "connection": {"client": {"host": "127.0.0.1", "port": peer}}, "modbus_address": 1,
                         "enabled": True, "created_at": self.now, "updated_at": self.now})
            if serial:
                made[-1]["serial_number"] = serial
        for first in range(0, count, 10000):
            status, answer, _ = self.call("POST", "/api/devices/import", made[first:first + 10000], timeout=300)
            if status not in (200, 201):
                raise RuntimeError(f"importing the devices: {status} {answer[:200]!r}")
        return made

    def rule_value(self, rule_id, name, ids, interval=0):
        return {"id": rule_id, "name": name, "device_ids": ids, "interval_secs": interval, "enabled": True,
                "batch_size": 100000, "created_at": self.now, "updated_at": self.now}

    def rule(self, name, ids, interval=0):
        rule_id = str(uuid.uuid4())
        status, answer, _ = self.call("POST", "/api/schedules", self.rule_value(rule_id, name, ids, interval))
        if status != 201:
            raise RuntimeError(f"creating the rule {name}: {status} {answer[:200]!r}")
        return rule_id

    def rss(self):
        return rss_mib(self.process.pid)


class Peak(threading.Thread):
    """Samples the server's resident memory (and the peer's connections) every 100 ms."""

    def __init__(self, server, peer):
        super().__init__(daemon=True)
        self.server, self.peer, self.stop = server, peer, threading.Event()
        self.rss, self.open = 0.0, 0

    def run(self):
        while not self.stop.is_set():
            self.rss = max(self.rss, self.server.rss())
            self.open = max(self.open, self.peer.open_now())
            time.sleep(0.1)

    def end(self):
        self.stop.set()
        self.join(10)


def operator_polls(server, device, peer, stop, waits, caller=None):
    """An operator's interactive poll every 2 s (as the account of `caller` when given): the time
    from the request to the peer's accept."""
    while not stop.is_set():
        seen = peer.total
        started = time.monotonic()
        status, _, _ = server.call("POST", f"/api/devices/{device}/poll", {"data_types": ["current"]}, caller=caller)
        while peer.total == seen and time.monotonic() - started < 30:
            time.sleep(0.01)
        waits.append((status, time.monotonic() - started))
        server.call("DELETE", f"/api/devices/{device}/poll", caller=caller)
        time.sleep(2)


def waits_text(waits):
    """The operator's polls in one line: how many, the slowest connection, the answers."""
    slowest = max((w for _, w in waits), default=0.0)
    return (f"{len(waits)} operator polls, connected at most {slowest * 1000:.0f} ms after the request "
            f"(answers {sorted(set(s for s, _ in waits))}); each: " + ", ".join(f"{s} {w:.2f} s" for s, w in waits))


def load():
    """The machine's load averages, as uptime prints them."""
    with open("/proc/loadavg") as f:
        return "load " + ", ".join(f.read().split()[:3])
