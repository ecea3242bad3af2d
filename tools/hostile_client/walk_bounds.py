#!/usr/bin/env python3
"""Honest archive walks at scale (rule_bounds.py's scenarios walk, polls and hours): each walk
against a meter simulator of its own, the readings stored counted in the database as the walks
go, the server's resident memory sampled every 250 ms.

A simulator process plays one meter with one archive selection (an SKS-3's selection, a TV7's
request register, a KM-5's search): walks that share it step on each other's place, so a
shared simulator ends each of 200 SKS-3 walks after about 8 records (the archive's place runs
through all 1,488 records once, among all the walks). --simulators N spreads the walks over N
simulators in turn; give it the walks' count for honest walks, each reading its whole archive.

- walk: --walks devices in one rule reading the archive --data-type of the last --days days, run
  now; every 10 s the time, resident memory, readings stored and simulator requests; the watch
  ends after --watch seconds, or with --until-stored once the simulators have been asked nothing
  and no reading has been stored for 10 s (every walk ended and its readings stored); then the
  rule is deleted and --after seconds watched. Then the readings stored per device (fewest,
  most, hours stored twice), the journal's last lines and the first device's protocol log.
- polls: one account's --walks interactive polls (POST /api/devices/{id}/poll) of the archive
  --data-type from --days days back, watched --watch seconds, then stopped (DELETE) and the
  readings stored until none more comes for 10 s (at most --after seconds): the records the
  simulators answered beside the readings stored, at the watch's end and after the stop.
- hours: one device of each of --models (default: the nine hourly walking models) against its
  simulator holding --days days of hourly records up to the present hour, in one rule reading the
  hourly archive of the last --days days: each device's readings stored, its distinct hours,
  whether they are the simulator's hours, one each.
"""

import datetime
import os
import selectors
import subprocess
import threading
import time
import uuid

# The answer line of one archive record, by model: meter_sim prints "-> " and the bytes (an SKS-3's
# RSP_UD of the 12-byte header and one dated record), sks3_meter.py "-> record".
RECORD_ANSWERS = {"sks3": (b"-> 68 1B 1B 68", b"-> record")}

# The hourly walking models and the setting that gives each its hourly records up to the present.
HOURLY_MODELS = {"km5": "records", "sks3": "records", "tv7": "hourly", "magika": "hourly", "karat307": "records",
                 "vzlet_tsrv03x": "hours", "vzlet_tsrv024": "hours", "vzlet_tsrv042": "hours",
                 "vzlet_tsrv043": "hours"}
SERIALS = {"km5": "12345678"}  # a KM-5's serial number is its network address


class Simulators:
    """`count` meter simulator processes of one model, each its own meter and archive; their
    requests (and archive record answers, where RECORD_ANSWERS names them) counted on one thread."""

    def __init__(self, binary, model, count, settings=(), fixed_dates=False):
        command = [binary, model, "--port", "0"] + [a for s in settings for a in ("--set", s)]
        command += ["--fixed-dates"] if fixed_dates else []
        self.processes = [subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                          for _ in range(count)]
        self.record_answer = RECORD_ANSWERS.get(model)
        self.requests, self.records, self.ports, self.rest = [0] * count, [0] * count, [], {}
        for n, process in enumerate(self.processes):
            first = b""
            while b"\n" not in first:
                chunk = os.read(process.stdout.fileno(), 4096)
                if not chunk:
                    self.stop()
                    raise RuntimeError("meter_sim did not start")
                first += chunk
            line, self.rest[n] = first.split(b"\n", 1)
            self.ports.append(int(line.split()[1]))
        threading.Thread(target=self.count, daemon=True).start()

    def count(self):
        selector = selectors.DefaultSelector()
        for n, process in enumerate(self.processes):
            selector.register(process.stdout.fileno(), selectors.EVENT_READ, n)
        while selector.get_map():
            for key, _ in selector.select(timeout=1):
                data = os.read(key.fd, 1 << 16)
                if not data:
                    selector.unregister(key.fd)
                    continue
                lines = (self.rest[key.data] + data).split(b"\n")
                self.rest[key.data] = lines.pop()
                for line in lines:
                    if line.startswith(b"<- "):
                        self.requests[key.data] += 1
                    elif self.record_answer and line.startswith(self.record_answer):
                        self.records[key.data] += 1

    def stop(self):
        for process in self.processes:
            process.terminate()
        for process in self.processes:
            process.wait(10)


class Stored:
    """The readings the server stored in its database."""

    def __init__(self, uri, database):
        from pymongo import MongoClient
        self.client = MongoClient(uri, serverSelectionTimeoutMS=30_000)
        self.readings = self.client[database]["readings"]

    def count(self):
        return self.readings.estimated_document_count()

    def per_device(self, data_type):
        """{device id: [timestamps stored]} of `data_type`."""
        found = {}
        for r in self.readings.find({"data_type": data_type}, {"device_id": 1, "timestamp": 1, "_id": 0}):
            key = r["device_id"]
            key = str(uuid.UUID(bytes=key)) if isinstance(key, bytes) else str(key)
            found.setdefault(key, []).append(r["timestamp"])
        return found

    def close(self):
        self.client.close()


class Watch:
    """The server's resident memory at most, sampled every 250 ms, and a line every `step`
    seconds: the time, resident memory, readings stored, requests of the simulators `sims`."""

    def __init__(self, server, sims, stored, before, step=10.0):
        self.server, self.sims, self.stored, self.before, self.step = server, list(sims), stored, before, step
        self.started, self.peak, self.peak_at = time.monotonic(), before, 0.0

    def sample(self):
        rss = self.server.rss()
        if rss > self.peak:
            self.peak, self.peak_at = rss, time.monotonic() - self.started
        return rss

    def line(self, rss):
        print(f"  {time.monotonic() - self.started:5.0f} s: resident {rss:.0f} MiB (+{rss - self.before:.0f}), "
              f"{self.stored.count()} readings stored, {self.requests()} requests"
              + (f", {sum(sum(s.records) for s in self.sims)} records answered"
                 if any(s.record_answer for s in self.sims) else ""), flush=True)

    def requests(self):
        return sum(sum(s.requests) for s in self.sims)

    def run(self, seconds, until_stored=False, quiet=10.0):
        """Watches for `seconds`, or with `until_stored` until neither requests nor readings
        stored have changed for `quiet` seconds; gives the seconds watched."""
        end, shown = self.started + seconds, 0.0
        seen, still = None, time.monotonic()
        while time.monotonic() < end:
            rss = self.sample()
            if time.monotonic() - self.started >= shown + self.step:
                shown += self.step
                self.line(rss)
            now = (self.requests(), self.stored.count()) if until_stored else None
            if now != seen:
                seen, still = now, time.monotonic()
            elif until_stored and now[1] > 0 and time.monotonic() - still >= quiet:
                break
            time.sleep(0.25)
        self.line(self.sample())
        return time.monotonic() - self.started


def rule_over(server, devices, args, name):
    rule = server.rule_value(str(uuid.uuid4()), name, [d["id"] for d in devices])
    rule.update({"data_types": [args.data_type], "poll_period": {"type": "last_n_days", "days": args.days}})
    status, answer, _ = server.call("POST", "/api/schedules", rule)
    if status != 201:
        raise RuntimeError(f"creating the rule: {status} {answer[:200]!r}")
    return rule["id"]


def spread(stored, devices, data_type):
    """The readings stored per device: fewest, most, and the hours stored more than once."""
    found = stored.per_device(data_type)
    counts = [len(found.get(d["id"], [])) for d in devices]
    twice = sum(len(t) - len(set(t)) for t in found.values())
    return (f"{sum(counts)} {data_type} readings of {len(devices)} devices: {min(counts)} to {max(counts)} a device, "
            f"{twice} hours stored more than once")


def walk(server, args, uri, database, shown):
    """Walks of one rule, each against its own simulator (--simulators): memory and readings
    stored as the walks go."""
    sims = Simulators(args.meter_sim, args.model, args.simulators or 1, args.set or [], args.fixed_dates)
    stored = Stored(uri, database)
    try:
        devices = server.devices(sims.ports, args.walks, device_type=args.model, serial=args.serial)
        rule_id = rule_over(server, devices, args, "Честный архив")
        time.sleep(2)
        before = server.rss()
        server.call("POST", f"/api/scheduler/run/{rule_id}")
        watch = Watch(server, [sims], stored, before)
        watched = watch.run(args.watch, args.until_stored)
        during, at_end = watch.peak, server.rss()
        server.call("DELETE", f"/api/schedules/{rule_id}")
        time.sleep(args.after)
        watch.sample()
        ended = "ended" if args.until_stored and watched < args.watch - 1 else "watched"
        print(f"{args.model} {' '.join(args.set or [])}: {args.walks} walks of the {args.data_type} archive of "
              f"{args.days} days over {len(sims.ports)} simulators, {ended} at {watched:.0f} s: resident {before:.0f} "
              f"MiB before, at most {during:.0f} MiB while walking (+{during - before:.0f}, at {watch.peak_at:.0f} s), "
              f"{at_end:.0f} MiB at the watch's end (+{at_end - before:.0f}), at most {watch.peak:.0f} MiB until "
              f"{args.after:.0f} s after the rule's deletion (+{watch.peak - before:.0f}), {server.rss():.0f} MiB then "
              f"(+{server.rss() - before:.0f}); requests {min(sims.requests)} to {max(sims.requests)} a simulator")
        print("  " + spread(stored, devices, args.data_type))
        shown(server, devices)
    finally:
        stored.close()
        sims.stop()


def polls(server, args, uri, database, shown):
    """One account's interactive polls of long archives, each against its own simulator, then
    stopped: the records answered beside the readings stored."""
    sims = Simulators(args.meter_sim, args.model, args.walks, args.set or [], args.fixed_dates)
    stored = Stored(uri, database)
    try:
        devices = server.devices(sims.ports, args.walks, device_type=args.model, serial=args.serial)
        start = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=args.days)
        body = {"data_types": [args.data_type], "from": start.strftime("%Y-%m-%dT%H:%M:%SZ")}
        time.sleep(2)
        before = server.rss()
        answers = [server.call("POST", f"/api/devices/{d['id']}/poll", body)[0] for d in devices]
        watch = Watch(server, [sims], stored, before)
        watch.run(args.watch)
        answered, kept = sum(sims.records), stored.count()
        stops = [server.call("DELETE", f"/api/devices/{d['id']}/poll")[0] for d in devices]
        stopped = Watch(server, [sims], stored, before)
        stopped.run(args.after, until_stored=True)
        print(f"{args.model} {' '.join(args.set or [])}: {args.walks} interactive polls of the {args.data_type} "
              f"archive of {args.days} days by one account (answers {sorted(set(answers))}), watched "
              f"{args.watch:.0f} s: resident {before:.0f} MiB before, at most {watch.peak:.0f} MiB "
              f"(+{watch.peak - before:.0f}, at {watch.peak_at:.0f} s); at {args.watch:.0f} s {answered} records "
              f"answered, {kept} readings stored; stopped (answers {sorted(set(stops))}): {sum(sims.records)} records "
              f"answered in all, {stored.count()} readings stored, at most {stopped.peak:.0f} MiB after the stop")
        print("  " + spread(stored, devices, args.data_type))
        shown(server, devices)
    finally:
        stored.close()
        sims.stop()


def hours_check(found, first, hours):
    """Whether the timestamps stored are the `hours` hours from `first`, one each."""
    wanted = {(first + datetime.timedelta(hours=h)).strftime("%Y-%m-%dT%H:%M:%SZ") for h in range(hours)}
    return "the simulator's hours" if set(found) == wanted else f"{len(set(found) - wanted)} outside its hours"


def hours(server, args, uri, database, shown):
    """One device of each hourly walking model, its simulator holding --days days of hourly
    records up to the present hour: each hour stored once."""
    models = args.models.split(",") if args.models else list(HOURLY_MODELS)
    count = args.days * 24
    sims = {m: Simulators(args.meter_sim, m, 1, [f"{HOURLY_MODELS[m]}={count}"]) for m in models}
    stored = Stored(uri, database)
    try:
        devices = [server.devices(sims[m].ports, 1, device_type=m, serial=SERIALS.get(m), prefix=m)[0]
                   for m in models]
        rule_id = rule_over(server, devices, args, "Все модели")
        top = datetime.datetime.now(datetime.timezone.utc).replace(minute=0, second=0, microsecond=0)
        first = top - datetime.timedelta(hours=count - 1)
        server.call("POST", f"/api/scheduler/run/{rule_id}")
        watched = Watch(server, sims.values(), stored, server.rss()).run(args.watch, until_stored=True)
        found = stored.per_device("hourly")
        print(f"{len(models)} models, {count} hourly records each up to {top:%d.%m.%Y %H}:00, the rule's walks of "
              f"the last {args.days} days ended at {watched:.0f} s:")
        for m, d in zip(models, devices):
            stamps = found.get(d["id"], [])
            print(f"  {m}: {len(stamps)} readings, {len(set(stamps))} hours, {hours_check(stamps, first, count)}; "
                  f"{sum(sims[m].requests)} requests")
        shown(server, devices)
    finally:
        stored.close()
        for s in sims.values():
            s.stop()


SCENARIOS = {"walk": walk, "polls": polls, "hours": hours}
