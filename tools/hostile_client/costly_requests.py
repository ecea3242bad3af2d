#!/usr/bin/env python3
"""Requests whose work costs far more than their bytes unless it is bounded, against the server
binary, on loopback only.

Starts the server, then by --attack:
- update: a device with --members metadata members is created, then --clients PUTs of it at
  once (tokens of devices:update of --accounts accounts, the PUTs dealt among them in turn), each
  with the same keys in the reverse order and every value changed (about 2 MB: every key looked
  up, every member in the change set); meanwhile GET
  /api/status without a token, every 0.05 s, must answer within --status-within. Prints the
  server's CPU time (user and system, /proc/PID/stat) taken by the PUTs, at most --most-cpu.
- import-facilities, import-devices: --clients JSON list imports at once of --body-bytes each
  (POST /api/facilities/import with facilities:create, POST /api/devices/import with
  devices:import), from two accounts (the clients alternate between them); each must answer 201
  with the list's length, and the collection must then hold every element.
- settings: PUT /api/server/config with traffic_stats_period_hours 4294967295 and PUT
  /api/server/murvo-config with reconnect_interval_secs 18446744073709551615, each refused 422
  naming its field, and the settings read back as they were.
Prints the server's resident memory (VmRSS, every 0.1 s) before, at most during and --after
seconds after the requests; with --most-growth-mib the growth during them must stay within that,
and with --settled-mib the growth after them within that. Exits 1 when a check fails.

Usage: costly_requests.py SERVER --attack update|import-facilities|import-devices|settings ...
The database comes from ZAV_TEST_MONGODB_URI, else the checkout's shared test server; when
neither is there the check is skipped (exit 77).
"""

import argparse
import collections
import concurrent.futures
import json
import os
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_client import SKIP, arguments_and_database, get_status, report, served, token  # noqa: E402
from held_memory import memory_around, memory_options, request, rss_kib, server_env  # noqa: E402

SECRET = "costly"
STAMPS = '"created_at":"2026-03-01T00:00:00Z","updated_at":"2026-03-01T00:00:00Z"'


def device(device_id, metadata_text):
    return ('{"id":"%s","name":"ВКТ-7 #1","device_type":"vkt7","resource_type":"heating",'
            '"connection":{"client":{"host":"10.0.0.5","port":4001}},"modbus_address":1,"enabled":true,'
            '%s,"metadata":%s}' % (device_id, STAMPS, metadata_text))


def facility(facility_id):
    return ('{"id":"%s","name":"Котельная №1","city":"Омск","address":"ул. Ленина, д. 5","lat":54.98,'
            '"lng":73.37,"linked_device_ids":[],"enabled":true,%s}' % (facility_id, STAMPS))


def cpu_seconds(pid):
    """User and system time of the process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def headers(bearer):
    return [("Content-Type", "application/json"), ("Authorization", f"Bearer {bearer}")]


class StatusProber(threading.Thread):
    """GET /api/status without a token every 0.05 s: the slowest answer and the failures."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.slowest, self.failed, self.count = port, 0.0, 0, 0
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            try:
                took, line = get_status(self.port, 60)
                self.slowest = max(self.slowest, took)
                self.failed += 0 if line.startswith("HTTP/1.1 200") else 1
            except OSError:
                self.failed += 1
            self.count += 1
            time.sleep(0.05)


def metadata(members, mark, reverse=False):
    """`members` members "m00001": "<mark>...", about 62 bytes each."""
    keys = range(members - 1, -1, -1) if reverse else range(members)
    return "{" + ",".join('"m%05d":"%s-%05d-%s"' % (k, mark, k, "v" * 36) for k in keys) + "}"


def update_attack(port, pid, args, failures):
    creator = token(SECRET, ["devices:create", "devices:update"], username="updater")
    device_id = str(uuid.uuid4())
    status, answer, _ = request(port, "POST", "/api/devices", device(device_id, metadata(args.members, "a")).encode(),
                                headers(creator), timeout=120)
    if status != 201:
        failures.append(f"creating the device: {status} {answer[:200]!r}")
        return
    body = device(device_id, metadata(args.members, "b", reverse=True)).encode()
    updaters = [creator] + [token(SECRET, ["devices:update"], username=f"updater{i}") for i in range(1, args.accounts)]
    print(f"{args.clients} PUTs at once from {args.accounts} accounts of a device with {args.members} metadata "
          f"members, {len(body)} bytes each")
    prober = StatusProber(port)
    prober.start()
    time.sleep(0.5)
    print(f"resident memory once the device is created: {rss_kib(pid) / 1024:.0f} MiB")
    cpu_before, started = cpu_seconds(pid), time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(args.clients) as threads:
        results = list(threads.map(lambda i: request(port, "PUT", f"/api/devices/{device_id}", body,
                                                     headers(updaters[i % args.accounts]), timeout=300),
                                   range(args.clients)))
    took, cpu = time.monotonic() - started, cpu_seconds(pid) - cpu_before
    time.sleep(0.5)
    prober.stopping.set()
    prober.join()
    statuses = sorted(status for status, _, _ in results)
    counted = ", ".join(f"{n} × {status}" for status, n in sorted(collections.Counter(statuses).items()))
    print(f"answers {counted}, the last in {took:.1f} s; the server's CPU {cpu:.1f} s; GET /api/status: "
          f"{prober.count} probes, the slowest {prober.slowest * 1000:.0f} ms, {prober.failed} failed")
    if any(status != 200 for status in statuses):
        failures.append(f"PUTs answered {statuses}")
    if prober.slowest > args.status_within or prober.failed:
        failures.append(f"GET /api/status took {prober.slowest:.2f} s ({prober.failed} failed)")
    if args.most_cpu is not None and cpu > args.most_cpu:
        failures.append(f"the PUTs took {cpu:.1f} CPU-s, more than {args.most_cpu}")


def import_list(kind, body_bytes):
    """A JSON list of about `body_bytes` of `kind`'s records, each with an id of its own, and its length."""
    make = facility if kind == "facilities" else (lambda i: device(i, '{"address":"ул. Ленина, д. 5"}'))
    one = len(make(str(uuid.uuid4())).encode()) + 1
    count = max(1, (body_bytes - 2) // one)
    return ("[" + ",".join(make(str(uuid.uuid4())) for _ in range(count)) + "]").encode(), count


def import_attack(port, args, kind, failures):
    path = "/api/facilities/import" if kind == "facilities" else "/api/devices/import"
    permission = "facilities:create" if kind == "facilities" else "devices:import"
    bearers = [token(SECRET, [permission], username=f"importer{i}") for i in (1, 2)]
    lists = [import_list(kind, args.body_bytes) for _ in range(args.clients)]
    print(f"{args.clients} {kind} imports at once from 2 accounts, {len(lists[0][0])} bytes "
          f"({lists[0][1]} records) each")
    started = time.monotonic()

    def send(i):
        return request(port, "POST", path, lists[i][0], headers(bearers[i % 2]), timeout=300)

    with concurrent.futures.ThreadPoolExecutor(args.clients) as threads:
        results = list(threads.map(send, range(args.clients)))
    print(f"answers {[(s, a[:40].decode(errors='replace')) for s, a, _ in results]}, "
          f"the last in {time.monotonic() - started:.1f} s")
    for (status, answer, _), (_, count) in zip(results, lists):
        if status != 201 or json.loads(answer or b"{}").get("imported") != count:
            failures.append(f"{kind} import answered {status} {answer[:200]!r}, expected 201 with {count}")


def settings_attack(port, failures):
    bearer = token(SECRET, ["server:config:update", "server:config:read"], username="operator")
    for path, field, value in (("/api/server/config", "traffic_stats_period_hours", "4294967295"),
                               ("/api/server/murvo-config", "reconnect_interval_secs", "18446744073709551615")):
        before = request(port, "GET", path, b"", headers(bearer)[1:])[1]
        status, answer, _ = request(port, "PUT", path, ('{"%s":%s}' % (field, value)).encode(), headers(bearer))
        after = request(port, "GET", path, b"", headers(bearer)[1:])[1]
        print(f"PUT {path} {field} {value}: {status} {answer[:160].decode(errors='replace')!r}; "
              f"read back {'as before' if after == before else 'CHANGED'}")
        if status != 422 or field.encode() not in answer or after != before:
            failures.append(f"{path} {field} {value}: answered {status}, read back {after[:200]!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--attack", choices=["update", "import-facilities", "import-devices", "settings"],
                        required=True)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--accounts", type=int, default=1, help="the update's accounts")
    parser.add_argument("--members", type=int, default=32093)
    parser.add_argument("--body-bytes", type=int, default=16_000_000)
    parser.add_argument("--status-within", type=float, default=1.0)
    parser.add_argument("--most-cpu", type=float)
    memory_options(parser)
    args, uri = arguments_and_database(parser)
    if not uri:
        return SKIP
    failures = []
    with served(args.server, uri, "zav_costly", SECRET, failures, env=server_env(0)) as running:
        if running is None:
            return report(failures)
        server, port, _, _ = running
        time.sleep(1)
        attacks = {"update": lambda: update_attack(port, server.pid, args, failures),
                   "settings": lambda: settings_attack(port, failures),
                   "import-facilities": lambda: import_attack(port, args, "facilities", failures),
                   "import-devices": lambda: import_attack(port, args, "devices", failures)}
        memory_around(server.pid, attacks[args.attack], "the requests",
                      0 if args.attack == "settings" else args.after, args.most_growth_mib, args.settled_mib,
                      failures)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
