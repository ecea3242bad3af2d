#!/usr/bin/env python3
"""Bodies built to expand as they are parsed, against the server binary, on loopback only.

Starts the server (its client budget from --budget-mib through ZAV_CLIENT_MEMORY_MIB when given),
then by --attack, --clients clients at once spread over --processes processes, each sending its
whole body at full speed, --rounds times:
- login: POST /api/auth/login without a token, a JSON body of --body-bytes built as [[],[],...]
  (what the server reads as a login is an object: it must answer 422);
- devices: POST /api/devices with a token of devices:create, one device whose metadata of
  --body-bytes holds {"k":[[],[],...]} (a value of 40 bytes a node for 3 bytes of text: it must
  answer 422, naming the cause).
With --shape flat the bodies are as long but parse into one string (a login's is answered 422,
a device is stored, 201): the anchor, what the bodies cost without expanding; with --shape room
a device's metadata makes as much as a 2 MB body may (and is stored, 201).
Every client must be answered with the expected status (a 503 of a wait for room past its bound
is counted apart and allowed). Then an honest login and an honest device creation, whose metadata
must come back as it was sent, must keep working.

Prints the server's resident memory (VmRSS from /proc/PID/status, every 0.1 s) before, at most
during the bursts and --after seconds after the last; with --most-growth-mib the growth during
them must stay within that, and with --settled-mib the growth after them within that.
Exits 1 when a check fails.

Usage: parsed_bodies.py SERVER --attack login|devices [--clients N] [--processes P] [--rounds R] ...
The database comes from ZAV_TEST_MONGODB_URI, else the checkout's shared test server; when
neither is there the check is skipped (exit 77).
"""

import argparse
import concurrent.futures
import json
import multiprocessing
import os
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_client import (SKIP, arguments_and_database, drop_database, end_server, free_port,  # noqa: E402
                            report, start_server, token, wait_listening)
from held_memory import json_body, memory_around, memory_options, register, request, server_env  # noqa: E402

SECRET = "parsed"
PLACEHOLDER = b"00000000-0000-0000-0000-000000000000"  # each attacker's device gets an id of its own


def expanding(size):
    """[[],[],...,[]] of about `size` bytes."""
    count = max(1, (size - 1) // 3)
    return "[" + ",".join(["[]"] * count) + "]"


def device(metadata_text, device_id=None):
    return ('{"id":"%s","name":"ВКТ-7 #1","device_type":"vkt7","resource_type":"heating",'
            '"connection":{"client":{"host":"10.0.0.5","port":4001}},"modbus_address":1,"enabled":true,'
            '"created_at":"2026-03-01T00:00:00Z","updated_at":"2026-03-01T00:00:00Z","metadata":%s}'
            % (device_id or uuid.uuid4(), metadata_text))


def flat(size):
    """A JSON text of `size` bytes that parses into one string."""
    return '"' + "x" * (size - 2) + '"'


def attack_bodies(kind, shape, body_bytes):
    """The body of an attacker of `kind` and `shape` and its expected status: a flat body (one
    string) is the anchor, what the bodies cost unparsed, and a flat device is stored; a device
    at the room holds 131,072 empty arrays (7.9 MB made, just within what 2 MB may make) and a
    string for the rest of its bytes, and is stored."""
    text = flat if shape == "flat" else expanding
    if kind == "login":
        return text(body_bytes).encode(), 422
    if shape == "room":
        nodes = expanding(131072 * 3 + 1)
        metadata = '{"k":' + nodes + ',"pad":' + flat(body_bytes - 340 - len(nodes)) + "}"
    else:
        metadata = '{"k":' + text(body_bytes - 320) + "}"
    return device(metadata, PLACEHOLDER.decode()).encode(), 422 if shape == "expanding" else 201


def client(arguments):
    """One attacker: its status and the start of its answer."""
    port, kind, body, bearer = arguments
    if kind == "devices":  # a device of its own
        body = body.replace(PLACEHOLDER, str(uuid.uuid4()).encode(), 1)
    headers = [("Content-Type", "application/json")]
    if bearer:
        headers.append(("Authorization", f"Bearer {bearer}"))
    status, answer, took = request(port, "POST", "/api/auth/login" if kind == "login" else "/api/devices",
                                   body, headers, timeout=120)
    return status, answer[:300].decode(errors="replace"), took


def clients_at_once(arguments):
    """`count` attackers at once, each on a thread of its own, in one process."""
    count, rest = arguments[0], arguments[1:]
    with concurrent.futures.ThreadPoolExecutor(count) as threads:
        return list(threads.map(client, [rest] * count))


def burst(port, kind, clients, processes, body, bearer, expected, failures):
    started = time.monotonic()
    shares = [clients // processes + (1 if i < clients % processes else 0) for i in range(processes)]
    with multiprocessing.Pool(processes) as pool:
        results = [r for share in pool.map(clients_at_once, [(n, port, kind, body, bearer) for n in shares if n])
                   for r in share]
    counts = {}
    for status, answer, _ in results:
        counts[status] = counts.get(status, 0) + 1
        if status not in (expected, 503):
            failures.append(f"{kind}: answered {status}: {answer!r}")
    slowest = max(took for _, _, took in results)
    print(f"{clients} {kind} bodies of {len(body)} bytes at once: answers {dict(sorted(counts.items()))}, "
          f"the last in {time.monotonic() - started:.1f} s (slowest {slowest:.1f} s); "
          f"for example {results[0][1][:160]!r}")
    if kind == "devices" and expected == 422 and not any("JSON value too large for its text" in a for s, a, _ in results if s == 422):
        failures.append("no refusal names the cause")


def honest_check(port, failures):
    """An honest login and an honest device creation keep their answers."""
    body, headers = json_body({"username": "honest", "password": "honest-password"})
    status, answer, _ = request(port, "POST", "/api/auth/login", body, headers)
    if status != 200:
        failures.append(f"honest login: {status} {answer[:200]!r}")
    metadata = {"address": "ул. Ленина, д. 5, кв. 12", "consumer": "ООО «Тепло»", "floors": [1, 2.5, None],
                "commissioning_date": "2024-03-01", "nested": {"z": True, "a": {}}}
    device_id = str(uuid.uuid4())
    bearer = token(SECRET, ["devices:create", "devices:read"])
    headers = [("Content-Type", "application/json"), ("Authorization", f"Bearer {bearer}")]
    status, answer, _ = request(port, "POST", "/api/devices",
                                device(json.dumps(metadata, ensure_ascii=False), device_id).encode(), headers)
    if status != 201:
        failures.append(f"honest device: {status} {answer[:200]!r}")
        return
    status, answer, _ = request(port, "GET", f"/api/devices/{device_id}", b"", headers[1:])
    if status != 200 or json.loads(answer).get("metadata") != metadata:
        failures.append(f"honest device read back: {status} {answer[:300]!r}")
    print("an honest login and an honest device creation: answered as before")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--attack", choices=["login", "devices"], required=True)
    parser.add_argument("--clients", type=int, default=48)
    parser.add_argument("--processes", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--shape", choices=["expanding", "flat", "room"], default="expanding")
    parser.add_argument("--body-bytes", type=int, default=2000000)
    parser.add_argument("--budget-mib", type=int, default=0)
    memory_options(parser)
    args, uri = arguments_and_database(parser)
    if not uri:
        return SKIP
    failures = []
    port = free_port()
    name = f"zav_parsed_{port}"
    with tempfile.TemporaryDirectory() as work:
        server, log = start_server(args.server, uri, name, port, work, SECRET, env=server_env(args.budget_mib))
        try:
            if not wait_listening(port, failures):
                return report(failures)
            register(port, "honest", "honest-password")
            body, expected = attack_bodies(args.attack, args.shape, args.body_bytes)
            bearer = token(SECRET, ["devices:create"], username="creator") if args.attack == "devices" else None
            time.sleep(1)

            def bursts():
                for _ in range(args.rounds):
                    burst(port, args.attack, args.clients, args.processes, body, bearer, expected, failures)

            memory_around(server.pid, bursts, f"{args.rounds} bursts", args.after, args.most_growth_mib,
                          args.settled_mib, failures)
            honest_check(port, failures)
        finally:
            end_server(server, log, failures)
            drop_database(uri, name)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
