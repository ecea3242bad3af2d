"""A meter that accepts and never answers, the peer of the load checks' polls: each connection is
held until the server closes it, then closed here too, so that a run of thousands of polls
holds no more descriptors than the polls under way."""

import selectors
import socket
import threading


def silent_meter():
    """Starts the silent meter on a loopback port of its own, served by a daemon thread; gives its
    port."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4096)
    listener.setblocking(False)
    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ)

    def serve():
        while True:
            for key, _ in selector.select():
                if key.fileobj is listener:
                    try:
                        peer, _ = listener.accept()
                    except OSError:
                        continue
                    peer.setblocking(False)
                    selector.register(peer, selectors.EVENT_READ)
                    continue
                try:
                    data = key.fileobj.recv(1 << 16)
                except OSError:
                    data = b""
                if not data:
                    selector.unregister(key.fileobj)
                    key.fileobj.close()

    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1]
