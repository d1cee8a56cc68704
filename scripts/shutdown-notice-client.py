#!/usr/bin/env python3
"""A player for the package test: registers with a relay server, says so on
standard output, then reads until the server closes the connection and
checks that the last bytes were the shutdown notice "/qui".

Exit status 0 when the notice came, 1 when the registration failed or the
connection ended without it (what arrived is printed), 2 on a timeout.

Usage: shutdown-notice-client.py HOST PORT NAME TIMEOUT_SECONDS
"""
import socket
import struct
import sys
import time

NOTICE = b"/qui"
FULL_MARKER = 255
NAME_LENGTH = 21


def read_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def main(host, port, name, timeout):
    deadline = time.monotonic() + timeout
    with socket.create_connection((host, port), timeout=timeout) as sock:
        slot = read_exactly(sock, 1)
        if len(slot) != 1 or slot[0] == FULL_MARKER:
            print(f"no slot: {slot!r}", flush=True)
            return 1
        sock.sendall(struct.pack("<f", 0.1))
        capacity = read_exactly(sock, 5)
        if len(capacity) != 5:
            print(f"no capacity message: {capacity!r}", flush=True)
            return 1
        sock.sendall(name.encode("ascii")[:NAME_LENGTH].ljust(NAME_LENGTH, b"\0"))
        print(f"registered in slot {slot[0]}", flush=True)
        received = b""
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                print(f"timed out; last bytes: {received[-16:]!r}", flush=True)
                return 2
            sock.settimeout(left)
            try:
                chunk = sock.recv(4096)
            except socket.timeout:
                continue
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                break
            received += chunk
        if received.endswith(NOTICE):
            print("shutdown notice received", flush=True)
            return 0
        print(f"closed without the shutdown notice; last bytes: {received[-16:]!r}", flush=True)
        return 1


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])))
