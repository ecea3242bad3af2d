#!/usr/bin/python3
"""Builds the BSON fixtures of the scheduler record tests with pymongo's bson package
(Debian's python3-bson), an implementation independent of libbson.

    /usr/bin/python3 make_fixtures.py      # rewrites the *.bson files beside this script

golden_*.bson  are what our writers must produce byte for byte.
stored_*.bson  are documents in older or foreign forms that our readers must accept.
"""

import os
import uuid

import bson
from bson.binary import Binary
from bson.int64 import Int64
from bson.objectid import ObjectId
from bson.son import SON

HERE = os.path.dirname(os.path.abspath(__file__))

RULE = uuid.UUID("5d1e0f3c-8a4b-4c2d-9e6f-7a8b9c0d1e2f")
DEV = uuid.UUID("67e55044-10b1-426f-9247-bb680e5fe0c8")
DEV2 = uuid.UUID("00112233-4455-6677-8899-aabbccddeeff")
ENTRY = uuid.UUID("9f1c2b3a-4d5e-4f60-8172-a3b4c5d6e7f8")
PROGRESS = uuid.UUID("123e4567-e89b-42d3-a456-426614174000")
CONFIG = uuid.UUID("a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d")


def uid(u):
    """A UUID as our records store it: generic binary (subtype 0) in text byte order."""
    return Binary(u.bytes, 0)


def doc(*pairs):
    return SON(list(pairs))


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(bson.encode(data))


def journal(as_id, sparse=False):
    if sparse:
        return doc(
            ("id", as_id(ENTRY)),
            ("timestamp", "2026-03-01T07:00:05Z"),
            ("rule_id", None),
            ("rule_name", None),
            ("device_id", None),
            ("device_name", None),
            ("message", "Планировщик запущен"),
            ("level", "info"),
            ("progress", None),
            ("progress_id", None),
        )
    return doc(
        ("id", as_id(ENTRY)),
        ("timestamp", "2026-03-01T07:00:05.120Z"),
        ("rule_id", as_id(RULE)),
        ("rule_name", "Ночной опрос"),
        ("device_id", as_id(DEV)),
        ("device_name", "Котельная №1"),
        ("message", "Чтение архива"),
        ("level", "warning"),
        ("progress", doc(("phase", "archive"), ("current", Int64(3)), ("total", Int64(24)))),
        ("progress_id", as_id(PROGRESS)),
    )


# ---- golden documents: what our writers produce ----

write("golden_journal_insert.bson", journal(uid))
write("golden_journal_update.bson", journal(str))
write("golden_journal_sparse.bson", journal(uid, sparse=True))

write("golden_schedule.bson", doc(
    ("id", uid(RULE)),
    ("name", "Ночной опрос"),
    ("device_ids", [uid(DEV), uid(DEV2), uid(DEV)]),
    ("interval_secs", Int64(3600)),
    ("cron_expr", "0 3 * * *"),
    ("time_of_day", "03:00"),
    ("days_of_week", [0, 4, 6]),
    ("batch_size", Int64(10)),
    ("batch_pause_secs", Int64(5)),
    ("priority", 255),
    ("color", "#ff0000"),
    ("estimated_duration_secs", Int64(600)),
    ("enabled", True),
    ("device_type_filter", ["karat307", doc(("custom", "X-1"))]),
    ("data_types", ["hourly", "daily"]),
    ("poll_period", doc(("type", "date_range"), ("from", "2026-01-31T22:00:00Z"),
                        ("to", "2026-02-28T21:00:00.250Z"))),
    ("retry_delay_mins", Int64(15)),
    ("max_devices_per_poll", Int64(100)),
    ("created_at", "2026-01-01T00:00:00.250Z"),
    ("updated_at", "2026-02-01T10:00:00Z"),
))

write("golden_schedule_sparse.bson", doc(
    ("id", uid(RULE)),
    ("name", ""),
    ("device_ids", []),
    ("interval_secs", Int64(0)),
    ("cron_expr", None),
    ("time_of_day", None),
    ("days_of_week", None),
    ("batch_size", None),
    ("batch_pause_secs", None),
    ("priority", 0),
    ("color", None),
    ("estimated_duration_secs", None),
    ("enabled", False),
    ("device_type_filter", None),
    ("data_types", None),
    ("poll_period", doc(("type", "last_n_days"), ("days", Int64(7)))),
    ("retry_delay_mins", None),
    ("max_devices_per_poll", None),
    ("created_at", "2026-01-01T00:00:00Z"),
    ("updated_at", "2026-01-01T00:00:00.000001Z"),
))

write("golden_config.bson", doc(
    ("id", uid(CONFIG)),
    ("max_concurrent_connections", Int64(8)),
    ("daily_traffic_limit_mb", Int64(500)),
    ("retry_on_failure", False),
    ("retry_delay_secs", Int64(60)),
    ("quiet_hours_start", "22:00"),
    ("quiet_hours_end", "06:00"),
    ("updated_at", "2026-03-01T07:00:00Z"),
))

write("golden_config_sparse.bson", doc(
    ("id", uid(CONFIG)),
    ("max_concurrent_connections", Int64(5)),
    ("daily_traffic_limit_mb", None),
    ("retry_on_failure", True),
    ("retry_delay_secs", Int64(30)),
    ("quiet_hours_start", None),
    ("quiet_hours_end", None),
    ("updated_at", "2026-03-01T07:00:00.500Z"),
))

# ---- stored documents in other forms ----

# The six required keys only, in another order, ids as text, int32 numbers, "_id" first.
write("stored_schedule_required_only.bson", doc(
    ("_id", ObjectId("65e1a2b3c4d5e6f708192a3b")),
    ("updated_at", "2026-02-01T13:00:00+03:00"),
    ("enabled", True),
    ("created_at", "2026-01-01T00:00:00Z"),
    ("interval_secs", 60),
    ("device_ids", [str(DEV).upper(), uid(DEV2)]),
    ("id", str(RULE)),
))

# Positional forms of the period and of journal progress, text ids in other notations.
write("stored_schedule_positional_period.bson", doc(
    ("id", uid(RULE)),
    ("device_ids", []),
    ("interval_secs", Int64(0)),
    ("enabled", False),
    ("poll_period", ["date_range", "2026-01-01T03:00:00+03:00", None]),
    ("created_at", "2026-01-01T00:00:00Z"),
    ("updated_at", "2026-01-01T00:00:00Z"),
    ("Name", "не поле записи"),
))

write("stored_journal_text_ids.bson", doc(
    ("_id", ObjectId("65e1a2b3c4d5e6f708192a3c")),
    ("level", "error"),
    ("message", "Ошибка загрузки правила: нет связи"),
    ("timestamp", "2026-03-01T10:00:05.120+03:00"),
    ("id", "{" + str(ENTRY).upper() + "}"),
    ("rule_id", RULE.hex),
    ("device_id", uid(DEV)),
    ("progress", ["archive", 3, Int64(24)]),
    ("progress_id", PROGRESS.urn),
    ("extra", 1),
))

write("stored_config_minimal.bson", doc(
    ("_id", ObjectId("65e1a2b3c4d5e6f708192a3d")),
    ("updated_at", "2026-03-01T10:00:00+03:00"),
    ("legacy_key", "старое поле"),
    ("id", uid(CONFIG)),
))
