#!/usr/bin/python3
"""An independent Modbus RTU slave over TCP (pymodbus) for the transport tests.

Usage: rtu_slave.py PORT SLAVE ADDRESS=VALUE ...
Serves holding registers (function 3) and input registers (function 4) with the
given 16-bit values (every other register reads 0) on 127.0.0.1:PORT with RTU
framing (address, PDU, CRC-16) over the TCP stream, until killed.
"""
import asyncio
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.framer import FramerType
from pymodbus.server import StartAsyncTcpServer


def main() -> None:
    port = int(sys.argv[1])
    slave = int(sys.argv[2])
    values = [0] * 65536
    for item in sys.argv[3:]:
        address, value = item.split("=")
        values[int(address, 0)] = int(value, 0)
    # The slave context reads register N at index N + 1 of a block.
    holding = ModbusSequentialDataBlock(0, [0] + values)
    inputs = ModbusSequentialDataBlock(0, [0] + values)
    # This pymodbus takes the register blocks only when the discrete inputs are given too.
    bits = ModbusSequentialDataBlock(0, [0] * 65536)
    coils = ModbusSequentialDataBlock(0, [0] * 65536)
    slave_context = ModbusSlaveContext(di=bits, co=coils, ir=inputs, hr=holding)
    context = ModbusServerContext(slaves={slave: slave_context}, single=False)
    asyncio.run(StartAsyncTcpServer(context=context, address=("127.0.0.1", port), framer=FramerType.RTU))


if __name__ == "__main__":
    main()
