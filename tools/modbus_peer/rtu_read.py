#!/usr/bin/python3
"""Reads holding registers with pymodbus's own client, RTU framing over TCP.

Usage: rtu_read.py PORT SLAVE START COUNT
Prints the register data as the bytes went on the wire ("01 33 ..."), or the error.
Exit status 0 on a read, 1 on an error answer or no answer.
"""
import sys

from pymodbus.client import ModbusTcpClient
from pymodbus.framer import FramerType


def main():
    port, slave, start, count = (int(a, 0) for a in sys.argv[1:5])
    client = ModbusTcpClient("127.0.0.1", port=port, framer=FramerType.RTU, timeout=3, retries=1)
    if not client.connect():
        print("no connection")
        sys.exit(1)
    try:
        answer = client.read_holding_registers(start, count=count, slave=slave)
    except Exception as error:  # pymodbus reports a missing answer as an exception
        print(f"error: {error}")
        sys.exit(1)
    finally:
        client.close()
    if answer.isError():
        print(f"error: {answer}")
        sys.exit(1)
    print(" ".join(f"{b:02X}" for r in answer.registers for b in r.to_bytes(2, "big")))


if __name__ == "__main__":
    main()
