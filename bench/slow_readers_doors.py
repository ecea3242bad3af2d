"""The list doors bench/http_slow_readers.py reads whole while another client writes (--door): for
each, the rows stored before the slow readers begin, the route that reads them whole and the
permission it needs, the writer, and how a row is named in the answer and in the database, so that
the rows that existed throughout a read (before it and after it) missing from it, and those in it
twice, can be counted.

- devices: the 20,000 imported devices; an operator deletes the device first in the order of "_id"
  (the natural order of devices inserted in turn), one after another;
- events: 20,000 entries of the event log, a second apart, a day old; clients without a token fail
  logins from 4 addresses at once, each an entry at the head of the log (newest first);
- readings: 20,000 hourly readings of one device (20 values each); earlier readings are stored, a
  day of 24 at a time, as an archive poll stores them (the answer is oldest first);
- users: 20,000 accounts; anyone registers, from 4 addresses at once, under names spread over the
  order of usernames.
"""

import datetime
import http.client
import json
import threading
import time
import uuid

from bson import Binary, Int64

import slow_reader as sr
from login_gone import address
from scale_seed import START, _readings, copies, text_id

ROWS = 20_000
ADDRESSES = 4


def post_without_token(source, port, path, body):
    """The status of one POST from the loopback address `source`, or the error's name."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60, source_address=(source, 0))
    try:
        conn.request("POST", path, body=json.dumps(body).encode(), headers={"Content-Type": "application/json"})
        response = conn.getresponse()
        response.read()
        return response.status
    except (OSError, http.client.HTTPException) as e:
        return type(e).__name__
    finally:
        conn.close()


class Door:
    """A list door: `target` read with a token carrying `permission`; `writers` threads run
    `write_one` until stopped, `statuses` counting what each write got."""

    permission, target, writers, writing, what = "devices:read", "/api/devices", 1, "", ""

    def __init__(self, port, db):
        self.port, self.db, self.statuses, self.lock = port, db, {}, threading.Lock()

    def seed(self):
        pass

    def stored(self):
        """The names of the rows stored now."""
        raise NotImplementedError

    def answered(self, body):
        """The names of the rows of an answer, in its order."""
        return [row["id"] for row in json.loads(body)]

    def sorted_by(self, body):
        """The keys the door's order sorts an answer by and whether descending, or None where the
        answer does not show them."""
        return None

    def out_of_order(self, body):
        """The rows of an answer that come before a row they should follow, or "-" where the answer
        does not show its keys."""
        keys = self.sorted_by(body)
        if keys is None:
            return "-"
        rows, descending = keys
        return sum(1 for a, b in zip(rows, rows[1:]) if (a < b if descending else a > b))

    def write_one(self, writer):
        raise NotImplementedError

    def count(self, status):
        with self.lock:
            self.statuses[status] = self.statuses.get(status, 0) + 1

    def writing_while(self, stop):
        """Starts the writers; they end when `stop` is set."""
        self.statuses = {}

        def loop(writer):
            while not stop.is_set():
                self.write_one(writer)
        threads = [threading.Thread(target=loop, args=(w,), daemon=True) for w in range(self.writers)]
        for t in threads:
            t.start()
        return threads


class Devices(Door):
    writing, what = "an operator deletes the first device in _id order", "device list"

    def stored(self):
        return {text_id(d["id"]) for d in self.db["devices"].find({}, projection={"_id": 0, "id": 1})}

    def write_one(self, writer):
        first = self.db["devices"].find_one({}, sort=[("_id", 1)], projection={"_id": 1})
        self.count("deleted" if first and self.db["devices"].delete_one({"_id": first["_id"]}).deleted_count
                   else "none")
        time.sleep(0.002)


class Posted(Door):
    """A door whose rows clients without a token make by a POST of `path` to it, from `writers`
    addresses at once: its rows are one row so made and copies of it, each changed by `vary`."""

    writers, path, collection = ADDRESSES, "", ""

    def seed(self):
        post_without_token("127.0.0.1", self.port, self.path, self.body(0))
        copies(self.db[self.collection], self.db[self.collection].find_one({}), ROWS - 1, self.vary)

    def stored(self):
        return {text_id(r["id"]) for r in self.db[self.collection].find({}, projection={"_id": 0, "id": 1})}

    def write_one(self, writer):
        self.count(post_without_token(address(writer), self.port, self.path, self.body(writer)))


class Events(Posted):
    permission, target = "journal:read", "/api/event-logs?limit=10000000"
    path, collection = "/api/auth/login", "event_logs"
    writing, what = f"clients without a token fail logins from {ADDRESSES} addresses", "event log"
    day_ago = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=1)

    def body(self, writer):
        return {"username": f"nobody-{writer}", "password": "wrong"}

    def sorted_by(self, body):
        return [time_key(e["timestamp"]) for e in json.loads(body)], True

    def vary(self, copy, i):
        # A second apart, a day before now.
        copy["timestamp"] = (self.day_ago - datetime.timedelta(seconds=i)).strftime("%Y-%m-%dT%H:%M:%S.000000000Z")


def time_key(text):
    """A time the server writes ("…Z", its fraction of any length) as a text that sorts as the time."""
    whole, _, fraction = text.rstrip("Z").partition(".")
    return f"{whole}.{fraction:0<9}"


def hour_text(text):
    """A reading's time, stored or answered, as one text."""
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).strftime("%Y-%m-%dT%H:%M:%S")


class Readings(Door):
    permission, target = "readings:read", f"/api/readings?device_id={sr.DEVICE}"
    writing, what = "earlier readings are stored 24 at a time, as an archive poll stores them", "device's readings"

    def seed(self):
        _readings(self.db, str(sr.DEVICE), ROWS)
        self.earliest = START

    def stored(self):
        found = self.db["readings"].find({"device_id": Binary(sr.DEVICE.bytes, 0)},
                                         projection={"_id": 0, "timestamp": 1})
        return {hour_text(r["timestamp"]) for r in found}

    def answered(self, body):
        return [hour_text(r["timestamp"]) for r in json.loads(body)]

    def sorted_by(self, body):
        return self.answered(body), False

    def write_one(self, writer):
        day = [self.earliest - datetime.timedelta(hours=h) for h in range(24, 0, -1)]
        self.earliest = day[0]
        self.db["readings"].insert_many([
            {"device_id": Binary(sr.DEVICE.bytes, 0), "timestamp": t.strftime("%Y-%m-%dT%H:%M:%SZ"),
             "data_type": "hourly", "status": "ok",
             "values": [{"name": f"V{k}", "value": 1.0 + k, "unit": "м³", "raw_value": Int64(k)} for k in range(20)]}
            for t in day])
        self.count("stored")
        time.sleep(0.05)


class Users(Posted):
    permission, target = "users:read", "/api/users"
    path, collection = "/api/auth/register", "users"
    writing, what = f"anyone registers from {ADDRESSES} addresses", "users list"

    def body(self, writer):
        # Names of hexadecimal digits, as the copies' are: spread over the same order.
        return {"username": f"m-{uuid.uuid4().hex[:12]}", "password": "password-1"}

    def vary(self, copy, i):
        copy["username"] = f"m-{uuid.uuid4().hex[:12]}"

    def answered(self, body):
        return [u["id"] for u in json.loads(body)["users"]]

    def sorted_by(self, body):
        return [u["username"] for u in json.loads(body)["users"]], False


DOORS = {"devices": Devices, "events": Events, "readings": Readings, "users": Users}
