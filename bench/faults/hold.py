#!/usr/bin/env python3
"""Holds many connections open against an HTTP server, the way slow or idle clients do.

    hold.py HOST PORT KIND=N [KIND=N ...]

KIND is one of
  head   sends a request head one byte a second and never finishes it
  body   sends a whole POST head announcing a large body, then the body one byte a second
  idle   connects and sends nothing
  unread asks for the module's Fetch (the post log) with a 4 KB receive buffer and never reads
         the answer (nor notices when the server closes the connection)

A connection the server closes is opened again at once, so the pressure stays for as long as
this runs. It prints "held N" on stdout once every connection has been opened (a connection
the server has not accepted yet counts: it waits in the listen queue), then once a second how
many are open and how many the server has closed so far. SIGTERM or SIGINT closes them all and
ends it.
"""

import errno
import selectors
import signal
import socket
import sys
import time

HEAD = b"GET /file_set/dir00000/class0_0 HTTP/1.1\r\nHost: x\r\nUser-Agent: slow\r\n"
UNREAD = b"GET /quorvext?command/Fetch HTTP/1.1\r\nHost: x\r\n\r\n"
BODY_HEAD = (b"POST /quorvext HTTP/1.1\r\nHost: x\r\nContent-Type: "
             b"application/x-www-form-urlencoded\r\nContent-Length: 1000000\r\n\r\n")


class Conn:
    __slots__ = ("kind", "sock", "sent", "connected")

    def __init__(self, kind):
        self.kind = kind
        self.sock = None
        self.sent = 0
        self.connected = False


def main():
    if len(sys.argv) < 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    host, port = sys.argv[1], int(sys.argv[2])
    wanted = []
    for arg in sys.argv[3:]:
        kind, _, n = arg.partition("=")
        if kind not in ("head", "body", "idle", "unread") or not n.isdigit():
            print(f"hold.py: not KIND=N: {arg}", file=sys.stderr)
            return 2
        wanted += [kind] * int(n)

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    sel = selectors.DefaultSelector()
    conns = [Conn(k) for k in wanted]
    closed_by_server = 0

    def open_conn(c):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        if c.kind == "unread":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        err = s.connect_ex((host, port))
        if err not in (0, errno.EINPROGRESS):
            s.close()
            return False
        c.sock, c.sent, c.connected = s, 0, False
        if c.kind == "unread":
            # Never registered for reading: its answer stays unread. The request goes out once
            # the connection is up (here, or at a later tick).
            try:
                c.sent = s.send(UNREAD)
            except OSError:
                pass
            return True
        sel.register(s, selectors.EVENT_READ, c)
        if c.kind == "body":
            # The head goes out whole as soon as the connection is up.
            try:
                s.send(BODY_HEAD)
            except OSError:
                pass
        return True

    def drop(c):
        if c.kind != "unread":
            sel.unregister(c.sock)
        c.sock.close()
        c.sock = None

    pending = list(conns)
    announced = False
    next_tick = time.monotonic()
    while not stop:
        # Open what is missing, a few hundred at a time so the listen queue keeps up.
        still = []
        for i, c in enumerate(pending):
            if i >= 500 or not open_conn(c):
                still.append(c)
        pending = still
        if not pending and not announced:
            print(f"held {len(conns)}", flush=True)
            announced = True
        for key, _ in sel.select(timeout=0.1):
            c = key.data
            try:
                data = c.sock.recv(4096)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if not data:
                closed_by_server += 1
                drop(c)
                pending.append(c)
        now = time.monotonic()
        if now >= next_tick:
            next_tick = now + 1.0
            for c in conns:
                if c.sock is None or c.kind == "idle":
                    continue
                try:
                    if c.kind == "unread":
                        if c.sent < len(UNREAD):
                            c.sent += c.sock.send(UNREAD[c.sent:])
                    elif c.kind == "head":
                        if c.sent < len(HEAD):
                            c.sock.send(HEAD[c.sent:c.sent + 1])
                            c.sent += 1
                        else:
                            c.sock.send(b"X")  # an endless header line
                    else:
                        c.sock.send(b"a")
                except BlockingIOError:
                    pass
                except OSError:
                    closed_by_server += 1
                    drop(c)
                    pending.append(c)
            if announced:
                open_now = sum(1 for c in conns if c.sock is not None)
                print(f"open {open_now} closed-by-server {closed_by_server}", flush=True)
    for c in conns:
        if c.sock is not None:
            c.sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
