#!/usr/bin/env python3
"""An SKS-3 (M-Bus) meter whose archive records are as full as a frame holds: each hourly or
daily record one RSP_UD telegram of its date and time and --set values=N-1 more values (76 in
all by default: one-byte integers of the energy, volume, mass, power, flow, temperature and
pressure codes, the repeats named _2, _3, ... by the reader), where meter_sim's SKS-3 answers
two. Every connection is a meter of its own with its own archive selection, so one process
serves many walks at once.

Usage (meter_sim's command line, so that rule_bounds.py takes it as --meter-sim):
    sks3_meter.py sks3 --port 0 [--address 1] [--set records=1488] [--set values=76]

records: hourly and daily records back from the present hour and day, newest first. Prints
"port N" once it listens, then "<- " and the request's bytes for each request and "-> record"
for each archive record answered, as meter_sim prints its exchanges.
"""

import argparse
import asyncio
import datetime
import sys

HEADER = bytes([0x78, 0x56, 0x34, 0x12, 0x43, 0x04, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00])
CODES = [0x03, 0x13, 0x1B, 0x2B, 0x3B, 0x5B, 0x5F, 0x63, 0x67, 0x6B]  # Wh, m³, kg, W, m³/h, °C x4, bar
ACK = b"\xe5"


def long_frame(address, records):
    l = 3 + len(HEADER) + len(records)
    body = bytes([0x08, address, 0x72]) + HEADER + records
    return bytes([0x68, l, l, 0x68]) + body + bytes([sum(body) & 0xFF, 0x16])


def date_time(at):
    y = at.year % 100
    return bytes([at.minute, at.hour, at.day | (y & 0x07) << 5, at.month | (y >> 3) << 4])


def record(at, values, back):
    data = bytes([0x04, 0x6D]) + date_time(at)
    for n in range(values - 1):
        data += bytes([0x01, CODES[n % len(CODES)], (n + back) & 0x7F])
    return data


class Meter(asyncio.Protocol):
    """One connection: its archive selection and place, the present's records read on demand."""

    def __init__(self, settings):
        self.settings, self.selected, self.position, self.buffer = settings, None, 0, b""

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.buffer += data
        while self.buffer:
            first = self.buffer[0]
            size = 5 if first == 0x10 else (self.buffer[1] + 6 if first == 0x68 and len(self.buffer) > 1 else 1)
            if first == 0x68 and len(self.buffer) < 2 or len(self.buffer) < size:
                return
            request, self.buffer = self.buffer[:size], self.buffer[size:]
            print("<- " + request.hex(" ").upper())
            answer = self.answer(request)
            if answer:
                self.transport.write(answer)

    def answer(self, request):
        address, records, values = self.settings
        if len(request) == 5 and request[0] == 0x10 and request[2] == address:
            if request[1] == 0x40:  # SND_NKE
                self.selected, self.position = None, 0
                return ACK
            if request[1] & 0xDF == 0x5B:  # REQ_UD2
                return self.telegram(address, records, values)
        if len(request) == 10 and request[4] == 0x53 and request[5] == address and request[6] == 0x51:
            self.selected, self.position = request[7], 0
            return ACK
        return None

    def telegram(self, address, records, values):
        now = datetime.datetime.now(datetime.timezone.utc)
        if self.selected is None:
            current = bytes([0x04, 0x03, 0x10, 0x27, 0, 0, 0x04, 0x6D]) + date_time(now)
            return long_frame(address, current)
        if self.position >= records:
            return ACK
        step = datetime.timedelta(hours=1) if self.selected == 0x04 else datetime.timedelta(days=1)
        top = now.replace(minute=0, second=0, microsecond=0)
        top = top if self.selected == 0x04 else top.replace(hour=0)
        at = top - step * self.position
        self.position += 1
        print("-> record")
        return long_frame(address, record(at, values, self.position))


async def flushing():
    while True:
        await asyncio.sleep(0.5)
        sys.stdout.flush()


async def serve(args, settings):
    loop = asyncio.get_running_loop()
    asyncio.create_task(flushing())
    server = await loop.create_server(lambda: Meter(settings), "127.0.0.1", args.port, backlog=1024)
    print(f"port {server.sockets[0].getsockname()[1]}", flush=True)
    async with server:
        await server.serve_forever()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("model", choices=["sks3"])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--address", type=int, default=1)
    parser.add_argument("--set", action="append", default=[])
    args = parser.parse_args()
    given = dict(s.split("=", 1) for s in args.set)
    values = int(given.get("values", 76))
    if not 1 <= values <= 79:  # 6 bytes of date and time and 3 a value within L = 255
        parser.error("values: 1 to 79")
    asyncio.run(serve(args, (args.address, int(given.get("records", 1488)), values)))


if __name__ == "__main__":
    main()
