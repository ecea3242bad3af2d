#!/usr/bin/python3
"""Holding registers of a Karat-307 laid out with Python's struct, for rtu_slave.py.

Usage: karat_layout.py
Prints one ADDRESS=VALUE per register: model code 307, the configuration V1, G2, Tmin,
units МПа and МВт·ч, the current block V1=1.0, G2=2.5, Tmin=720 minutes, the clock
05.01.2024 07:08:09, the firmware date 15.03.2024 10:00 and a battery of 3.5 V. The
meter keeps its numbers least significant byte first inside the register data.
"""
import struct


def registers(start, data):
    if len(data) % 2:
        data += b"\0"
    return {start + i // 2: int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2)}


def main():
    layout = {}
    layout.update(registers(0x0708, struct.pack("<H", 307)))
    layout.update(registers(0x0106, bytes([0x05, 0x10, 0x21, 0xD1, 0xFF]).ljust(56, b"\0")))
    layout.update(registers(0x0217, bytes([1, 0])))
    layout.update(registers(0x0218, bytes([3, 0])))
    layout.update(registers(0x2000, struct.pack("<ffI", 1.0, 2.5, 720).ljust(220, b"\0")))
    layout.update(registers(0x0062, struct.pack("<BBBBBBH", 9, 8, 7, 5, 0, 1, 2024)))
    layout.update(registers(0x0600, bytes([10, 15, 3, 24])))
    layout.update(registers(0x3003, struct.pack("<f", 3.5)))
    for address, value in sorted(layout.items()):
        print(f"{address}={value}")


if __name__ == "__main__":
    main()
