#!/usr/bin/env python3
"""A raw reader of the updates stream: reads /updates (or another path) from a running server on
loopback and prints one line per message as it arrives, with the wall clock the glass_to_glass
client prints its changes in (CLOCK_REALTIME, milliseconds), the kind, the viewer's sequence
number and the rectangles (x, y, width, height, codec, bytes).

Usage: bench/updates_reader.py PORT [PATH]
"""
import socket
import struct
import sys
import time

KINDS = {0: "key", 1: "patch", 2: "motion", 3: "refine"}


def main():
    port = int(sys.argv[1])
    path = sys.argv[2] if len(sys.argv) > 2 else "/updates"
    connection = socket.create_connection(("127.0.0.1", port))
    connection.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    buffer = b""

    def take(count):
        nonlocal buffer
        while len(buffer) < count:
            more = connection.recv(1 << 20)
            if not more:
                sys.exit(0)
            buffer += more
        taken, buffer = buffer[:count], buffer[count:]
        return taken

    while b"\r\n\r\n" not in buffer:
        more = connection.recv(65536)
        if not more:
            sys.exit(1)
        buffer += more
    head, buffer = buffer.split(b"\r\n\r\n", 1)
    print(head.split(b"\r\n", 1)[0].decode(), flush=True)
    while True:
        _, kind, count, sequence, width, height = struct.unpack(">BBHIHH", take(12))
        rects = []
        for _ in range(count):
            x, y, w, h, codec, _, _, length = struct.unpack(">HHHHBBHI", take(16))
            take(length)
            rects.append(f"{x},{y} {w}x{h} c{codec} {length}")
        wall = time.clock_gettime(time.CLOCK_REALTIME) * 1000
        print(f"{wall:.3f} {KINDS.get(kind, kind)} {sequence} {width}x{height} {'; '.join(rects)}",
              flush=True)


if __name__ == "__main__":
    main()
