"""An operator's browser's heads probed once a second beside a load, each held to a bound from
its probes before the load (hostile_client.control_bound)."""

import collections
import json
import socket
import threading
import time
import uuid

from held_memory import request
from hostile_client import control_bound, token


def padded_head(head, fields, total):
    """`head` (a request line and fields) with `fields` more fields X-Pad-NN of about equal
    length and the blank line, `total` bytes in all."""
    rest = total - len(head) - 2
    for i in range(fields):
        size = rest // fields if i < fields - 1 else rest - (fields - 1) * (rest // fields)
        name = b"X-Pad-%02d: " % i
        head += name + b"a" * (size - len(name) - 2) + b"\r\n"
    return head + b"\r\n"


def administrator_token(port, secret):
    """A token as the server issues it to an administrator: the system role "admin" (read with a
    token that carries roles:read) with its id, its name and every permission it grants."""
    reader = token(secret, ["roles:read"], "roles-reader")
    status, answer, _ = request(port, "GET", "/api/roles", headers=[("Authorization", f"Bearer {reader}")])
    if status != 200:
        raise RuntimeError(f"GET /api/roles: {status} {answer[:200]!r}")
    role = next((r for r in json.loads(answer) if r["name"] == "admin" and r["is_system"]), None)
    if role is None:
        raise RuntimeError("no system role admin")
    return token(secret, role["permissions"], "administrator", sub=str(uuid.uuid4()),
                 role_id=role["id"], role_name=role["name"])


def browser_heads(port, bearer):
    """The heads of the probes, (label, head): GET /api/devices with `bearer` in the 16 fields a
    browser sends; the same with a cookie of 1,000 bytes; the same padded to 4,000 bytes in 32
    fields."""
    origin = f"http://127.0.0.1:{port}"
    fields = [("Host", f"127.0.0.1:{port}"), ("Connection", "keep-alive"),
              ("sec-ch-ua", '"Chromium";v="124", "Google Chrome";v="124", "Not-A.Brand";v="99"'),
              ("Accept", "application/json, text/plain, */*"), ("sec-ch-ua-mobile", "?0"),
              ("Authorization", f"Bearer {bearer}"),
              ("User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                             "Chrome/124.0.0.0 Safari/537.36"),
              ("sec-ch-ua-platform", '"Linux"'), ("Origin", origin), ("Sec-Fetch-Site", "same-origin"),
              ("Sec-Fetch-Mode", "cors"), ("Sec-Fetch-Dest", "empty"), ("Referer", f"{origin}/devices"),
              ("Accept-Encoding", "gzip, deflate, br, zstd"),
              ("Accept-Language", "ru-RU,ru;q=0.9,en-US;q=0.8,en;q=0.7"),
              ("Cache-Control", "no-cache")]
    browser = ("GET /api/devices HTTP/1.1\r\n" + "".join(f"{n}: {v}\r\n" for n, v in fields)).encode()
    cookie = b"theme=dark; lang=ru; sidebar=collapsed; ui_state="
    cookie += b"a" * (1000 - len(cookie))
    heads = [(browser + b"\r\n", len(fields)), (browser + b"Cookie: " + cookie + b"\r\n\r\n", len(fields) + 1),
             (padded_head(browser, 32 - len(fields), 4000), 32)]
    labels = ["a browser's GET /api/devices", "the same with a cookie", "the same padded"]
    return [(f"{label} ({len(head):,} B in {count} fields)", head) for label, (head, count) in zip(labels, heads)]


class HeadProber(threading.Thread):
    """Once a second, each of `heads` on a connection of its own, in a thread of its own (a slow
    answer delays no probe after it): `seen` gives for each label the seconds from connecting to
    its answer's status line, and that line (or what went wrong), of each probe."""

    def __init__(self, port, heads, timeout=40.0):
        super().__init__(daemon=True)
        self.port, self.heads, self.timeout = port, heads, timeout
        self.stopping, self.probes = threading.Event(), []
        self.seen = {label: [] for label, _ in heads}

    def run(self):
        while not self.stopping.is_set():
            for label, head in self.heads:
                self.probes.append(threading.Thread(target=self.probe, args=(label, head), daemon=True))
                self.probes[-1].start()
            self.stopping.wait(1.0)

    def probe(self, label, head):
        self.seen[label].append(self.ask(head))

    def ask(self, head):
        """Seconds from connecting to the status line of `head`'s answer, and that line."""
        started, got = time.monotonic(), b""
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=self.timeout) as s:
                s.sendall(head)
                while b"\r\n" not in got:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    got += chunk
            line = got.partition(b"\r\n")[0].decode(errors="replace") or "closed without an answer"
        except OSError as e:
            line = f"no answer: {e}"
        return time.monotonic() - started, line

    def bounds(self, floor):
        """Each head's bound (control_bound) by label, from its probes before the attack."""
        return {label: control_bound(label, lambda: self.ask(head)[0], floor) for label, head in self.heads}

    def finish(self):
        """Stops probing and waits for the probes under way."""
        self.stopping.set()
        self.join()
        for t in self.probes:
            t.join()


def judge_heads(prober, within, failures):
    """Prints each head's probes (median, slowest, how many took over 1 s, their answers) and adds
    to `failures` those answered later than their label's bound in `within` or other than 200."""
    for label, _ in prober.heads:
        seen = prober.seen[label]
        times = sorted(t for t, _ in seen) or [0.0]
        lines = collections.Counter(line for _, line in seen)
        print(f"{label}: {len(seen)} probes, median {times[len(times) // 2] * 1000:.0f} ms, at most "
              f"{times[-1] * 1000:.0f} ms, {sum(t > 1.0 for t in times)} over 1 s; "
              + ", ".join(f"{n} {line}" for line, n in lines.most_common()))
        late = [t for t in times if t > within[label]]
        if late:
            failures.append(f"{label}: {len(late)} of {len(seen)} probes answered later than {within[label]:.2f} s, "
                            f"the slowest in {times[-1]:.1f} s")
        wrong = sum(n for line, n in lines.items() if not line.startswith("HTTP/1.1 200"))
        if wrong:
            failures.append(f"{label}: {wrong} probes not answered 200: {lines.most_common(3)}")
