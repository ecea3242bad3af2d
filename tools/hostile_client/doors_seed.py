"""The records the load check of the doors (doors.py) asks for, so that every round asks what its
door serves: a device polled at a silent peer, a rule over it, a facility, a role, accounts whose
ids the tokens carry (GET /api/auth/me finds its account), and for each request of a creation a
record of its own and of a deletion a record to delete (made before its round)."""

import itertools
import json
import uuid

import hostile_client as hc
from doors_rounds import ask
from scale_seed import copies

SECRET = "doors"
EVERY = ["devices:read", "devices:create", "devices:update", "devices:delete", "devices:import", "facilities:read",
         "facilities:create", "facilities:update", "facilities:delete", "schedules:read", "schedules:create",
         "schedules:update", "schedules:delete", "schedules:run", "scheduler:control", "readings:read",
         "readings:export", "archives:read", "archives:delete", "users:read", "users:manage", "roles:read",
         "roles:manage", "journal:read", "server:config:read", "server:config:update"]
EARLY, LATE = "2023-01-01T00:00:00Z", "2036-01-01T00:00:00Z"
NOW = "2026-12-01T00:00:00Z"
PASSWORD = "door-password"
# The deletions' doors: the collection whose copies of the door's own record each request deletes.
VICTIMS = {"/api/devices/{id}": "devices", "/api/facilities/{id}": "facilities", "/api/schedules/{id}": "schedules",
           "/api/users/{id}": "users", "/api/roles/{id}": "roles", "/api/readings/override/{id}": "reading_overrides"}
SHEET = ('<?xml version="1.0"?><Workbook xmlns:ss="urn:schemas-microsoft-com:office:spreadsheet"><ss:Worksheet>'
         '<Table><Row><Cell><Data>Наименование</Data></Cell><Cell><Data>№ прибора</Data></Cell></Row>'
         '<Row><Cell><Data>ТВ7</Data></Cell><Cell><Data>{serial}</Data></Cell></Row></Table></ss:Worksheet></Workbook>')


def _must(port, method, path, body, token):
    status, _, answer = ask(port, method, path, body, token, timeout=120)
    if status not in (200, 201, 204):
        raise RuntimeError(f"{method} {path}: {status} {answer[:300]!r}")
    return json.loads(answer) if answer.strip() else None


class Seed:
    """The door's records, the accounts and their tokens, and the request maker of each round."""

    def __init__(self, port, db, silent_port, accounts):
        self.port, self.db, self.serial = port, db, itertools.count(1)
        self.admin = hc.token(SECRET, EVERY, "door-admin")
        self.device = {"id": str(uuid.uuid4()), "name": "door", "device_type": "karat307",
                       "resource_type": "heating", "connection": {"client": {"host": "127.0.0.1", "port": silent_port}},
                       "modbus_address": 1, "enabled": True, "created_at": NOW, "updated_at": NOW}
        self.facility = {"id": str(uuid.uuid4()), "name": "door", "city": "", "address": "",
                         "linked_device_ids": [self.device["id"]], "enabled": True, "created_at": NOW, "updated_at": NOW}
        self.rule = {"id": str(uuid.uuid4()), "name": "door", "device_ids": [self.device["id"]],
                     "interval_secs": 3600, "enabled": True, "created_at": NOW, "updated_at": NOW}
        _must(port, "POST", "/api/devices", self.device, self.admin)
        _must(port, "POST", "/api/facilities", self.facility, self.admin)
        _must(port, "POST", "/api/schedules", self.rule, self.admin)
        self.role = _must(port, "POST", "/api/roles", {"name": "door", "permissions": ["devices:read"]}, self.admin)["id"]
        _must(port, "PUT", "/api/readings/override",
              {"device_id": self.device["id"], "timestamp": "2024-01-01T00:00:00Z", "data_type": "hourly",
               "param_name": "V0", "override_value": 1.0}, self.admin)
        _must(port, "POST", "/api/auth/register", {"username": "door-login", "password": PASSWORD}, None)
        # The accounts the tokens name, copies of the registered one: one, the many, the other
        # (the probe's), and the one whose doors are asked (its password and role changed).
        names = ["door-one"] + [f"door-{i}" for i in range(accounts)] + ["door-other", "door-target"]
        ids = copies(db["users"], db["users"].find_one({"username": "door-login"}), len(names),
                     lambda copy, i: copy.update(username=names[i]))
        self.user = ids[-1]
        self.one = [hc.token(SECRET, EVERY, names[0], sub=ids[0])]
        self.many = [hc.token(SECRET, EVERY, names[i + 1], sub=ids[i + 1]) for i in range(accounts)]
        self.other = hc.token(SECRET, ["devices:read"], names[-2], sub=ids[-2])
        self.probe = (self.other, f"/api/devices/{self.device['id']}")
        self.settings = {path: _must(port, "GET", path, None, self.admin)
                         for path in ("/api/scheduler/config", "/api/server/config", "/api/server/murvo-config")}
        self.run_rule = self.rule["id"]  # the rule the run doors run: at scale, one filtered by type
        self.victims = []

    def ready(self, name, count):
        """Makes the records that `count` requests of the door `name` delete, one each."""
        pattern = name.split()[-1]
        if name.startswith("DELETE ") and pattern in VICTIMS:
            collection = self.db[VICTIMS[pattern]]
            # The door's own record (renamed by its PUT or PATCH round), else any of its kind.
            original = collection.find_one({"name": {"$regex": "^door"}}) or collection.find_one({})
            if pattern == "/api/users/{id}":
                original = collection.find_one({"username": "door-login"})
            tag = next(self.serial)
            self.victims = copies(collection, original, count, lambda copy, i: _vary(copy, tag, i))

    def maker(self, name):
        """The i-th request of a round of the door `name`: (method, path, body)."""
        method, pattern = name.split()[0], name.split()[-1]
        if method == "DELETE" and pattern in VICTIMS:
            return lambda i: (method, pattern.replace("{id}", self.victims[i % len(self.victims)]), None)
        path = self.path(pattern)
        if method in ("GET", "DELETE"):
            return lambda i: (method, path, None)
        return lambda i: (method, path, self.body(method, pattern, next(self.serial)))

    def path(self, pattern):
        device = self.device["id"]
        queries = {"/api/readings": f"device_id={device}&from={EARLY}&to={LATE}",
                   "/api/readings/overrides": f"device_id={device}&from={EARLY}&to={LATE}",
                   "/api/archive-status": f"device_id={device}&year=2024",
                   "/api/archive": f"device_id={self.victim_device()}&scope=all",
                   "/api/event-logs": f"from={EARLY}&to={LATE}"}
        if pattern in queries:
            return f"{pattern}?{queries[pattern]}"
        ids = {"/api/facilities/{id}": self.facility["id"], "/api/schedules/{id}": self.rule["id"],
               "/api/scheduler/run/{id}": self.run_rule, "/api/roles/{id}": self.role, "/api/users/{id}": self.user,
               "/api/users/{id}/role": self.user}
        filled = pattern.replace("{device_type}", "karat307")
        return filled.replace("{id}", ids.get(pattern, device))

    def victim_device(self):
        """A device of its own whose readings DELETE /api/archive removes."""
        if not hasattr(self, "_archive_device"):
            self._archive_device = str(uuid.uuid4())
            _must(self.port, "POST", "/api/devices", {**self.device, "id": self._archive_device, "name": "door-archive"},
                  self.admin)
        return self._archive_device

    def body(self, method, pattern, n):
        """The n-th body of the door: a creation's record of its own, another door's what it reads."""
        fresh = {"id": str(uuid.uuid4()), "name": f"door-made-{n}"}
        bodies = {
            "/api/auth/login": lambda: {"username": "door-login", "password": PASSWORD},
            "/api/auth/register": lambda: {"username": f"door-registered-{n}", "password": PASSWORD},
            "/api/devices": lambda: {**self.device, **fresh},
            "/api/devices/{id}": lambda: {**self.device, "name": f"door-{n}"},
            "/api/devices/import": lambda: [{**self.device, **fresh}],
            "/api/devices/import-xls": lambda: _multipart(SHEET.format(serial=900000 + n)),
            "/api/facilities": lambda: {**self.facility, **fresh},
            "/api/facilities/{id}": lambda: {**self.facility, "name": f"door-{n}"},
            "/api/facilities/import": lambda: [{**self.facility, **fresh}],
            "/api/schedules": lambda: {**self.rule, **fresh},
            "/api/schedules/{id}": lambda: {**self.rule, "name": f"door-{n}"},
            "/api/users": lambda: {"username": f"door-made-{n}", "password": PASSWORD},
            "/api/users/{id}": lambda: {"password": PASSWORD},
            "/api/users/{id}/role": lambda: {"role_id": self.role},
            "/api/roles": lambda: {"name": f"door-made-{n}", "permissions": ["devices:read"]},
            "/api/roles/{id}": lambda: {"name": f"door-{n}"},
            "/api/scheduler/config": lambda: self.settings["/api/scheduler/config"],
            "/api/server/config": lambda: self.settings["/api/server/config"],
            "/api/server/murvo-config": lambda: self.settings["/api/server/murvo-config"],
            # The loop's start is measured with its rules' polls before the doors (doors.background):
            # the door's rounds stop it, so that the rounds after them count their own doors alone.
            "/api/scheduler/control": lambda: {"action": "stop"},
            "/api/readings/override": lambda: {"device_id": self.device["id"], "timestamp": _hour(n),
                                               "data_type": "hourly", "param_name": "V0", "override_value": 2.0},
            "/api/devices/{id}/poll": lambda: {"data_types": ["current"]},
            "/api/server/drivers/{device_type}/enabled": lambda: {"enabled": True}}
        return bodies.get(pattern, dict)()

    def live_payload(self, name):
        ids = [self.device["id"]]
        return {"subscribe": {"device_ids": ids}, "unsubscribe": {"device_ids": ids},
                "poll_now": {"device_id": self.device["id"]}, "run_rule_now": {"rule_id": self.run_rule}}.get(name)


def _vary(copy, tag, i):
    for key in ("name", "username"):
        if key in copy:
            copy[key] = f"door-victim-{tag}-{i}"
    if "timestamp" in copy:
        copy["timestamp"] = _hour(100000 + tag * 10000 + i)


def _hour(n):
    import datetime
    time = datetime.datetime(2030, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(hours=n)
    return time.strftime("%Y-%m-%dT%H:%M:%SZ")


def _multipart(sheet):
    boundary = "doorsboundary"
    data = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"door.xml\"\r\n"
            f"Content-Type: text/xml\r\n\r\n{sheet}\r\n--{boundary}--\r\n").encode()
    return data, f"multipart/form-data; boundary={boundary}"
