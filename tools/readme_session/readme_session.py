#!/usr/bin/env python3
"""Runs the first session of README.md as a newcomer would paste it.

    readme_session.py SERVER_BINARY METER_SIM_BINARY

Takes every ```sh block of the README's section "A first session" (a block right after a
line "<!-- not run by the test: REASON -->" is left out), and runs them in order in one
bash (set -euo pipefail) in a scratch directory standing for the checkout's root, against a
server started here the way scripts/run starts it: the local MongoDB-wire server
(scripts/local-mongodb ensure, its data directory in the scratch directory through
ZAV_LOCAL_MONGODB_DATA, so that the user's own local database is never touched), then the
server binary. The README's fixed addresses and paths are replaced by this run's: each
replacement must find its text, so a README that changes them fails here until this table
follows. The session must write nothing into the directory it runs in (its files go to its
own `mktemp -d` directory, here under the scratch directory through TMPDIR).

Then what the README says in words: the same session with a wrong password stops at the
login with the server's refusal; a second server on the same address ends with the fatal
banner naming it; and `scripts/local-mongodb stop` says what it stopped, then (status 1)
that none runs, naming the data directory both times.
"""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from free_port import free_port  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = os.path.join(ROOT, "README.md")
SECTION = "## A first session"
SKIP = re.compile(r"^<!-- not run by the test: .+ -->$")


def session_blocks(text):
    """The ```sh blocks of the first-session section, without those marked as not run."""
    start = text.index(SECTION)
    end = text.find("\n## ", start + len(SECTION))
    lines = text[start : end if end >= 0 else len(text)].split("\n")
    blocks, i, previous = [], 0, ""
    while i < len(lines):
        if lines[i].strip() == "```sh":
            j = i + 1
            while lines[j].strip() != "```":
                j += 1
            if not SKIP.match(previous):
                blocks.append("\n".join(lines[i + 1 : j]))
            i, previous = j + 1, ""
            continue
        if lines[i].strip():
            previous = lines[i].strip()
        i += 1
    return blocks


def replace_all(script, replacements):
    for pattern, value in replacements:
        script, count = re.subn(pattern, lambda _: value, script)
        if count == 0:
            sys.exit(f"the README's first session no longer holds {pattern!r}: update this test's table")
    return script


def refused_login(script):
    """The session with another account whose login gives a wrong password."""
    script, accounts = re.subn(r'"ivan"', '"olga"', script)
    script, logins = re.subn(r'(auth/login"[^\n]*"password": ")s3cret-pass"', r'\1not-the-password"', script)
    if accounts == 0 or logins != 1:
        sys.exit("the README's first session no longer logs in as \"ivan\" once: update this test's refused login")
    return script


def run_session(script, work, env, limit, capture):
    """Runs the session's script; its status (or why it has none) and, when captured, its
    output and errors as one text. Whatever the session left running is killed."""
    session = subprocess.Popen(["bash", "-euo", "pipefail", "-c", script], cwd=work, env=env, start_new_session=True,
                               stdout=subprocess.PIPE if capture else None,
                               stderr=subprocess.STDOUT if capture else None)
    try:
        output, _ = session.communicate(timeout=limit)
        status = session.returncode
    except subprocess.TimeoutExpired:
        status, output = f"no end within {limit} s", b""
    finally:
        try:
            os.killpg(session.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return status, (output or b"").decode("utf-8", "replace")


def wait_for_status(port, server, log_path, limit):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        if server.poll() is not None:
            break
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/status", timeout=5) as answer:
                if answer.status == 200:
                    return
        except OSError:
            pass
        time.sleep(0.2)
    with open(log_path, encoding="utf-8", errors="replace") as log:
        sys.exit("the server did not answer GET /api/status:\n" + log.read())


def main():
    server_binary, meter_sim = sys.argv[1], sys.argv[2]
    with open(README, encoding="utf-8") as f:
        blocks = session_blocks(f.read())
    if not blocks:
        sys.exit(f"README.md has no ```sh block under {SECTION!r}")

    api_port, db_port, meter_port = free_port(), free_port(), free_port()
    script = replace_all(
        "\n".join(f"echo '$ [block {n}]'\n{block}" for n, block in enumerate(blocks, 1)),
        [
            (r"127\.0\.0\.1:3700\b", f"127.0.0.1:{api_port}"),
            (r"mongodb://127\.0\.0\.1:27017\b", f"mongodb://127.0.0.1:{db_port}"),
            (r"(?<![\w/.])build/release/tools/meter_sim/meter_sim\b", meter_sim),
            (r"(?<![\w/.])scripts/", os.path.join(ROOT, "scripts") + "/"),
            (r"\b4001\b", str(meter_port)),
        ],
    )

    login_block = next(n for n, block in enumerate(blocks, 1) if "/api/auth/login" in block)

    with tempfile.TemporaryDirectory(prefix="zav_readme_session_") as work:
        home = os.path.join(work, "home")
        os.makedirs(home)
        os.makedirs(os.path.join(work, "tmp"))
        data = os.path.join(work, "mongodb-data")
        env = dict(os.environ, HOME=home, NO_COLOR="1", TMPDIR=os.path.join(work, "tmp"), ZAV_LOCAL_MONGODB_DATA=data)
        env.pop("XDG_CONFIG_HOME", None)
        env.pop("SPDLOG_LEVEL", None)
        database = None
        server = None
        try:
            # What scripts/run does: the local database, then the server.
            database = subprocess.run(
                [os.path.join(ROOT, "scripts", "local-mongodb"), "ensure", f"mongodb://127.0.0.1:{db_port}"],
                cwd=work, env=env, timeout=180,
            )
            if database.returncode != 0:
                sys.exit("scripts/local-mongodb ensure failed")
            config = os.path.join(work, "zavserver.json")
            with open(config, "w", encoding="utf-8") as f:
                json.dump({"mongodb": {"uri": f"mongodb://127.0.0.1:{db_port}"},
                           "api": {"host": "127.0.0.1", "port": api_port}}, f)
            log_path = os.path.join(work, "server.log")
            with open(log_path, "w") as log:
                server = subprocess.Popen([server_binary, "-c", config], cwd=work, env=env, stdout=log,
                                          stderr=subprocess.STDOUT, start_new_session=True)
            wait_for_status(api_port, server, log_path, 120)

            before = set(os.listdir(work))
            status, _ = run_session(script, work, env, 240, capture=False)
            if status != 0:
                with open(log_path, encoding="utf-8", errors="replace") as log:
                    print("---- server log ----\n" + log.read(), file=sys.stderr)
                sys.exit(f"the first session failed: {status}")
            written = set(os.listdir(work)) - before
            if written:
                sys.exit(f"the first session wrote into the directory it ran in: {sorted(written)}")

            # A refused login stops the session there, with the server's refusal on standard error.
            status, output = run_session(refused_login(script), work, env, 60, capture=True)
            markers = re.findall(r"^\$ \[block (\d+)\]$", output, re.MULTILINE)
            if status == 0 or not markers or int(markers[-1]) != login_block or "Неверные учётные данные" not in output:
                sys.exit(f"a refused login did not stop the session at block {login_block} with the refusal "
                         f"(status {status}):\n{output}")
            print(f"a refused login stops the session at block {login_block}")

            # What the README says besides its commands: a second server on the same
            # configuration ends with the banner naming the address in use, ...
            second = subprocess.run([server_binary, "-c", config], cwd=work, env=env, capture_output=True,
                                    text=True, timeout=120)
            taken = f"  127.0.0.1:{api_port}: Address already in use"
            if second.returncode != 1 or "Zav Server: фатальная ошибка" not in second.stdout or taken not in second.stdout:
                sys.exit(f"a second server did not end with the banner naming the address:\n{second.stdout}")
            # ... and `scripts/local-mongodb stop` says what it stopped, then that none runs,
            # naming the data directory both times.
            for expected_status, stream in ((0, "stdout"), (1, "stderr")):
                stop = subprocess.run([os.path.join(ROOT, "scripts", "local-mongodb"), "stop"], cwd=work, env=env,
                                      capture_output=True, text=True, timeout=60)
                said = getattr(stop, stream)
                if stop.returncode != expected_status or data not in said:
                    sys.exit(f"local-mongodb stop: status {stop.returncode}, said {stop.stdout!r} {stop.stderr!r}")
                print(said.strip())
        finally:
            if server is not None:
                os.killpg(server.pid, signal.SIGKILL)
                server.wait()
            # The session stops the database itself and starts it again; stop what runs now.
            subprocess.run([os.path.join(ROOT, "scripts", "local-mongodb"), "stop"], cwd=work, env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
