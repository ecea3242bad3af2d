#!/usr/bin/env python3
"""The operators' polls and the rules' places under load: scenarios of rule_bounds.py (which
starts the server and the silent peer `peer` and hands them in).

- pollnow: --connections /ws connections of one account's token (schedules:run only) send
  "poll_now" for --watch seconds as fast as the server takes them, at one silent device
  (--target silent) or each at an id of no device (--target none). Meanwhile another account's
  interactive poll of another silent device every 2 s, timed from the request to its peer's
  accept, and, 2 s in, an honest rule over --rule-devices silent devices run now: the seconds to
  its first poll. The server's resident memory before, at most, and --after seconds after.
- pollhttp: --connections keep-alive connections of one account send POST
  /api/devices/{id}/poll of one silent device pipelined (--batch requests at a time) for --watch
  seconds; meanwhile another account's interactive poll of another device every 2 s, timed as
  above. Answers by status and the resident memory.
- deleted: --rules rules over the same --devices silent devices, each run now (with --due, due
  every second too, the scheduler started first), watched --watch seconds, then all deleted: the
  meter connections still open 5, 10 and --after seconds after.
- turns: --rules rules over --devices silent devices each (the devices of each rule at a peer of
  its own), all run now: the seconds from each run-now to its rule's first meter connection,
  watched --watch seconds.
- fewfds: (with --descriptors 400) --rules rules over --devices silent devices each, run now;
  3 s later, an operator's interactive poll of another device every 2 s for --watch seconds,
  timed as above.
--response-timeout-ms sets the server's response time-out (a silent meter's exchange waits it out).
"""

import re
import socket
import threading
import time

from bounds_server import SECRET, Peak, load, operator_polls, waits_text
from hostile_client import token
from live_channel import PollNowFlood
from rule_run import SilentPeer


def another_account(name):
    """The headers of an account holding only the right to poll."""
    return [("Authorization", "Bearer " + token(SECRET, ["schedules:run"], name))]


def first_connection(peer):
    """When the peer accepted its first connection (time.monotonic), None before."""
    with peer.lock:
        return peer.spans[0][0] if peer.spans else None


def growth(before, peak, now=None):
    after = f", {now:.0f} MiB after" if now is not None else ""
    return f"resident {before:.0f} MiB before, at most {peak:.0f} MiB (+{peak - before:.0f}){after}"


def run_all(server, rules, ran=None):
    """Each rule run now, one after the other (the times of the requests put in `ran`): the
    answers by status."""
    answers = {}
    for rule_id in rules:
        if ran is not None:
            ran.append(time.monotonic())
        status, _, _ = server.call("POST", f"/api/scheduler/run/{rule_id}")
        answers[status] = answers.get(status, 0) + 1
    return answers


class Probe:
    """Another account's interactive poll of a device at a silent peer of its own, every 2 s."""

    def __init__(self, server, account):
        self.peer = SilentPeer()
        self.peer.start()
        self.device = server.devices(self.peer.port, 1)[0]["id"]
        self.stopping, self.waits = threading.Event(), []
        self.thread = threading.Thread(target=operator_polls, daemon=True, args=(
            server, self.device, self.peer, self.stopping, self.waits, another_account(account)))

    def start(self):
        self.thread.start()

    def end(self):
        self.stopping.set()
        self.thread.join(60)
        self.peer.stop()
        return waits_text(self.waits)


def pollnow(server, peer, args):
    target = server.devices(peer.port, 1)[0]["id"] if args.target == "silent" else None
    rule_peer = SilentPeer()
    rule_peer.start()
    rule_id = server.rule("Честное правило", [d["id"] for d in server.devices(rule_peer.port, args.rule_devices)])
    probe = Probe(server, "second")
    flooder = token(SECRET, ["schedules:run"], "flooder")
    time.sleep(2)
    before, peak = server.rss(), Peak(server, peer)
    peak.start()
    floods = [PollNowFlood(server.port, flooder, target, args.watch) for _ in range(args.connections)]
    for flood in floods:
        flood.start()
    probe.start()
    time.sleep(2)
    status, _, _ = server.call("POST", f"/api/scheduler/run/{rule_id}")
    ran = time.monotonic()
    for flood in floods:
        flood.join(args.watch + 60)
    probe_text = probe.end()
    first = first_connection(rule_peer)
    time.sleep(args.after)
    peak.end()
    replies = {}
    for flood in floods:
        for key, count in flood.replies.items():
            replies[key] = replies.get(key, 0) + count
    rule_text = f"{first - ran:.2f} s after its run-now" if first else "none"
    print(f"{sum(f.sent for f in floods)} poll_now sent in {args.watch:.0f} s on {sum(f.connections for f in floods)} "
          f"connections ({sum(f.refused for f in floods)} refused), replies {replies}; "
          f"{growth(before, peak.rss, server.rss())} ({args.after:.0f} s after); the honest rule's run-now "
          f"{status}, its first poll {rule_text}; {probe_text}")
    rule_peer.stop()


def pipelined(port, caller, device, batch, end, statuses):
    """One keep-alive connection sending `batch` poll starts at a time until `end`, reading their
    answers; counts the statuses (connecting again when the server closes it)."""
    head = (f"POST /api/devices/{device}/poll HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            + "".join(f"{name}: {value}\r\n" for name, value in caller))
    body = b'{"data_types":["current"]}'
    one = (head + f"Content-Length: {len(body)}\r\n\r\n").encode() + body
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                while time.monotonic() < end:
                    s.sendall(one * batch)
                    got, answered = b"", 0
                    while answered < batch:
                        data = s.recv(1 << 20)
                        if not data:
                            raise ConnectionError("closed")
                        got += data
                        found = re.findall(rb"HTTP/1\.1 (\d{3})", got)
                        answered = len(found)
                    for status in found:
                        statuses[int(status)] = statuses.get(int(status), 0) + 1
        except OSError:
            statuses["closed"] = statuses.get("closed", 0) + 1


def pollhttp(server, peer, args):
    target = server.devices(peer.port, 1)[0]["id"]
    probe = Probe(server, "second")
    caller = another_account("flooder")
    time.sleep(2)
    before, peak = server.rss(), Peak(server, peer)
    peak.start()
    end, statuses = time.monotonic() + args.watch, {}
    senders = [threading.Thread(target=pipelined, daemon=True,
                                args=(server.port, caller, target, args.batch, end, statuses))
               for _ in range(args.connections)]
    for sender in senders:
        sender.start()
    probe.start()
    for sender in senders:
        sender.join(args.watch + 60)
    probe_text = probe.end()
    time.sleep(args.after)
    peak.end()
    print(f"answers {statuses} in {args.watch:.0f} s on {args.connections} connections; "
          f"{growth(before, peak.rss, server.rss())} ({args.after:.0f} s after); meter connections at most "
          f"{peak.open}; {probe_text}")


def deleted(server, peer, args):
    ids = [d["id"] for d in server.devices(peer.port, args.devices)]
    rules = [server.rule(f"Общие приборы {r}", ids, 1 if args.due else 0) for r in range(args.rules)]
    before, peak = server.rss(), Peak(server, peer)
    peak.start()
    if args.due:
        server.call("POST", "/api/scheduler/control", {"action": "start"})
    answers = run_all(server, rules)
    time.sleep(args.watch)
    open_before, started = peer.open_now(), time.monotonic()
    for rule_id in rules:
        server.call("DELETE", f"/api/schedules/{rule_id}")
    deleted_at, after = time.monotonic(), []
    for mark in sorted({5.0, 10.0, args.after}):
        time.sleep(max(0.0, deleted_at + mark - time.monotonic()))
        after.append(f"{peer.open_now()} at {mark:.0f} s")
    peak.end()
    server.call("POST", "/api/scheduler/control", {"action": "stop"})
    print(f"run-now answers {answers}; {open_before} meter connections open before the deletions, which took "
          f"{deleted_at - started:.1f} s; open after the last: {', '.join(after)} ({peer.total} in all, at most "
          f"{peak.open} at once); {growth(before, peak.rss)}")


def turns(server, peer, args):
    peers = [SilentPeer() for _ in range(args.rules)]
    rules = []
    for n, own in enumerate(peers):
        own.start()
        rules.append(server.rule(f"Правило {n}", [d["id"] for d in server.devices(own.port, args.devices)]))
    before, peak = server.rss(), Peak(server, peer)
    peak.start()
    ran = []
    answers = run_all(server, rules, ran)
    end = ran[-1] + args.watch
    while time.monotonic() < end and any(first_connection(own) is None for own in peers):
        time.sleep(0.5)
    firsts = [first_connection(own) for own in peers]
    waited = sorted(first - at for first, at in zip(firsts, ran) if first is not None)
    peak.end()
    connections = sum(own.open_now() for own in peers)
    _, status, _ = server.call("GET", "/api/scheduler/status")
    running = re.search(rb'"running_polls":(\d+)', status)
    print(f"running_polls {running.group(1).decode() if running else '?'} at the end; "
          f"run-now answers {answers}; {len(waited)} of {len(rules)} rules had a first poll within "
          f"{args.watch:.0f} s of their run-now, the slowest after {waited[-1] if waited else 0:.1f} s "
          f"(median {waited[len(waited) // 2] if waited else 0:.1f} s); {connections} meter connections open at "
          f"the end; {growth(before, peak.rss)}")
    for own in peers:
        own.stop()


def fewfds(server, peer, args):
    made = server.devices(peer.port, args.devices * args.rules)
    rules = [server.rule(f"Правило {r}", [d["id"] for d in made[r * args.devices:(r + 1) * args.devices]])
             for r in range(args.rules)]
    probe = Probe(server, "second")
    answers = run_all(server, rules)
    time.sleep(3)
    open_then = peer.open_now()
    probe.start()
    time.sleep(args.watch)
    print(f"run-now answers {answers}; {open_then} rules' meter connections open as the operator's polls "
          f"began, {peer.open_now()} at the end; {probe.end()}")


SCENARIOS = {"pollnow": pollnow, "pollhttp": pollhttp, "deleted": deleted, "turns": turns, "fewfds": fewfds}


def with_load(scenario):
    """The scenario, with the machine's load printed before and after it."""
    def run(server, peer, args):
        print(f"{load()} at the start")
        scenario(server, peer, args)
        print(f"{load()} at the end")
    return run
