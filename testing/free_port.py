#!/usr/bin/env python3
"""Prints a TCP port that nothing is bound to, for a server started afterwards.

The port is drawn below the kernel's ephemeral range. A port the kernel hands out for a bind to
port 0 is free again once that socket closes, and any outgoing connection may then take it as its
local port before the server binds it, which fails with "address already in use".
"""
import random
import socket
import sys


def ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def main():
    low = 10000
    high = max(low + 1000, ephemeral_low())
    for _ in range(200):
        port = random.randrange(low, high)
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
        print(port)
        return 0
    print("no free port below the ephemeral range", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
