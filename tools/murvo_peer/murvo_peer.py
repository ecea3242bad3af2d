#!/usr/bin/python3
"""A fake automatic device server for the tests of the device-server link.

    murvo_peer.py SCRIPT.json RECORD.jsonl [--tls CERT KEY]

Listens on a free loopback port and prints "PORT <n>" once ready. SCRIPT.json holds
{"connections": [[step, ...], ...]}: connection i (counted from 0, in order of arrival)
runs list i; connections beyond the list are refused with 503. Steps:

    {"stall_upgrade": s}      wait s seconds before answering the upgrade (leading steps only)
    {"refuse": 403}           answer the upgrade with this status (leading steps only)
    {"expect_text": "..."}    read one message; recorded as "text" or "binary"
    {"send_text": "..."}      {"send_binary": "hex"}
    {"ping": "hex"}           send a ping and wait for its pong, 5 s or "within": s (recorded as
                              "pong"; none in time: "no_pong" and the connection is closed)
    {"close": true}           close handshake started by the server
    {"drop": true}            end TCP without a close frame
    {"reset": true}           end TCP with a reset
    {"raw": "hex"}            write bytes straight onto the connection
    {"sleep": s}
    {"wait_file": "path"}     wait until the file exists (the test's go-ahead)
    {"read_until_closed": true}  record every message until the client closes

Every event goes to RECORD.jsonl as {"conn": i, "t": seconds, "event": ..., "data": ...}.
Uses the websockets package (Debian python3-websockets 10.4), without pings of its own.
"""

import asyncio
import http
import json
import os
import socket
import ssl
import struct
import sys
import time

import websockets
import websockets.legacy.server

START = time.monotonic()


class Recorder:
    def __init__(self, path):
        self.file = open(path, "a", encoding="utf-8")

    def __call__(self, conn, event, data=None):
        self.file.write(json.dumps({"conn": conn, "t": round(time.monotonic() - START, 3),
                                    "event": event, "data": data}) + "\n")
        self.file.flush()


def main():
    script = json.load(open(sys.argv[1], encoding="utf-8"))["connections"]
    record = Recorder(sys.argv[2])
    tls = None
    if len(sys.argv) >= 6 and sys.argv[3] == "--tls":
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(sys.argv[4], sys.argv[5])
    counter = {"next": 0}

    class Protocol(websockets.legacy.server.WebSocketServerProtocol):
        async def process_request(self, path, headers):
            self.conn = counter["next"]
            counter["next"] += 1
            record(self.conn, "upgrade", path)
            if self.conn >= len(script):
                return 503, [], b"no more connections\n"
            for step in script[self.conn]:
                if "stall_upgrade" in step:
                    await asyncio.sleep(step["stall_upgrade"])
                elif "refuse" in step:
                    return http.HTTPStatus(step["refuse"]), [], b"refused\n"
                else:
                    break
            return None

    async def handler(ws, path=None):
        conn = ws.conn
        record(conn, "open")
        try:
            for step in script[conn]:
                if "stall_upgrade" in step:
                    continue
                if "expect_text" in step:
                    message = await ws.recv()
                    record(conn, "text" if isinstance(message, str) else "binary",
                           message if isinstance(message, str) else message.hex())
                elif "send_text" in step:
                    await ws.send(step["send_text"])
                elif "send_binary" in step:
                    await ws.send(bytes.fromhex(step["send_binary"]))
                elif "ping" in step:
                    payload = bytes.fromhex(step["ping"])
                    waiter = await ws.ping(payload)
                    try:
                        await asyncio.wait_for(waiter, step.get("within", 5))
                    except asyncio.TimeoutError:
                        record(conn, "no_pong", payload.hex())
                        await ws.close(1011)
                        break
                    record(conn, "pong", payload.hex())
                elif "close" in step:
                    await ws.close()
                    record(conn, "closed", ws.close_code)
                elif "drop" in step:
                    ws.transport.close()
                    record(conn, "dropped")
                    return
                elif "reset" in step:
                    sock = ws.transport.get_extra_info("socket")
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    ws.transport.abort()
                    record(conn, "reset")
                    return
                elif "raw" in step:
                    ws.transport.write(bytes.fromhex(step["raw"]))
                elif "sleep" in step:
                    await asyncio.sleep(step["sleep"])
                elif "wait_file" in step:
                    while not os.path.exists(step["wait_file"]):
                        await asyncio.sleep(0.02)
                elif "read_until_closed" in step:
                    try:
                        async for message in ws:
                            record(conn, "text" if isinstance(message, str) else "binary",
                                   message if isinstance(message, str) else message.hex())
                    except websockets.ConnectionClosed:
                        pass
                    record(conn, "client_closed", ws.close_code)
        except websockets.ConnectionClosed as e:
            record(conn, "connection_closed", str(e))
        record(conn, "end")

    async def serve():
        async with websockets.serve(handler, "127.0.0.1", 0, create_protocol=Protocol, ssl=tls,
                                    ping_interval=None, max_size=None) as server:
            port = server.sockets[0].getsockname()[1]
            print(f"PORT {port}", flush=True)
            await asyncio.Future()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
