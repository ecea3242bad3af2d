#!/usr/bin/python3
"""Builds M-Bus RSP_UD telegrams and writes what two independent M-Bus decoders make of
them to a JSON fixture, which the C++ tests of our M-Bus parsing compare against.

Usage: make_telegrams.py OUTPUT.json

Decoders: pyMeterBus (`meterbus.load`) and pymbusparser (`pymbusparser.parse`), pinned by
scripts/setup.d/31-mbus-oracles.sh. The telegrams come from a fixed seed, so the output is
the same on every run.

For every telegram the fixture holds its frame and, per decoder, either "refused" or the
header fields and the comparable fields of each record, keyed by the record's position in
the telegram. Fields are left out where the decoders deliberately differ from ours:
  - names and units; value codes FB and FD; extensions other than the error marks 00-03;
  - plain text and variable-length data; invalid dates;
  - BCD whose last byte has a sign nibble A-E (pyMeterBus reads it as positive);
  - BCD digits A-F (pymbusparser refuses the record); dates with years 81 and up in
    pymbusparser (read as 20xx); real numbers with a scale in pymbusparser (unscaled);
  - times in minutes, hours and days in pymbusparser (it keeps the count).
"""
import json
import random
import struct
import sys
from decimal import Decimal

import meterbus
import pymbusparser

HEADER_LEN = 12
DATA_LEN = {1: 1, 2: 2, 3: 3, 4: 4, 5: 4, 6: 6, 7: 8, 9: 1, 0xA: 2, 0xB: 3, 0xC: 4, 0xE: 6}
INT_CODINGS = [1, 2, 3, 4, 6, 7]
BCD_CODINGS = [9, 0xA, 0xB, 0xC, 0xE]
# Value codes whose rows scale a number, by their place in the table.
NUMERIC_VIFS = [v for v in range(0x00, 0x6C)] + [0x6E, 0x78, 0x7A]
TIME_BASE_VIFS = {0x21, 0x22, 0x23, 0x25, 0x26, 0x27}
# Value codes whose multiplier is 1.
UNSCALED_VIFS = {0x03, 0x08, 0x16, 0x1B, 0x20, 0x24, 0x2B, 0x30, 0x3E, 0x47, 0x53, 0x5B, 0x5F, 0x63, 0x67, 0x6B,
                 0x6E, 0x78, 0x7A}


def long_frame(user_data, c=0x08, a=0x05, ci=0x72):
    body = bytes([c, a, ci]) + bytes(user_data)
    length = len(body)
    assert length <= 255
    return bytes([0x68, length, length, 0x68]) + body + bytes([sum(body) % 256, 0x16])


def bcd_bytes(number, size):
    digits = f"{number:0{size * 2}d}"[-size * 2:]
    out = []
    for i in range(size):
        pair = digits[len(digits) - 2 * i - 2: len(digits) - 2 * i]
        out.append(int(pair[0]) << 4 | int(pair[1]))
    return bytes(out)


class Record:
    """One data record with what each decoder may be compared on."""

    def __init__(self, raw, value=True, value_pp=True, date=None, date_pp=True):
        self.raw = bytes(raw)
        self.value = value        # compare the number with pyMeterBus
        self.value_pp = value_pp  # compare the number with pymbusparser
        self.date = date          # "dd.mm.yyyy[ HH:MM]" when the record is a valid date
        self.date_pp = date_pp


def dib(rng, coding, max_dife=None):
    """DIF (with a random storage bit) and a chain of 0..max_dife DIFEs."""
    chain = rng.randint(0, 3) if max_dife is None else rng.randint(0, max_dife)
    dif = coding | (rng.choice([0, 0x40]))
    if chain == 0:
        return bytes([dif])
    difes = [rng.randrange(0, 0x80) | 0x80 for _ in range(chain - 1)] + [rng.randrange(0, 0x80)]
    return bytes([dif | 0x80] + difes)


def number_record(rng, vif, coding, extreme=None):
    size = DATA_LEN[coding]
    value_pp = vif not in TIME_BASE_VIFS
    if coding in INT_CODINGS:
        bits = size * 8
        lo, hi = -(1 << (bits - 1)), (1 << (bits - 1)) - 1
        n = {"min": lo, "max": hi, "zero": 0, "minus_one": -1}.get(extreme, rng.randint(lo, hi))
        data = (n & ((1 << bits) - 1)).to_bytes(size, "little")
    elif coding == 5:
        x = {"min": -3.4028234663852886e38, "max": 3.4028234663852886e38, "zero": 0.0,
             "minus_one": -1.0}.get(extreme, struct.unpack("<f", struct.pack("<f", rng.uniform(-1e6, 1e6)))[0])
        data = struct.pack("<f", x)
        # pymbusparser reports reals without their scale.
        value_pp = value_pp and vif in UNSCALED_VIFS
    else:
        top = 10 ** (size * 2) - 1
        n = {"min": 0, "max": top, "zero": 0, "minus_one": 1}.get(extreme, rng.randint(0, top))
        data = bcd_bytes(n, size)
        if extreme == "minus_one" or (extreme is None and rng.random() < 0.2):
            # A minus sign in the last byte's high nibble.
            data = data[:-1] + bytes([0xF0 | (data[-1] & 0x0F)])
    vifes = b""
    if rng.random() < 0.15:
        vifes = bytes([rng.randint(0, 3)])
    vif_byte = vif | (0x80 if vifes else 0)
    return Record(dib(rng, coding) + bytes([vif_byte]) + vifes + data, value_pp=value_pp)


def date_record(rng, with_time, year=None, valid=True):
    y = rng.randint(0, 127) if year is None else year
    m = rng.randint(1, 12)
    days = [31, 29 if (2000 + y if y < 81 else 1900 + y) % 4 == 0 else 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][m - 1]
    d = rng.randint(1, days)
    if not valid:
        m = rng.choice([0, 13, 14, 15])
    b0 = d | (y & 0x07) << 5
    b1 = m | (y >> 3) << 4
    year_full = 2000 + y if y < 81 else 1900 + y
    text = f"{d:02}.{m:02}.{year_full}"
    if with_time:
        hh, mm = rng.randint(0, 23), rng.randint(0, 59)
        data = bytes([mm, hh, b0, b1])
        text += f" {hh:02}:{mm:02}"
        raw = dib(rng, 4) + b"\x6d" + data
    else:
        raw = dib(rng, 2) + b"\x6c" + bytes([b0, b1])
    # pymbusparser reads the years 81 and up as 20xx, and a day 31 as "every day".
    return Record(raw, value=False, value_pp=False, date=text if valid else None, date_pp=y < 81 and d != 31)


def header(rng):
    ident = rng.randint(0, 99999999)
    letters = [rng.randint(1, 26) for _ in range(3)]
    man = letters[0] << 10 | letters[1] << 5 | letters[2]
    return bcd_bytes(ident, 4) + man.to_bytes(2, "little") + bytes(
        [rng.randint(0, 255), rng.randint(0, 0x1F), rng.randint(0, 255), rng.randint(0, 0x1F), 0, 0])


def decode_meterbus(frame, records):
    try:
        t = meterbus.load(frame)
    except Exception as e:  # any refusal of the frame
        return {"refused": type(e).__name__}
    head = t.body.bodyHeader
    # The manufacturer data behind 0F or 1F are one more record there.
    got = [r for r in t.body.bodyPayload.records if r.dib.parts[0] not in (0x0F, 0x1F)]
    out = []
    for i, (ours, theirs) in enumerate(zip(records, got)):
        it = theirs.interpreted
        entry = {"index": i, "storage": int(it.get("storage_number", 0)), "tariff": int(it.get("tariff", 0))}
        if ours.value:
            # pyMeterBus scales in binary floating point; its shortest form keeps the double.
            text = str(Decimal(it["value"]))
            entry["value"] = text if len(text) <= 24 else repr(float(text))
        if ours.date:
            v = str(it["value"])
            entry["date"] = f"{v[8:10]}.{v[5:7]}.{v[0:4]}" + (f" {v[11:16]}" if len(v) > 10 else "")
        out.append(entry)
    return {
        "count": len(got),
        "header": {
            "identification": int("".join(f"{b:02x}" for b in reversed(head.id_nr_field.parts))),
            "manufacturer": head.manufacturer_field.decodeManufacturer,
            "version": head.version_field.parts[0],
            "medium": head.measure_medium_field.parts[0],
            "status": head.status_field.parts[0],
        },
        "records": out,
    }


def decode_mbusparser(frame, records):
    try:
        p = pymbusparser.parse(frame.hex())
    except Exception as e:
        return {"refused": type(e).__name__}
    if p.get("diagnostics"):
        return {"refused": "; ".join(d["message"] for d in p["diagnostics"])}
    got = [r for r in p["records"] if r["value"].get("kind") != "manufacturer_specific"]
    out = []
    for i, (ours, theirs) in enumerate(zip(records, got)):
        entry = {"index": i, "storage": theirs["storage_number"], "tariff": theirs["tariff"]}
        v = theirs["value"]
        if ours.value and ours.value_pp:
            entry["value"] = str(v["value"])
        if ours.date and ours.date_pp:
            s = v["value"]
            if not isinstance(s, str):
                raise SystemExit(f"pymbusparser refused the date {ours.date}: {s}")
            entry["date"] = f"{s[8:10]}.{s[5:7]}.{s[0:4]}" + (f" {s[11:16]}" if len(s) > 10 else "")
        out.append(entry)
    identity = p["meter"]["identity"]
    return {
        "count": len(got),
        "header": {
            "identification": int(identity["id"]),
            "manufacturer": identity["manufacturer_code"],
            "version": identity["version"],
            "medium": identity["device_type_code"],
            "status": int(p["transport"]["statuses"][0]["raw"], 16),
        },
        "records": out,
    }


def telegram(label, head, records, tail=b"", frame=None):
    user_data = head + b"".join(r.raw for r in records) + tail
    if len(user_data) + 3 == 0x44:
        # meterbus.load takes a frame with L = 44h for a wireless SND_NR; a filler avoids it.
        user_data += b"\x2f"
    frame = frame if frame is not None else long_frame(user_data)
    mb = decode_meterbus(frame, records)
    pp = decode_mbusparser(frame, records)
    for name, result in (("pyMeterBus", mb), ("pymbusparser", pp)):
        if "refused" not in result and result["count"] != len(records):
            raise SystemExit(f"{label}: {name} found {result['count']} records, built {len(records)}")
    return {"label": label, "frame": frame.hex(), "pymeterbus": mb, "pymbusparser": pp}


def fill(rng, make, room):
    """Records made by `make` while they fit in `room` bytes."""
    records, used = [], 0
    while True:
        r = make()
        if used + len(r.raw) > room:
            return records, used
        records.append(r)
        used += len(r.raw)


def main():
    rng = random.Random(20240305)
    out = []
    room = 255 - 3 - HEADER_LEN
    # The examples of the record decoding.
    examples = [
        ("energy 10000 Wh", "04 03 10 27 00 00"), ("energy_1", "44 03 10 27 00 00"),
        ("energy x1000", "04 06 10 27 00 00"), ("volume_t1", "84 10 13 E8 03 00 00"),
        ("energy_error", "04 86 02 10 27 00 00"), ("bcd 1234", "0A 5A 34 12"), ("bcd -234", "0A 5A 34 F2"),
        ("unknown FD 17", "01 FD 17 09"),
    ]
    for label, raw in examples:
        value = not label.startswith("unknown")
        out.append(telegram(label, header(rng), [Record(bytes.fromhex(raw), value=value, value_pp=value)]))
    out.append(telegram("dates of the examples", header(rng), [
        Record(bytes.fromhex("02 6C 05 33"), value=False, date="05.03.2024"),
        Record(bytes.fromhex("02 6C FF 2C"), value=False, date="31.12.2023"),
        Record(bytes.fromhex("04 6D 1E 0E 05 33"), value=False, date="05.03.2024 14:30"),
        Record(bytes.fromhex("02 6C 21 A1"), value=False, date="01.01.1981", date_pp=False),
        Record(bytes.fromhex("02 6C 01 A1"), value=False, date="01.01.2080"),
    ]))
    # Every coding with every numeric value code, extremes first.
    codings = INT_CODINGS + [5] + BCD_CODINGS
    for coding in codings:
        for extreme in ("min", "max", "zero", "minus_one", None, None):
            vifs = list(NUMERIC_VIFS)
            rng.shuffle(vifs)
            while vifs:
                records, used = [], 0
                while vifs:
                    r = number_record(rng, vifs[-1], coding, extreme)
                    if used + len(r.raw) > room:
                        break
                    vifs.pop()
                    records.append(r)
                    used += len(r.raw)
                out.append(telegram(f"coding {coding:X} {extreme or 'random'}", header(rng), records))
    # Dates of both types, valid ones over the whole year range, and invalid ones.
    for with_time in (False, True):
        for year in range(0, 128, 4):
            records, _ = fill(rng, lambda: date_record(rng, with_time, year=rng.randint(year, min(year + 3, 127))), 100)
            out.append(telegram(f"dates {'F' if with_time else 'G'} from year {year}", header(rng), records))
        records = [date_record(rng, with_time, valid=False) for _ in range(5)]
        out.append(telegram(f"invalid dates {'F' if with_time else 'G'}", header(rng), records))
    # DIFE chains of 0 to 10.
    for chain in range(0, 11):
        records = []
        for _ in range(4):
            coding = rng.choice(INT_CODINGS)
            r = number_record(rng, rng.choice(range(0, 0x20)), coding)
            dif = coding | rng.choice([0, 0x40])
            difes = [rng.randrange(0, 0x80) | 0x80 for _ in range(chain - 1)] + [rng.randrange(0, 0x80)]
            raw = bytes([dif]) if chain == 0 else bytes([dif | 0x80] + difes)
            # The made record's VIF, any VIFE and data behind the new chain.
            records.append(Record(raw + r.raw[len(dib_of(r.raw)):], value_pp=r.value_pp))
        out.append(telegram(f"{chain} DIFEs", header(rng), records))
    # Fillers and the ends of the record list.
    base = [number_record(rng, 0x13, 4), number_record(rng, 0x03, 0xC)]
    for label, tail in (("fillers and 0F end", b"\x0f\x01\x02\x03"), ("1F end", b"\x1f\x05"),
                        ("trailing fillers", b"\x2f\x2f\x2f")):
        filled = [Record(b"\x2f" + base[0].raw), base[1]]
        out.append(telegram(label, header(rng), filled, tail))
    # Frames of the largest size, L = 255: records padded with fillers.
    for i in range(4):
        coding = rng.choice(codings)
        records, used = fill(rng, lambda: number_record(rng, rng.choice(range(0, 0x20)), coding), room)
        out.append(telegram(f"255-byte frame {i}", header(rng), records, b"\x2f" * (room - used)))
    # Frames every decoder must refuse: a wrong checksum, L1 different from L2.
    good = long_frame(header(rng) + number_record(rng, 0x03, 4).raw)
    bad_sum = bytearray(good)
    bad_sum[-2] ^= 0x01
    bad_len = bytearray(good)
    bad_len[2] = (bad_len[2] + 1) % 256
    for label, frame in (("bad checksum", bytes(bad_sum)), ("L1 != L2", bytes(bad_len))):
        result = telegram(label, b"", [], frame=frame)
        assert "refused" in result["pymeterbus"] and "refused" in result["pymbusparser"], label
        out.append(result)

    with open(sys.argv[1], "w", encoding="utf-8") as f:
        f.write("[\n")
        f.write(",\n".join(json.dumps(t, ensure_ascii=False, separators=(",", ":")) for t in out))
        f.write("\n]\n")


def dib_of(raw):
    """The DIF and DIFEs at the start of a record."""
    n = 1
    if raw[0] & 0x80:
        while raw[n] & 0x80:
            n += 1
        n += 1
    return raw[:n]


if __name__ == "__main__":
    main()
