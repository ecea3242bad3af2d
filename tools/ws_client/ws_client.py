#!/usr/bin/python3
"""A WebSocket client driven line by line on standard input, for the tests of /ws.

Commands, one per line; each prints exactly one line:
  open URL          -> OPEN | REFUSED <status> | ERROR <text>
  send TEXT         -> SENT
  sendbin HEX       -> SENT              (a binary frame)
  recv SECONDS      -> MSG <text> | TIMEOUT | CLOSED <code> <reason>
  close             -> CLOSED <code> <reason>
Runs on python3-websockets (asyncio), an implementation independent of the server's.
"""
import asyncio
import sys

import websockets


async def main():
    loop = asyncio.get_running_loop()
    ws = None

    def say(line):
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        line = line.rstrip("\n")
        verb, _, arg = line.partition(" ")
        try:
            if verb == "open":
                try:
                    ws = await websockets.connect(arg, max_size=None, ping_interval=None)
                    say("OPEN")
                except websockets.exceptions.InvalidStatusCode as e:
                    say("REFUSED %d" % e.status_code)
            elif verb == "send":
                await ws.send(arg)
                say("SENT")
            elif verb == "sendbin":
                await ws.send(bytes.fromhex(arg))
                say("SENT")
            elif verb == "recv":
                try:
                    message = await asyncio.wait_for(ws.recv(), float(arg))
                    say("MSG " + (message if isinstance(message, str) else "binary"))
                except asyncio.TimeoutError:
                    say("TIMEOUT")
                except websockets.exceptions.ConnectionClosed as e:
                    say("CLOSED %s %s" % (e.code, e.reason))
            elif verb == "close":
                await ws.close()
                say("CLOSED %s %s" % (ws.close_code, ws.close_reason))
            else:
                say("ERROR unknown command")
        except Exception as e:  # reported to the test, which judges it
            say("ERROR %s: %s" % (type(e).__name__, e))


asyncio.run(main())
