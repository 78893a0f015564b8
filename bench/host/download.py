#!/usr/bin/env python3
"""Downloads one answer over a fresh loopback connection as fast as it comes and prints
"<body bytes> <seconds> <MB/s>" (MB of 10^6 bytes, timed from the request to the last byte).

Usage: download.py HOST PORT PATH [ROUNDS]

The body is read into one 1 MiB buffer and dropped, so that the client is not what limits a
server sending a large file; the status must be 200 and the body as long as its Content-Length,
or it exits 1. With ROUNDS, the download is made that many times and the median is printed.
"""
import socket
import statistics
import sys
import time


def download(host, port, path):
    started = time.monotonic()
    with socket.create_connection((host, port), timeout=60) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        buffer = bytearray(1 << 20)
        view = memoryview(buffer)
        head = b""
        while b"\r\n\r\n" not in head:
            n = s.recv_into(view)
            if n == 0:
                sys.exit(f"download.py: the connection closed inside the head of {path}")
            head += bytes(view[:n])
        head, _, body_start = head.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        if lines[0].split(" ")[1:2] != ["200"]:
            sys.exit(f"download.py: {path} answered {lines[0]!r}")
        length = None
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        received = len(body_start)
        while True:
            n = s.recv_into(view)
            if n == 0:
                break
            received += n
    seconds = time.monotonic() - started
    if length is None or received != length:
        sys.exit(f"download.py: {path} gave {received} body bytes, Content-Length {length}")
    return received, seconds


def main():
    if len(sys.argv) not in (4, 5) or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        sys.exit(0 if len(sys.argv) == 2 else 2)
    host, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    rounds = int(sys.argv[4]) if len(sys.argv) == 5 else 1
    results = [download(host, port, path) for _ in range(rounds)]
    rate = statistics.median(r / s / 1e6 for r, s in results)
    seconds = statistics.median(s for _, s in results)
    print(f"{results[0][0]} {seconds:.3f} {rate:.1f}")


if __name__ == "__main__":
    main()
