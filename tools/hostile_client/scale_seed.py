"""The stored data of a large installation, for the load checks that must see a cost growing
with it (the defaults, SCALE; each can be scaled): 20,000 devices with 2,000 bytes of metadata
each (one in four of type tv7); 100,000 readings, 20,000 corrections of 1,000 characters, 5,000
exchange logs of 20 exchanges and 24 months of archive statuses of one device, and this month's
archive statuses and one exchange log of every device; 1,000 enabled rules with intervals, of
which one in twenty filter by type, 10 list 5,000 devices by id each and the rest 5 each (due every
10 minutes, the others every hour); 200 facilities linking 5,000 devices each; 1,000 roles and
5,000 accounts holding them; 100,000 event log entries.

What the server's routes can make, they make: the devices come through the list import and one
record of each other kind through its route, so that every stored form is the server's own; the
many are copies of that one written straight to the database (pymongo), each with an id and the
fields that must differ of its own. Readings have no route: they are written in the stored form
that the polls write (as slow_reader.py does). Needs pymongo and bson (python3-pymongo).
"""

import datetime
import json
import socket
import uuid
from concurrent.futures import ThreadPoolExecutor

SCALE = {"devices": 20_000, "metadata_bytes": 2_000, "readings": 100_000, "corrections": 20_000,
         "correction_chars": 1_000, "rules": 1_000, "typed_rule_every": 20, "long_rules": 10,
         "long_rule_devices": 5_000, "small_rule_devices": 5, "rule_interval": 3_600, "small_rule_interval": 600,
         "facilities": 200, "facility_devices": 5_000, "roles": 1_000, "accounts": 5_000, "journal_entries": 100_000,
         "exchange_logs": 5_000, "status_months": 24, "tv7_every": 4}
# A quick run's numbers (doors.py --quick): every kind at a hundredth or so.
QUICK = {"devices": 500, "readings": 2_000, "corrections": 500, "rules": 100, "long_rules": 2, "long_rule_devices": 200,
         "facilities": 10, "facility_devices": 200, "roles": 50, "accounts": 200, "journal_entries": 2_000,
         "exchange_logs": 500, "status_months": 6}
START = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)


def _ask(port, method, path, body, token):
    """One request on a fresh connection: (status, body)."""
    data = json.dumps(body).encode()
    head = (f"{method} {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer {token}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n\r\n")
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        s.sendall(head.encode() + data)
        raw = b""
        while chunk := s.recv(1 << 16):
            raw += chunk
    line = raw.split(b"\r\n", 1)[0].split()
    return (int(line[1]) if len(line) > 1 else 0), raw.split(b"\r\n\r\n", 1)[-1]


def _must(port, method, path, body, token):
    status, answer = _ask(port, method, path, body, token)
    if status not in (200, 201, 204):
        raise RuntimeError(f"{method} {path}: {status} {answer[:300]!r}")
    return answer


def _hour(i):
    return (START + datetime.timedelta(hours=i)).strftime("%Y-%m-%dT%H:%M:%SZ")


def copies(collection, original, count, vary):
    """`count` copies of the stored `original`, each with a new id and `vary(copy, i)` applied,
    written in batches of 1,000; gives their ids as text."""
    from bson import Binary
    template = {k: v for k, v in original.items() if k != "_id"}
    batch, made = [], []
    for i in range(count):
        copy = dict(template)
        fresh = uuid.uuid4()
        # An id as the server stored it: binary (read back as bytes when its subtype is 0) or text.
        stored = original["id"]
        if isinstance(stored, Binary):
            copy["id"] = Binary(fresh.bytes, stored.subtype)
        elif isinstance(stored, bytes):
            copy["id"] = fresh.bytes
        else:
            copy["id"] = str(fresh)
        made.append(str(fresh))
        vary(copy, i)
        batch.append(copy)
        if len(batch) == 1000:
            collection.insert_many(batch, ordered=False)
            batch = []
    if batch:
        collection.insert_many(batch, ordered=False)
    return made


def text_id(stored):
    """The text of a stored id, binary or text."""
    return str(uuid.UUID(bytes=bytes(stored))) if isinstance(stored, bytes) else str(stored)


def _devices(port, admin, silent_port, scale):
    """The devices through the list import, 500 to a body; one in `tv7_every` of type tv7."""
    now = "2026-12-01T00:00:00Z"
    pad = "x" * max(0, scale["metadata_bytes"] - 40)

    def device(i):
        return {"id": str(uuid.uuid4()), "name": f"scale-{i:05d}", "device_type": "tv7" if i % scale["tv7_every"] == 0 else "km5",
                "resource_type": "heating", "connection": {"client": {"host": "127.0.0.1", "port": silent_port}},
                "modbus_address": 1, "enabled": True, "created_at": now, "updated_at": now,
                "metadata": {"note": pad, "index": i}}

    bodies = [[device(i) for i in range(first, min(first + 500, scale["devices"]))]
              for first in range(0, scale["devices"], 500)]
    with ThreadPoolExecutor(4) as pool:
        list(pool.map(lambda body: _must(port, "POST", "/api/devices/import", body, admin), bodies))


def _readings(db, device_id, count):
    from bson import Binary, Int64
    readings = db["readings"]
    device = Binary(uuid.UUID(device_id).bytes, 0)
    for first in range(0, count, 2000):
        readings.insert_many([
            {"device_id": device, "timestamp": _hour(i), "data_type": "hourly", "status": "ok",
             "values": [{"name": f"V{k}", "value": 1000.0 + i * 0.125 + k, "unit": "м³", "raw_value": Int64(i + k)}
                        for k in range(20)]}
            for i in range(first, min(first + 2000, count))], ordered=False)


def _corrections(port, admin, db, device_id, scale):
    text = "п" * scale["correction_chars"]
    _must(port, "PUT", "/api/readings/override",
          {"device_id": device_id, "timestamp": _hour(0), "data_type": "hourly", "param_name": "V0",
           "override_value": 1.0, "override_text": text, "comment": text}, admin)
    stored = db["reading_overrides"].find_one({})

    def vary(copy, i):
        copy["timestamp"] = _hour(i + 1)

    copies(db["reading_overrides"], stored, scale["corrections"] - 1, vary)


def _like(sample, text):
    """The id `text` in the stored form of `sample` (binary, bytes or text)."""
    from bson import Binary
    if isinstance(sample, Binary):
        return Binary(uuid.UUID(text).bytes, sample.subtype)
    return uuid.UUID(text).bytes if isinstance(sample, bytes) else text


def _device_ids(db):
    return [text_id(d["id"]) for d in db["devices"].find({"name": {"$regex": "^scale-"}}, {"id": 1})]


def _rules(port, admin, db, device_id, scale):
    """Enabled rules with intervals: one in `typed_rule_every` filtering by type, `long_rules`
    listing `long_rule_devices` devices by id each, the rest small rules of `small_rule_devices`
    devices by id; one of each kind through the route, then their copies."""
    now = "2026-12-01T00:00:00Z"
    kinds = (("scale-rule", {"device_ids": [device_id]}, scale["small_rule_interval"]),
             ("scale-typed-rule", {"device_ids": [], "device_type_filter": ["tv7"]}, scale["rule_interval"]),
             ("scale-long-rule", {"device_ids": [device_id]}, scale["rule_interval"]))
    for name, selection, interval in kinds:
        _must(port, "POST", "/api/schedules",
              {"id": str(uuid.uuid4()), "name": name, "interval_secs": interval, "enabled": True, "created_at": now,
               "updated_at": now, **selection}, admin)
    ids = _device_ids(db) or [device_id]
    sample = db["schedules"].find_one({"name": "scale-rule"})["device_ids"][0]
    typed = scale["rules"] // scale["typed_rule_every"]
    small, long = scale["small_rule_devices"], scale["long_rule_devices"]

    def listing(copy, i, count, name):
        copy["name"] = f"{name}-{i:04d}"
        copy["device_ids"] = [_like(sample, ids[(i * count + k) % len(ids)]) for k in range(count)]

    for name, count, each in (("scale-rule", scale["rules"] - typed - scale["long_rules"] - 1, small),
                              ("scale-typed-rule", typed - 1, 0), ("scale-long-rule", scale["long_rules"] - 1, long)):
        original = db["schedules"].find_one({"name": name})
        copies(db["schedules"], original, max(0, count),
               lambda copy, i, name=name, each=each: listing(copy, i, each, name) if each else
               copy.update(name=f"{name}-{i:04d}"))
    # The rule the run doors run: by type, and out of the scheduler's ticks (interval 0), so that
    # its run is the door's own and not refused as under way.
    _must(port, "POST", "/api/schedules",
          {"id": str(uuid.uuid4()), "name": "scale-run-rule", "interval_secs": 0, "enabled": True, "created_at": now,
           "updated_at": now, "device_ids": [], "device_type_filter": ["tv7"]}, admin)
    long_original = db["schedules"].find_one({"name": "scale-long-rule"})
    db["schedules"].update_one({"_id": long_original["_id"]},
                               {"$set": {"device_ids": [_like(sample, ids[k % len(ids)]) for k in range(long)]}})


def _facilities(port, admin, db, device_id, scale):
    """`facilities` facilities linking `facility_devices` devices each."""
    now = "2026-12-01T00:00:00Z"
    _must(port, "POST", "/api/facilities",
          {"id": str(uuid.uuid4()), "name": "scale-facility", "city": "Город", "address": "ул. Мира, 1",
           "linked_device_ids": [device_id], "enabled": True, "created_at": now, "updated_at": now}, admin)
    original = db["facilities"].find_one({"name": "scale-facility"})
    sample, ids, each = original["linked_device_ids"][0], _device_ids(db) or [device_id], scale["facility_devices"]

    def vary(copy, i):
        copy["name"] = f"scale-facility-{i:04d}"
        copy["linked_device_ids"] = [_like(sample, ids[(i * each + k) % len(ids)]) for k in range(each)]

    copies(db["facilities"], original, scale["facilities"], vary)


def _accounts(port, admin, db, scale):
    """`roles` roles and `accounts` accounts, each holding one of the roles in turn."""
    _must(port, "POST", "/api/roles", {"name": "scale-role", "permissions": ["devices:read", "readings:read"]}, admin)
    roles = copies(db["roles"], db["roles"].find_one({"name": "scale-role"}), scale["roles"],
                   lambda copy, i: copy.update(name=f"scale-role-{i:04d}"))
    _must(port, "POST", "/api/auth/register", {"username": "scale-account", "password": "scale-password"}, "")
    stored = db["users"].find_one({"username": "scale-account"})

    def vary(copy, i):
        copy["username"] = f"scale-account-{i:05d}"
        copy["role_id"] = roles[i % len(roles)]

    copies(db["users"], stored, scale["accounts"] - 1, vary)


def _journal(db, scale):
    """`journal_entries` copies of the event log's first entry (the seed's own audit entries)."""
    original = db["event_logs"].find_one({})
    if original:
        copies(db["event_logs"], original, scale["journal_entries"], lambda copy, i: None)


def _exchange_logs(db, device_id, scale):
    """`exchange_logs` logs of `device_id`'s polls of 20 exchanges each, and one log of each device,
    in the stored form a poll writes."""
    from bson import Binary, Int64
    now = datetime.datetime.now(datetime.timezone.utc)

    def log(device, i, exchanges):
        return {"device_id": Binary(uuid.UUID(device).bytes, 0),
                "timestamp": (now - datetime.timedelta(seconds=i)).strftime("%Y-%m-%dT%H:%M:%SZ"),
                "session_id": Binary(uuid.uuid4().bytes, 0),
                "exchanges": [{"sequence": Int64(k), "request_hex": "01030000000a", "response_hex": "",
                               "duration_ms": Int64(5000), "description": "чтение", "error": "timeout"}
                              for k in range(exchanges)],
                "total_duration_ms": Int64(5000 * exchanges), "result_status": "timeout",
                "bytes_tx_ok": Int64(0), "bytes_rx_ok": Int64(0), "bytes_tx_err": Int64(6 * exchanges),
                "bytes_rx_err": Int64(0), "exchanges_ok": Int64(0), "exchanges_err": Int64(exchanges), "log_lines": []}

    for first in range(0, scale["exchange_logs"], 1000):
        db["protocol_logs"].insert_many([log(device_id, i, 20) for i in range(first, min(first + 1000,
                                                                                           scale["exchange_logs"]))])
    ids = _device_ids(db)
    for first in range(0, len(ids), 1000):
        db["protocol_logs"].insert_many([log(d, 0, 1) for d in ids[first:first + 1000]])


def _statuses(db, device_id, scale):
    """Archive statuses: this month's of every device, every other hour of the days so far (a month
    not yet complete, which the rules still poll), and
    `status_months` months of `device_id`, in the stored form a rebuild writes."""
    from bson import Binary
    now = datetime.datetime.now(datetime.timezone.utc)

    def status(device, year, month, days):
        return {"device_id": Binary(uuid.UUID(device).bytes, 0), "year": year, "month": month, "data_type": "hourly",
                "days": {str(d): list(range(0, 24, 2)) for d in range(1, days + 1)},
                "updated_at": now.strftime("%Y-%m-%dT%H:%M:%S+00:00")}

    ids = _device_ids(db) + [device_id]
    for first in range(0, len(ids), 1000):
        db["archive_status"].insert_many([status(d, now.year, now.month, now.day) for d in ids[first:first + 1000]])
    months = [divmod(now.year * 12 + now.month - 2 - k, 12) for k in range(scale["status_months"])]
    db["archive_status"].insert_many([status(device_id, y, m + 1, 28) for y, m in months])


KINDS = ("devices", "readings", "statuses", "corrections", "rules", "facilities", "accounts", "journal",
         "exchange logs")


def seed(port, admin, uri, database, device_id, silent_port, scale=None, kinds=KINDS):
    """Seeds the server on `port` (its database `database` at `uri`) at `scale` (SCALE's keys),
    only the `kinds` named (KINDS' names); the readings, corrections, exchange logs and months of
    statuses are of `device_id`. Gives what was made, by collection, and, when rules were made, the
    id of a rule that filters by type (`typed_rule`), which the run doors run."""
    from pymongo import MongoClient
    scale = {**SCALE, **(scale or {})}
    db = MongoClient(uri)[database]
    steps = {"devices": lambda: _devices(port, admin, silent_port, scale),
             "readings": lambda: _readings(db, device_id, scale["readings"]),
             "statuses": lambda: _statuses(db, device_id, scale),
             "corrections": lambda: _corrections(port, admin, db, device_id, scale),
             "rules": lambda: _rules(port, admin, db, device_id, scale),
             "facilities": lambda: _facilities(port, admin, db, device_id, scale),
             "accounts": lambda: _accounts(port, admin, db, scale), "journal": lambda: _journal(db, scale),
             "exchange logs": lambda: _exchange_logs(db, device_id, scale)}
    for kind in kinds:
        steps[kind]()
    made = {name: db[name].estimated_document_count()
            for name in ("devices", "readings", "archive_status", "reading_overrides", "schedules", "facilities",
                         "roles", "users", "event_logs", "protocol_logs")}
    if "rules" in kinds:
        made["typed_rule"] = text_id(db["schedules"].find_one({"name": "scale-run-rule"})["id"])
    return made
