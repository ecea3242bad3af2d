"""The free port of the test tools that start a server binary."""
import random
import socket
import sys


def free_port():
    """A port of 127.0.0.1 for the server binary to bind, below the kernel's range of
    ephemeral ports: a port from that range may be taken by another process's connection
    before the server binds it (as zav_common/src/testing/free_port.hpp says)."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        first_ephemeral = int(f.read().split()[0])
    for _ in range(1000):
        port = random.randrange(1024, first_ephemeral)
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    sys.exit("no free port found below the ephemeral range")
