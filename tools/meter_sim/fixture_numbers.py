#!/usr/bin/env python3
"""Checks the numbers that the KM-5 and Aswega driver tests expect, with Python's own
struct and codecs instead of our C++ code: float bytes, the widened KM-5M totals, the
Aswega number format, the KM-5 checksums and the lossy, trimmed version text."""
import struct
import sys

# The Unicode White_Space code points (not the separators U+001C..U+001F that str.strip also takes).
WHITE_SPACE = set(map(chr, [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
                            0x2028, 0x2029, 0x202F, 0x205F, 0x3000]))
failures = []


def check(name, got, want):
    if got != want:
        failures.append(f"{name}: got {got!r}, want {want!r}")


def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]


# KM-5M totals: both parts widened, then added.
check("1234567.0 + 0.89", f32(1234567.0) + f32(0.89), 1234567.8899999857)
check("single-precision sum", f32(f32(1234567.0) + f32(0.89)), 1234567.875)
check("1000.0 + 0.25", f32(1000.0) + f32(0.25), 1000.25)


def aswega(hex_bytes):
    b0, b1, b2, b3 = bytes.fromhex(hex_bytes)
    exponent = (b0 - 2) % 256 if b0 else 0
    bits = (b1 >> 7) << 31 | exponent << 23 | (b1 & 0x7F) << 16 | b2 << 8 | b3
    return struct.unpack('>f', bits.to_bytes(4, 'big'))[0]


for hex_bytes, value in [("88 48 00 00", 200.0), ("81 00 00 00", 1.0), ("82 80 00 00", -2.0),
                         ("00 00 00 00", 0.0), ("01 00 00 00", float('inf')), ("9F 6E 6B 28", 2.0e9)]:
    check(hex_bytes, aswega(hex_bytes), value)

frame = bytes.fromhex("78 56 34 12 5F 00 00 00 00 00 00 00 00 00")
x = 0
for byte in frame:
    x ^= byte
check("XOR of command 95", x, 0x57)
check("sum of command 95", sum(frame) % 256, 0x73)

text = b" 2.10".decode('utf-8', 'replace')
while text and text[0] in WHITE_SPACE:
    text = text[1:]
while text and text[-1] in WHITE_SPACE:
    text = text[:-1]
check("version text", text, "2.10")
check("lossy bytes", b"\xff2.1\x1f".decode('utf-8', 'replace'), "\ufffd2.1\x1f")

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
