#!/usr/bin/python3
"""Serves one page to a headless browser on loopback and holds the page's load event open
until the page reports that it is done, so that --dump-dom shows what its script wrote.

  page_server.py PORT PAGE_FILE
GET /hold answers only after GET /done (or after 20 s); any other path answers the page.
"""
import http.server
import socketserver
import sys
import threading

done = threading.Event()
with open(sys.argv[2], encoding="utf-8") as f:
    PAGE = f.read()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/done":
            done.set()
            body = b"ok"
        elif self.path == "/hold":
            done.wait(20)
            body = b"held"
        else:
            body = PAGE.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", int(sys.argv[1])), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
