"""The stored data of a large installation, for the load checks that must see a cost growing
with it: 20,000 devices with 2,000 bytes of metadata each, 100,000 readings of one device,
20,000 corrections of 1,000 characters on that device, 1,000 rules of which one in twenty filter
by type, and 5,000 accounts (the defaults; each can be scaled, and the devices' share of type tv7,
one in `tv7_every`).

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
         "correction_chars": 1_000, "rules": 1_000, "typed_rule_every": 20, "accounts": 5_000, "tv7_every": 4}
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


def _copies(collection, original, count, vary):
    """`count` copies of the stored `original`, each with a new id and `vary(copy, i)` applied,
    written in batches of 1,000."""
    from bson import Binary
    template = {k: v for k, v in original.items() if k != "_id"}
    batch = []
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
        vary(copy, i)
        batch.append(copy)
        if len(batch) == 1000:
            collection.insert_many(batch, ordered=False)
            batch = []
    if batch:
        collection.insert_many(batch, ordered=False)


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

    _copies(db["reading_overrides"], stored, scale["corrections"] - 1, vary)


def _rules(port, admin, db, device_id, scale):
    """One rule by its device list and one by type through the route, then their copies: one in
    `typed_rule_every` filters by type."""
    now = "2026-12-01T00:00:00Z"
    for name, selection in (("scale-rule", {"device_ids": [device_id]}),
                            ("scale-typed-rule", {"device_ids": [], "device_type_filter": ["tv7"]})):
        _must(port, "POST", "/api/schedules",
              {"id": str(uuid.uuid4()), "name": name, "interval_secs": 0, "enabled": False, "created_at": now,
               "updated_at": now, **selection}, admin)
    typed = scale["rules"] // scale["typed_rule_every"]
    for name, count in (("scale-rule", scale["rules"] - typed - 1), ("scale-typed-rule", typed - 1)):
        _copies(db["schedules"], db["schedules"].find_one({"name": name}), max(0, count),
                lambda copy, i, name=name: copy.update(name=f"{name}-{i:04d}"))
    # The rule the run doors run is enabled (a disabled one is refused before it reads a device);
    # its interval of 0 keeps it out of the scheduler's ticks, as every copy is.
    db["schedules"].update_one({"name": "scale-typed-rule"}, {"$set": {"enabled": True}})


def _accounts(port, db, scale):
    _must(port, "POST", "/api/auth/register", {"username": "scale-account", "password": "scale-password"}, "")
    stored = db["users"].find_one({"username": "scale-account"})

    def vary(copy, i):
        copy["username"] = f"scale-account-{i:05d}"

    _copies(db["users"], stored, scale["accounts"] - 1, vary)


KINDS = ("devices", "readings", "corrections", "rules", "accounts")


def seed(port, admin, uri, database, device_id, silent_port, scale=None, kinds=KINDS):
    """Seeds the server on `port` (its database `database` at `uri`) at `scale` (SCALE's keys),
    only the `kinds` named (KINDS' names); the readings and corrections are of `device_id`. Gives
    what was made, by kind, and, when rules were made, the id of the rule that filters by type
    (`typed_rule`), which the run doors run."""
    from pymongo import MongoClient
    scale = {**SCALE, **(scale or {})}
    db = MongoClient(uri)[database]
    steps = {"devices": lambda: _devices(port, admin, silent_port, scale),
             "readings": lambda: _readings(db, device_id, scale["readings"]),
             "corrections": lambda: _corrections(port, admin, db, device_id, scale),
             "rules": lambda: _rules(port, admin, db, device_id, scale), "accounts": lambda: _accounts(port, db, scale)}
    for kind in kinds:
        steps[kind]()
    made = {name: db[name].estimated_document_count()
            for name in ("devices", "readings", "reading_overrides", "schedules", "users")}
    if "rules" in kinds:
        typed = db["schedules"].find_one({"name": "scale-typed-rule"})["id"]
        made["typed_rule"] = str(uuid.UUID(bytes=bytes(typed))) if isinstance(typed, bytes) else str(typed)
    return made
