#!/usr/bin/python3
"""Builds the BSON fixtures of the record tests with pymongo's bson package (Debian's
python3-bson), an implementation independent of libbson.

    /usr/bin/python3 make_fixtures.py      # rewrites the *.bson files beside this script

golden_*.bson  are what our writers must produce byte for byte.
stored_*.bson  are documents in older or foreign forms that our readers must accept.
"""

import datetime
import os
import uuid

import bson
from bson.binary import Binary
from bson.int64 import Int64
from bson.objectid import ObjectId
from bson.raw_bson import RawBSONDocument
from bson.son import SON

HERE = os.path.dirname(os.path.abspath(__file__))

DEV = uuid.UUID("67e55044-10b1-426f-9247-bb680e5fe0c8")
DEV2 = uuid.UUID("00112233-4455-6677-8899-aabbccddeeff")
SESSION = uuid.UUID("9f1c2b3a-4d5e-4f60-8172-a3b4c5d6e7f8")
USER = uuid.UUID("123e4567-e89b-42d3-a456-426614174000")


def uid(u):
    """A UUID as our records store it: generic binary (subtype 0) in text byte order."""
    return Binary(u.bytes, 0)


def doc(*pairs):
    return SON(list(pairs))


def raw_document(*elements):
    """A document made of already encoded elements (allows repeated keys)."""
    body = b"".join(elements)
    return (len(body) + 5).to_bytes(4, "little") + body + b"\x00"


def element(key, value):
    """The encoded element `key: value`."""
    encoded = bson.encode(doc((key, value)))
    return encoded[4:-1]


def write(name, data):
    if not isinstance(data, bytes):
        data = bson.encode(data)
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


# ---- golden documents: what our writers produce ----

write("golden_device_client.bson", doc(
    ("id", uid(DEV)),
    ("name", "Котельная №1"),
    ("device_type", "karat307"),
    ("resource_type", "heating"),
    ("connection", doc(("client", doc(("host", "m1"), ("port", 4001))))),
    ("modbus_address", 7),
    ("serial_number", "SN-0042"),
    ("location", None),
    ("enabled", True),
    ("created_at", "2024-01-01T00:00:00Z"),
    ("updated_at", "2024-03-01T07:00:05.120Z"),
    ("metadata", doc(
        ("address", "ул. Ленина, 1"),
        ("floors", Int64(5)),
        ("ratio", 2.5),
        ("negative", Int64(-5)),
        ("tags", [Int64(1), None, True, "x"]),
        ("nested", doc(("b", Int64(2)), ("a", doc()))),
    )),
))

write("golden_device_server.bson", doc(
    ("id", uid(DEV2)),
    ("name", ""),
    ("device_type", doc(("custom", "karat307"))),
    ("resource_type", "cold_water"),
    ("connection", doc(("server", doc(("listen_port", 5000))))),
    ("modbus_address", 255),
    ("serial_number", None),
    ("location", "подвал"),
    ("enabled", False),
    ("created_at", "2024-03-01T07:00:05.000120Z"),
    ("updated_at", "2024-03-01T07:00:05.000000001Z"),
))

write("golden_facility.bson", doc(
    ("id", uid(DEV2)),
    ("name", "Школа"),
    ("city", "Казань"),
    ("address", "ул. Пушкина, 10"),
    ("lat", 55.75),
    ("lng", None),
    ("linked_device_ids", [uid(DEV), uid(DEV2), uid(DEV)]),
    ("enabled", True),
    ("created_at", "2024-05-01T10:00:00Z"),
    ("updated_at", "2024-05-01T10:00:00.123456Z"),
))

write("golden_reading.bson", doc(
    ("device_id", uid(DEV)),
    ("timestamp", "2024-03-01T07:00:00Z"),
    ("data_type", "hourly"),
    ("values", [
        doc(("name", "energy"), ("value", 12.5), ("unit", "Гкал")),
        doc(("name", "j_control_param"), ("value", 4294967295.0), ("unit", ""), ("raw_value", Int64(4294967295)),
            ("text_value", "режим")),
        doc(("name", "mode"), ("value", 3.0), ("unit", ""), ("raw_value", Int64(3))),
    ]),
    ("status", doc(("device_error", "Есть нештатные ситуации"))),
))

write("golden_protocol_log.bson", doc(
    ("device_id", uid(DEV)),
    ("timestamp", "2024-03-01T07:00:05.120Z"),
    ("session_id", uid(SESSION)),
    ("exchanges", [
        doc(("sequence", Int64(0)), ("request_hex", "01 03 00 00 00 0A C5 CD"), ("response_hex", "01 03 14 00 0A"),
            ("duration_ms", Int64(42)), ("description", "Read holding registers 0x0000, count 10"), ("error", None)),
        doc(("sequence", Int64(1)), ("request_hex", "01 04 00 10 00 02 70 0E"), ("response_hex", ""),
            ("duration_ms", Int64(3000)), ("description", "Read input registers 0x0010, count 2 (retry 2/3)"),
            ("error", "Таймаут ответа: 3s")),
    ]),
    ("total_duration_ms", Int64(3100)),
    ("result_status", "timeout"),
    ("bytes_tx_ok", Int64(8)),
    ("bytes_rx_ok", Int64(5)),
    ("bytes_tx_err", Int64(8)),
    ("bytes_rx_err", Int64(0)),
    ("exchanges_ok", Int64(1)),
    ("exchanges_err", Int64(1)),
    ("log_lines", [
        doc(("after_sequence", Int64(0)), ("text", "Прибор: Котельная (Karat307)")),
        doc(("after_sequence", Int64(2)), ("text", "line\nwith \"quotes\"")),
    ]),
))

write("golden_archive_status.bson", doc(
    ("device_id", uid(DEV)),
    ("year", 2024),
    ("month", 2),
    ("data_type", "daily"),
    ("days", doc(("1", [0]), ("5", [23, 1, 1]), ("29", []))),
    ("updated_at", "2024-03-01T07:00:05.120+00:00"),
))

write("golden_event_log.bson", doc(
    ("id", uid(SESSION)),
    ("user_id", str(USER)),
    ("username", "admin"),
    ("action", "delete"),
    ("entity_type", "archive"),
    ("entity_id", str(DEV) + ":day:2024:3:1::hourly"),
    ("entity_name", "Котельная · day · hourly"),
    ("details", doc(("device_id", str(DEV)), ("year", Int64(2024)), ("rate", 0.5), ("hour", None),
                    ("deleted_readings", Int64(17)), ("list", ["a", Int64(-1)]))),
    ("timestamp", "2024-03-01T07:00:05Z"),
))

write("golden_event_log_login_failed.bson", doc(
    ("id", uid(USER)),
    ("user_id", ""),
    ("username", "guest"),
    ("action", "login_failed"),
    ("entity_type", "auth"),
    ("entity_id", "guest"),
    ("entity_name", None),
    ("timestamp", "2024-03-01T07:00:05.500Z"),
))

write("golden_override_filter.bson", doc(
    ("device_id", uid(DEV)),
    ("timestamp", "2024-03-01T07:00:05Z"),
    ("data_type", "hourly"),
    ("param_name", "energy"),
))

write("golden_override_update.bson", doc(
    ("$setOnInsert", doc(
        ("id", uid(SESSION)),
        ("device_id", uid(DEV)),
        ("timestamp", "2024-03-01T07:00:05Z"),
        ("data_type", "hourly"),
        ("param_name", "energy"),
        ("original_value", 12.5),
        ("original_text", None),
        ("created_at", "2024-03-02T08:00:00Z"),
    )),
    ("$set", doc(
        ("override_value", 13.0),
        ("override_text", "исправлено"),
        ("comment", None),
        ("user_id", uid(USER)),
        ("user_name", "operator"),
        ("updated_at", "2024-03-02T08:00:00Z"),
    )),
))

# ---- stored documents in older or foreign forms: what our readers accept ----

# A device as the database returns it: "_id" first, keys in another order, the address
# as int64, texts as generic binaries, a date with an offset, an unknown key.
write("stored_device_foreign.bson", doc(
    ("_id", ObjectId("65e1a2b3c4d5e6f708192a3b")),
    ("metadata", doc(("when", datetime.datetime(2024, 1, 2, 3, 4, 5, 678000, tzinfo=datetime.timezone.utc)),
                     ("big", Int64(-9223372036854775808)), ("small", 7), ("inf", float("inf")))),
    ("updated_at", "2024-01-01 03:00:00+03:00"),
    ("created_at", "2024-01-01t00:00:00.5z"),
    ("enabled", True),
    ("location", Binary("Цех 2".encode("utf-8"), 0)),
    ("serial_number", None),
    ("modbus_address", Int64(7)),
    ("connection", doc(("client", ["10.0.0.5", Int64(502), True]), ("server", 5))),
    ("resource_type", "electricity"),
    ("device_type", "vzlet_tsrv026"),
    ("name", Binary("Узел учёта".encode("utf-8"), 0)),
    ("Name", "ignored"),
    ("id", uid(DEV)),
))

# The metadata key "k" twice: the last value stands.
write("stored_device_repeated_metadata_key.bson", raw_document(
    element("id", uid(DEV)),
    element("name", "d"),
    element("device_type", "km5"),
    element("resource_type", "hot_water"),
    element("connection", doc(("server", doc(("listen_port", Int64(65535)), ("extra", None))))),
    element("modbus_address", 0),
    element("enabled", False),
    element("created_at", "2024-05-01T13:00:00+0300"),
    element("updated_at", "2024-05-01 10:00:00UTC"),
    element("metadata", RawBSONDocument(raw_document(element("k", 1), element("z", "keep"), element("k", "last")))),
))

# An archive status of an older version: days as numbers and odd keys, the time as a
# database date.
write("stored_archive_status_old_days.bson", doc(
    ("_id", ObjectId("65e1a2b3c4d5e6f708192a3c")),
    ("device_id", uid(DEV)),
    ("year", Int64(2023)),
    ("month", Int64(12)),
    ("data_type", "hourly"),
    ("days", doc(("+5", 3), ("0", 0), ("07", [Int64(23), 1, 1]), ("31", 24))),
    ("updated_at", datetime.datetime(2023, 12, 31, 23, 59, 59, 999000, tzinfo=datetime.timezone.utc)),
))

write("stored_archive_status_date_number_long.bson", doc(
    ("device_id", uid(DEV)),
    ("year", 1969),
    ("month", 12),
    ("data_type", "monthly"),
    ("updated_at", doc(("$date", doc(("$numberLong", "-1"))))),
))

write("stored_archive_status_date_text.bson", doc(
    ("updated_at", doc(("note", 1), ("$date", "2024-03-01T07:00:05.123456789Z"))),
    ("data_type", "daily"),
    ("month", 3),
    ("year", 2024),
    ("device_id", uid(DEV)),
))

write("stored_archive_status_date_millis.bson", doc(
    ("device_id", uid(DEV)),
    ("year", 2024),
    ("month", 3),
    ("data_type", "daily"),
    ("updated_at", [Int64(1709276405120)]),
))

# A protocol log of an older version: no counters, no log lines, int32 numbers.
write("stored_protocol_log_old.bson", doc(
    ("_id", ObjectId("65e1a2b3c4d5e6f708192a3d")),
    ("device_id", uid(DEV)),
    ("timestamp", "2024-03-01T07:00:05+00:00"),
    ("session_id", uid(SESSION)),
    ("exchanges", [
        doc(("sequence", 0), ("request_hex", "0A"), ("response_hex", ""), ("duration_ms", 5),
            ("description", "Raw function 0x41, payload 0 bytes")),
        [Int64(1), "01", "02", 1, "positional", None],
    ]),
    ("total_duration_ms", 12),
    ("result_status", doc(("device_error", ""))),
    ("unknown", [1, 2, 3]),
))

# A row of the traffic aggregation with the id as text and int32 sums.
write("stored_traffic_row.bson", doc(
    ("exchanges_err", 1),
    ("_id", str(DEV).upper()),
    ("bytes_tx_ok", Int64(-3)),
    ("bytes_rx_ok", 40),
    ("bytes_tx_err", 8),
    ("bytes_rx_err", 0),
    ("exchanges_ok", 3),
))

# An event log entry with the details as stored by another writer (int32, nested).
write("stored_event_log.bson", doc(
    ("timestamp", "2024-03-01T10:00:05+03:00"),
    ("details", doc(("changes", doc(("name", doc(("old", "a"), ("new", "b"))))), ("n", 3))),
    ("entity_name", None),
    ("entity_id", "scheduler"),
    ("entity_type", "auth"),
    ("action", "rule_stop"),
    ("username", "admin"),
    ("user_id", ""),
    ("id", uid(USER)),
    ("_id", ObjectId("65e1a2b3c4d5e6f708192a3e")),
))

# A reading whose values use the positional form and null optionals.
write("stored_reading_positional.bson", doc(
    ("device_id", uid(DEV)),
    ("status", "ok"),
    ("values", [["energy", 7, "Гкал"], doc(("name", "t"), ("value", Int64(-2)), ("unit", "°C"),
                                            ("raw_value", None), ("text_value", None))]),
    ("data_type", "current"),
    ("timestamp", "2024-03-01T07:00:05.5Z"),
))

# An override without the optional texts (some null, some missing).
write("stored_override_sparse.bson", doc(
    ("_id", ObjectId("65e1a2b3c4d5e6f708192a3f")),
    ("id", uid(SESSION)),
    ("device_id", uid(DEV)),
    ("timestamp", "2024-03-01T07:00:05Z"),
    ("data_type", "hourly"),
    ("param_name", "energy"),
    ("original_value", 12),
    ("override_value", Int64(13)),
    ("original_text", None),
    ("user_id", Binary(bytes(16), 0)),
    ("created_at", "2024-03-02T08:00:00Z"),
    ("updated_at", "2024-03-02T08:00:00Z"),
    ("comment", None),
))
