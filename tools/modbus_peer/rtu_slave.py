#!/usr/bin/python3
"""An independent Modbus RTU slave over TCP (pymodbus) for the transport tests.

Usage: rtu_slave.py PORT SLAVE [ADDRESS=VALUE | h:ADDRESS=VALUE | i:ADDRESS=VALUE
                                 | id:VENDOR|PRODUCT|REVISION] ...
Serves holding registers (function 3) and input registers (function 4) with the
given 16-bit values (every other register reads 0) on 127.0.0.1:PORT with RTU
framing (address, PDU, CRC-16) over the TCP stream, until killed. A plain
ADDRESS=VALUE sets both tables, "h:" only the holding and "i:" only the input
registers. "id:" gives the basic device identification, which Report Slave ID
(function 0x11) answers as the three texts joined by "-", then the run status 0xFF.
"""
import asyncio
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.device import ModbusDeviceIdentification
from pymodbus.framer import FramerType
from pymodbus.server import StartAsyncTcpServer


def main() -> None:
    port = int(sys.argv[1])
    slave = int(sys.argv[2])
    holding_values = [0] * 65536
    input_values = [0] * 65536
    identity = None
    for item in sys.argv[3:]:
        if item.startswith("id:"):
            vendor, product, revision = item[3:].split("|")
            identity = ModbusDeviceIdentification(
                info_name={"VendorName": vendor, "ProductCode": product, "MajorMinorRevision": revision})
            continue
        tables = [holding_values, input_values]
        if item.startswith("h:"):
            tables, item = [holding_values], item[2:]
        elif item.startswith("i:"):
            tables, item = [input_values], item[2:]
        address, value = item.split("=")
        for table in tables:
            table[int(address, 0)] = int(value, 0)
    # The slave context reads register N at index N + 1 of a block.
    holding = ModbusSequentialDataBlock(0, [0] + holding_values)
    inputs = ModbusSequentialDataBlock(0, [0] + input_values)
    # This pymodbus takes the register blocks only when the discrete inputs are given too.
    bits = ModbusSequentialDataBlock(0, [0] * 65536)
    coils = ModbusSequentialDataBlock(0, [0] * 65536)
    slave_context = ModbusSlaveContext(di=bits, co=coils, ir=inputs, hr=holding)
    context = ModbusServerContext(slaves={slave: slave_context}, single=False)
    asyncio.run(StartAsyncTcpServer(context=context, identity=identity, address=("127.0.0.1", port),
                                    framer=FramerType.RTU))


if __name__ == "__main__":
    main()
