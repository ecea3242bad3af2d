#!/usr/bin/python3
"""A MongoDB-wire proxy for tests: passes every message between the clients and the server
at UPSTREAM (host:port) and answers chosen commands itself with chosen reply documents.

    mongo_wire_proxy.py 127.0.0.1:27017

Prints "PORT <n>" once it listens on 127.0.0.1. Then reads rules from standard input, one
JSON object a line, and answers each line with one line:

    {"answer": {"command": "insert", "collection": "devices", "times": 2,
                "reply": <extended JSON>, "applied": false}}   -> "ok"
        The next `times` commands named `command` (without it: any write command, that is
        insert, update, delete or findAndModify) on `collection` (without it: any) are
        answered with `reply` (an OP_MSG reply of flag bits 0, one body section, answering
        the request). With "applied": true each is passed to the server first and the
        server's reply is dropped: a write applied and answered with the error.
        A command is answered by the first rule, of those given and not spent, that takes it.
    {"clear": true}  -> "ok": every rule goes
    {"given": true}  -> the number of replies given in place of the server's so far
    {"counts": true} -> the commands carried so far, by "command collection", as JSON
    {"open_cursors": true} -> the number of the server's cursors open: those a find, an
        aggregate or a getMore answered with a cursor id other than 0, less those a getMore
        answered as ended or a killCursors named
    {"largest_reply": true} -> the bytes of the largest reply to a find or a getMore so far

With --counts FILE it also appends those counts to FILE every second, one JSON line each
(the seconds since it listens, the counts, and "seconds": the seconds the server took to
answer them in sum, by the same names): the database commands of a load run over time.

Ends when standard input ends."""

import argparse
import asyncio
import collections
import itertools
import json
import struct
import sys
import time

import bson
from bson import json_util

OP_MSG = 2013
WRITES = {"insert", "update", "delete", "findAndModify"}


class Rule:
    def __init__(self, fields):
        self.command = fields.get("command")
        self.collection = fields.get("collection")
        self.left = int(fields.get("times", 1))
        self.reply = bson.encode(json_util.loads(json.dumps(fields["reply"])))
        self.applied = bool(fields.get("applied", False))

    def takes(self, name, collection):
        if self.left <= 0:
            return False
        if self.command is None and name not in WRITES:
            return False
        if self.command is not None and name.lower() != self.command.lower():
            return False
        return self.collection is None or collection == self.collection


class Proxy:
    def __init__(self, upstream):
        self.host, port = upstream.rsplit(":", 1)
        self.port = int(port)
        self.rules = []
        self.given = 0
        self.ids = itertools.count(1 << 24)
        self.counts = collections.Counter()  # "command collection" -> messages carried
        self.seconds = collections.Counter()  # "command collection" -> seconds to the answers
        self.open_cursors = set()  # the server's cursor ids not yet ended
        self.largest_reply = 0  # the bytes of the largest reply to a find or a getMore

    @staticmethod
    def body(message):
        """The body section of an OP_MSG `message`, or None."""
        if len(message) < 26 or struct.unpack_from("<i", message, 12)[0] != OP_MSG or message[20] != 0:
            return None
        return bson.decode(message[21 : 21 + struct.unpack_from("<i", message, 21)[0]])

    def count(self, message):
        """Counts the command of a client's OP_MSG `message` by its name and collection; gives
        that name and the command, or None for another message."""
        body = self.body(message)
        if body is None:
            return None, None
        name = next(iter(body), "")
        collection = body.get(name)
        key = f"{name} {collection}" if isinstance(collection, str) else name
        self.counts[key] += 1
        if name == "killCursors":
            self.open_cursors.difference_update(body.get("cursors", []))
        return key, body

    def follow_cursor(self, key, command, reply):
        """Notes the cursor a reply to a find, an aggregate or a getMore (`command`) opens or ends."""
        if not key.startswith(("find ", "aggregate ", "getMore")):
            return
        body = self.body(reply)
        cursor = body.get("cursor") if body is not None else None
        if not isinstance(cursor, dict):
            return
        if cursor.get("id", 0):
            self.open_cursors.add(cursor["id"])
        elif key == "getMore":
            self.open_cursors.discard(command["getMore"])

    def matching(self, message):
        """The reply to answer `message` with, and whether the server applies it first."""
        if len(message) < 21:
            return None
        request_id, _, opcode = struct.unpack_from("<iii", message, 4)
        if opcode != OP_MSG:
            return None
        offset = 20
        while offset < len(message):
            kind = message[offset]
            offset += 1
            size = struct.unpack_from("<i", message, offset)[0]
            if kind == 0:
                body = bson.decode(message[offset : offset + size])
                name = next(iter(body), "")
                collection = body.get(name)
                rule = next((r for r in self.rules if r.takes(name, collection)), None)
                if rule is None:
                    return None
                rule.left -= 1
                self.given += 1
                body = struct.pack("<IB", 0, 0) + rule.reply
                header = struct.pack("<iiii", 16 + len(body), next(self.ids), request_id, OP_MSG)
                return header + body, rule.applied
            offset += size
        return None

    async def connection(self, client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection(self.host, self.port)
        except OSError:
            client_writer.close()
            return
        replaced = {}  # request id -> the reply sent in place of the server's
        asked = {}  # request id -> its command's name and when it was passed on

        async def to_server():
            while True:
                header = await client_reader.readexactly(16)
                length = struct.unpack_from("<i", header)[0]
                message = header + await client_reader.readexactly(length - 16)
                key, command = self.count(message)
                if key is not None:
                    asked[struct.unpack_from("<i", message, 4)[0]] = (key, command, time.monotonic())
                matched = self.matching(message)
                if matched is None:
                    server_writer.write(message)
                    await server_writer.drain()
                    continue
                reply, applied = matched
                if applied:
                    replaced[struct.unpack_from("<i", message, 4)[0]] = reply
                    server_writer.write(message)
                    await server_writer.drain()
                else:
                    client_writer.write(reply)
                    await client_writer.drain()

        async def to_client():
            while True:
                header = await server_reader.readexactly(16)
                length, _, response_to = struct.unpack_from("<iii", header)
                message = header + await server_reader.readexactly(length - 16)
                key, command, sent = asked.pop(response_to, (None, None, 0.0))
                if key is not None:
                    self.seconds[key] += time.monotonic() - sent
                    self.follow_cursor(key, command, message)
                    if key.startswith(("find ", "getMore")):
                        self.largest_reply = max(self.largest_reply, len(message))
                client_writer.write(replaced.pop(response_to, message))
                await client_writer.drain()

        tasks = [asyncio.ensure_future(to_server()), asyncio.ensure_future(to_client())]
        try:
            await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        finally:
            for task in tasks:
                task.cancel()
            for writer in (client_writer, server_writer):
                writer.close()

    def command(self, line):
        request = json.loads(line)
        if "answer" in request:
            self.rules.append(Rule(request["answer"]))
            return "ok"
        if "clear" in request:
            self.rules = []
            return "ok"
        if "given" in request:
            return str(self.given)
        if "counts" in request:
            return json.dumps(dict(self.counts))
        if "open_cursors" in request:
            return str(len(self.open_cursors))
        if "largest_reply" in request:
            return str(self.largest_reply)
        return "unknown"


async def write_counts(proxy, path):
    started = time.monotonic()
    with open(path, "a") as out:
        while True:
            await asyncio.sleep(1.0)
            out.write(json.dumps({"t": round(time.monotonic() - started, 1), "counts": dict(proxy.counts),
                                  "seconds": {k: round(v, 3) for k, v in proxy.seconds.items()}}) + "\n")
            out.flush()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("upstream", help="the MongoDB-wire server, host:port")
    parser.add_argument("--counts", help="a file the commands carried are appended to every second")
    args = parser.parse_args()
    proxy = Proxy(args.upstream)
    server = await asyncio.start_server(proxy.connection, "127.0.0.1", 0)
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    if args.counts:
        asyncio.ensure_future(write_counts(proxy, args.counts))
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        if line.strip():
            print(proxy.command(line), flush=True)


if __name__ == "__main__":
    asyncio.run(main())
