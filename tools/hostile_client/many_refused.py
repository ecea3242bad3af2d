#!/usr/bin/env python3
"""Many accounts refused at once, against a running server binary on loopback: is every refusal
and every failed login journaled, by an entry of its own or inside a counted one?

Starts the server on a database of its own. --connections keep-alive connections (each in a
process of its own) pipeline requests without a body for --seconds, each of --accounts accounts
without permissions asking in turn each of --routes routes that each need a permission.
Meanwhile another account without permissions is refused once every --other-every seconds
(GET /api/devices), and, with --guess-every, a registered account's password is guessed
wrongly that often (POST /api/auth/login, answered 401). Once the counts are flushed (they come
within --flush seconds), compares the refusals the access_denied entries stand for (an entry
with "refusals" for that many, any other for one) with the 403 answers the clients got, and the
failed logins the login_failed entries stand for with the 401 answers; prints how many of the
other account's refusals are journaled under its name, and the entries counted over accounts
(no user). With --operator-every, an operator (devices:create) adds a device (POST /api/devices)
that often meanwhile: each answer's seconds and the seconds from its request until its audit
entry is in the event log are printed, the slowest against --operator-within when given. Exits 1
when an answer is in no entry (or an operator's device or entry came later than --operator-within).

Usage: many_refused.py SERVER_BINARY [--accounts N] [--routes N] [--seconds S] [--connections N]
       [--other-every S] [--guess-every S] [--operator-every S [--operator-within S]]
The database comes from ZAV_TEST_MONGODB_URI, else the checkout's shared test server; when
neither is there the check is skipped (exit 77). Needs pymongo and PyJWT.
"""

import argparse
import datetime
import multiprocessing
import socket
import sys
import threading
import time
import uuid

from held_memory import json_body, request, server_env
from hostile_client import SKIP, arguments_and_database, bodiless_answers, report, served, token

SECRET = "many-refused"
BATCH = 256
# Requests without a body that each need a permission that the flooding accounts lack: 16 permissions.
ID = "11111111-2222-4333-8444-555555555555"
ROUTES = [("GET", "/api/devices"), ("GET", "/api/facilities"), ("GET", "/api/event-logs"), ("GET", "/api/users"),
          ("GET", "/api/roles"), ("GET", "/api/schedules"), ("GET", "/api/server/config"),
          ("GET", "/api/readings/recent"), ("GET", "/api/scheduler/journal"), ("GET", "/api/devices/traffic-stats"),
          ("DELETE", f"/api/devices/{ID}"), ("DELETE", f"/api/facilities/{ID}"), ("DELETE", f"/api/schedules/{ID}"),
          ("DELETE", f"/api/users/{ID}"), ("DELETE", f"/api/roles/{ID}"), ("POST", "/api/archive-status/rebuild"),
          ("DELETE", f"/api/archive?device_id={ID}&scope=all"), ("GET", f"/api/devices/{ID}/protocol-logs")]


def refusals_of(entry):
    return int((entry.get("details") or {}).get("refusals", 1))


def journaled(uri, database):
    """The entries of the event log by action: {action: [entries]}."""
    from pymongo import MongoClient
    with MongoClient(uri, serverSelectionTimeoutMS=10_000) as client:
        by_action = {}
        for e in client[database]["event_logs"].find({}, batch_size=10_000):
            by_action.setdefault(e["action"], []).append(e)
        return by_action


def flood(port, bearers, routes, seconds, results):
    """One keep-alive connection pipelining refused GETs for `seconds`: its 403 answers, or its error."""
    try:
        requests = [f"{m} {path} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {b}\r\n\r\n".encode()
                    for b in bearers for m, path in routes]
        end, refused, at = time.monotonic() + seconds, 0, 0
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            while time.monotonic() < end:
                batch = b"".join(requests[(at + i) % len(requests)] for i in range(BATCH))
                at += BATCH
                s.sendall(batch)
                refused += bodiless_answers(s, BATCH).count(b"HTTP/1.1 403 ")
        results.put(refused)
    except Exception as e:  # noqa: BLE001 - handed to the parent, which reports it
        results.put(f"{type(e).__name__}: {e}")


def audited(uri, database, entity_id):
    """Whether the event log holds an entry about `entity_id`."""
    from pymongo import MongoClient
    with MongoClient(uri, serverSelectionTimeoutMS=10_000) as client:
        return client[database]["event_logs"].find_one({"entity_id": entity_id}) is not None


def operator_adds(port, uri, database, bearer, period, stop, times):
    """An operator adds a device every `period` seconds until `stop`: for each, (its answer's
    status, the seconds to its answer, the seconds from its request until its audit entry is
    stored, None when not within 60 s) into `times`."""
    while not stop.wait(period):
        now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        device = {"id": str(uuid.uuid4()), "name": f"Оператора {len(times)}", "device_type": "tv7",
                  "resource_type": "heating", "connection": {"client": {"host": "127.0.0.1", "port": 1}},
                  "modbus_address": 1, "enabled": True, "created_at": now, "updated_at": now}
        body, headers = json_body(device)
        started = time.monotonic()
        status, _, answered = request(port, "POST", "/api/devices", body,
                                      headers + [("Authorization", f"Bearer {bearer}")], timeout=60)
        stored = None
        while time.monotonic() - started < 60:
            if audited(uri, database, device["id"]):
                stored = time.monotonic() - started
                break
            time.sleep(0.05)
        times.append((status, answered, stored))


def every(period, stop, act, counts, key):
    """Runs act() every `period` seconds until `stop`, adding what it answers true for to counts[key]."""
    while not stop.wait(period):
        if act():
            counts[key] += 1


def operator_check(times, within, failures):
    """Prints the operator's devices' answers and entries; a failure past `within` seconds."""
    answers = [a for _, a, _ in times]
    stored = [s for _, _, s in times]
    slowest_entry = "never" if None in stored else f"{max(stored, default=0):.2f} s"
    print(f"an operator's {len(times)} devices: answered {sorted(set(s for s, _, _ in times))}, slowest "
          f"{max(answers, default=0):.2f} s; audit entry stored at most {slowest_entry} after the request; each "
          + ", ".join(f"{a:.2f}/{'-' if s is None else f'{s:.2f}'} s" for _, a, s in times))
    if not times or any(status != 201 for status, _, _ in times):
        failures.append(f"the operator's devices were answered {[s for s, _, _ in times]}")
    if within and (max(answers, default=0) > within or None in stored or max(stored, default=0) > within):
        failures.append(f"an operator's device or its audit entry came later than {within:g} s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--accounts", type=int, default=128)
    parser.add_argument("--routes", type=int, default=len(ROUTES))
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--connections", type=int, default=4)
    parser.add_argument("--other-every", type=float, default=1.0)
    parser.add_argument("--guess-every", type=float, help="a wrong password for a registered account that often")
    parser.add_argument("--operator-every", type=float, help="an operator adds a device that often meanwhile")
    parser.add_argument("--operator-within", type=float, help="the slowest operator's answer and entry, at most")
    parser.add_argument("--flush", type=float, default=30.0)
    args, uri = arguments_and_database(parser)
    if not uri:
        return SKIP
    failures = []
    routes = ROUTES[:max(1, min(args.routes, len(ROUTES)))]
    with served(args.server, uri, "zav_many_refused", SECRET, failures, env=server_env(0)) as running:
        if running is None:
            return report(failures)
        server, port, _, database = running
        try:
            body, headers = json_body({"username": "guessed", "password": "the right one"})
            status, answer, _ = request(port, "POST", "/api/auth/register", body, headers)
            if status != 201:
                raise RuntimeError(f"registering: {status} {answer[:200]!r}")
            flooders = [token(SECRET, [], f"flood-{i}") for i in range(args.accounts)]
            other = token(SECRET, [], "other")
            guess_body, guess_headers = json_body({"username": "guessed", "password": "a wrong one"})
            counts = {"other": 0, "guesses": 0}
            stop = threading.Event()
            side = [threading.Thread(target=every, daemon=True, args=(
                args.other_every, stop, lambda: request(port, "GET", "/api/devices",
                                                        headers=[("Authorization", f"Bearer {other}")])[0] == 403,
                counts, "other"))]
            if args.guess_every:
                side.append(threading.Thread(target=every, daemon=True, args=(
                    args.guess_every, stop,
                    lambda: request(port, "POST", "/api/auth/login", guess_body, guess_headers)[0] == 401,
                    counts, "guesses")))
            operator_times = []
            if args.operator_every:
                operator = token(SECRET, ["devices:create"], "operator", role_name="Операторы")
                side.append(threading.Thread(target=operator_adds, daemon=True, args=(
                    port, uri, database, operator, args.operator_every, stop, operator_times)))
            context = multiprocessing.get_context("fork")
            results = context.Queue()
            processes = [context.Process(target=flood, daemon=True,
                                         args=(port, flooders[c::args.connections] or flooders, routes, args.seconds,
                                               results)) for c in range(args.connections)]
            for t in side:
                t.start()
            for p in processes:
                p.start()
            answered = [results.get(timeout=args.seconds + 60) for _ in processes]
            stop.set()
            for t in side:
                t.join(90)
            for p in processes:
                p.join(10)
            failed = [a for a in answered if isinstance(a, str)]
            if failed:
                raise RuntimeError(f"{len(failed)} of the flooding clients failed: {failed[0]}")
            refused = sum(answered) + counts["other"]
            end = time.monotonic() + args.flush
            while True:
                found = journaled(uri, database)
                denied = sum(map(refusals_of, found.get("access_denied", [])))
                guessed = sum(map(refusals_of, found.get("login_failed", [])))
                if (denied >= refused and guessed >= counts["guesses"]) or time.monotonic() > end:
                    break
                time.sleep(1)
            entries = found.get("access_denied", [])
            pooled = [e for e in entries if not e["user_id"]]
            others = [e for e in entries if e["user_id"] == "other"]
            print(f"{args.accounts} accounts on {len(routes)} routes over {args.connections} connections for "
                  f"{args.seconds:g} s: {refused - counts['other']} refusals; another account {counts['other']} "
                  f"refusals, {sum(map(refusals_of, others))} of them in {len(others)} entries under its name; "
                  f"{len(entries)} access_denied entries standing for {denied} refusals "
                  f"({len(pooled)} counted over accounts, standing for {sum(map(refusals_of, pooled))}); "
                  f"{counts['guesses']} failed guesses, {len(found.get('login_failed', []))} login_failed entries "
                  f"standing for {guessed}")
            if args.operator_every:
                operator_check(operator_times, args.operator_within, failures)
            if denied != refused:
                failures.append(f"the entries stand for {denied} refusals, the clients got {refused}")
            if guessed != counts["guesses"]:
                failures.append(f"the entries stand for {guessed} failed logins, the guesser got {counts['guesses']}")
            if server.poll() is not None:
                failures.append(f"the server ended with {server.returncode}")
        except Exception as e:  # noqa: BLE001 - reported as a failure with the server's log
            failures.append(f"{type(e).__name__}: {e}")
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
