#!/usr/bin/env python3
"""Load generator of bench/http_starve.sh: probes the service's liveness routes while idle, slow
and stuck clients are held against it, and reports latencies and the service's memory.

Usage: http_starve.py proxy-and-probe PORT_FILE S3_HOST:PORT SETTINGS_FILE -- [--probes N] ...
Serves a proxy to the S3 server (its port written to PORT_FILE) for the service to use as its
storage, waits for SETTINGS_FILE ("--port P --pid PID --node-id ID" of the started service),
probes with nothing held, then turns the proxy silent (it accepts and never answers) and probes
again while idle, slowloris and readiness clients are held.
"""
import argparse
import asyncio
import resource
import socket
import statistics
import time

IDLE_SOURCES = [f"127.0.0.{i}" for i in range(2, 14)]   # 12 addresses, under the per-peer cap
SLOW_SOURCES = [f"127.0.0.{i}" for i in range(20, 24)]


class SilentStorage:
    """A TCP proxy to the S3 server that turns silent on demand."""

    def __init__(self, target_host, target_port):
        self.target = (target_host, target_port)
        self.silent = False
        self.forwarding = set()
        self.held = []

    async def handle(self, reader, writer):
        if self.silent:
            self.held.append(writer)  # accepted, read, never answered
            try:
                while await reader.read(65536):
                    pass
            except (ConnectionError, asyncio.CancelledError):
                pass
            return
        try:
            up_reader, up_writer = await asyncio.open_connection(*self.target)
        except OSError:
            writer.close()
            return
        self.forwarding.add(writer)
        self.forwarding.add(up_writer)

        async def pump(src, dst):
            try:
                while data := await src.read(65536):
                    dst.write(data)
                    await dst.drain()
            except (ConnectionError, asyncio.CancelledError):
                pass
            finally:
                dst.close()

        await asyncio.gather(pump(reader, up_writer), pump(up_reader, writer))

    def go_silent(self):
        self.silent = True
        for w in list(self.forwarding):  # pooled connections to the storage end too
            w.close()
        self.forwarding.clear()


async def dial(port, source):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setblocking(False)
    sock.bind((source, 0))
    await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port))
    return sock


async def hold_idle(port, source, stats):
    """A connection that never sends; dialled again whenever the service closes it."""
    loop = asyncio.get_running_loop()
    while True:
        try:
            sock = await dial(port, source)
        except OSError:
            stats["dial_errors"] += 1
            await asyncio.sleep(0.2)
            continue
        stats["idle_open"] += 1
        try:
            await loop.sock_recv(sock, 1)  # returns when the service closes it
        except OSError:
            pass
        stats["idle_open"] -= 1
        stats["idle_closed"] += 1
        sock.close()


async def hold_slow(port, source, stats):
    """Slowloris: a request head sent one byte a second, never finished."""
    loop = asyncio.get_running_loop()
    while True:
        try:
            sock = await dial(port, source)
        except OSError:
            stats["dial_errors"] += 1
            await asyncio.sleep(0.2)
            continue
        stats["slow_open"] += 1
        try:
            await loop.sock_sendall(sock, b"GET /api/v1/ready HTTP/1.1\r\nX-Slow: ")
            while True:
                await asyncio.sleep(1)
                await loop.sock_sendall(sock, b"a")
        except OSError:
            pass
        stats["slow_open"] -= 1
        stats["slow_closed"] += 1
        sock.close()


async def request(port, target, source="127.0.0.1", timeout=30.0):
    """One request on a new connection; (status, seconds) or (None, seconds)."""
    loop = asyncio.get_running_loop()
    t0 = time.perf_counter()
    sock = None
    try:
        sock = await dial(port, source)
        await loop.sock_sendall(sock, f"GET {target} HTTP/1.1\r\nHost: bench\r\n\r\n".encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = await asyncio.wait_for(loop.sock_recv(sock, 4096), timeout)
            if not chunk:
                break
            data += chunk
        status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else None
        return status, time.perf_counter() - t0
    except (OSError, asyncio.TimeoutError, ValueError, IndexError):
        return None, time.perf_counter() - t0
    finally:
        if sock is not None:
            sock.close()


async def stuck_readiness(port, stats):
    """Keeps one readiness request in flight at all times (each waits on the silent storage)."""
    while True:
        status, _ = await request(port, "/api/v1/ready", source="127.0.0.30", timeout=60)
        stats["ready_answers"] += 1
        stats["ready_statuses"][status] = stats["ready_statuses"].get(status, 0) + 1


async def probe(port, node_id, count):
    results = {}
    for name, target in (("/ping", f"/ping?service_node_id={node_id}"), ("/healthCheck", "/healthCheck")):
        times, failures = [], 0
        for _ in range(count):
            status, seconds = await request(port, target, timeout=10)
            if status != 204:
                failures += 1
            times.append(seconds)
            await asyncio.sleep(0.005)
        results[name] = (times, failures)
    return results


def rss_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def report(label, results):
    for name, (times, failures) in results.items():
        times = sorted(times)
        p50 = statistics.median(times) * 1000
        p99 = times[min(len(times) - 1, int(len(times) * 0.99))] * 1000
        print(f"    {label:<8} {name:<13} n={len(times):<5} p50 {p50:7.2f} ms   p99 {p99:7.2f} ms   "
              f"max {times[-1] * 1000:8.2f} ms   failed {failures}")


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--node-id", required=True)
    ap.add_argument("--idle", type=int, default=2000)
    ap.add_argument("--slow", type=int, default=200)
    ap.add_argument("--stuck", type=int, default=20)
    ap.add_argument("--probes", type=int, default=500)
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    print("== nothing held")
    report("quiet", await probe(args.port, args.node_id, args.probes))

    storage = STORAGE
    storage.go_silent()
    stats = {"idle_open": 0, "idle_closed": 0, "slow_open": 0, "slow_closed": 0, "dial_errors": 0,
             "ready_answers": 0, "ready_statuses": {}}
    tasks = [asyncio.create_task(stuck_readiness(args.port, stats)) for _ in range(args.stuck)]
    for i in range(args.idle):
        tasks.append(asyncio.create_task(hold_idle(args.port, IDLE_SOURCES[i % len(IDLE_SOURCES)], stats)))
    for i in range(args.slow):
        tasks.append(asyncio.create_task(hold_slow(args.port, SLOW_SOURCES[i % len(SLOW_SOURCES)], stats)))
    await asyncio.sleep(2)  # all dialled
    rss_peak = 0

    async def sample():
        nonlocal rss_peak
        while True:
            rss_peak = max(rss_peak, rss_kib(args.pid))
            await asyncio.sleep(0.1)

    tasks.append(asyncio.create_task(sample()))
    print(f"== held: {args.idle} idle, {args.slow} slowloris, {args.stuck} readiness requests on a "
          f"silent storage (all re-opened when the service closes them)")
    print(f"    at start: idle open {stats['idle_open']}, slow open {stats['slow_open']}")
    results = await probe(args.port, args.node_id, args.probes)
    report("held", results)
    print(f"    during the probes: idle closed by the service {stats['idle_closed']}, slowloris closed "
          f"{stats['slow_closed']}, dial errors {stats['dial_errors']}, readiness answers "
          f"{stats['ready_answers']} {stats['ready_statuses']}")
    print(f"    at end: idle open {stats['idle_open']}, slow open {stats['slow_open']}")
    print(f"    service RSS while held: peak sampled {rss_peak / 1024:.1f} MiB, "
          f"VmHWM {rss_kib(args.pid, 'VmHWM') / 1024:.1f} MiB")
    for t in tasks:
        t.cancel()
    worst_p99 = max(sorted(t)[int(len(t) * 0.99)] for t, _ in results.values()) * 1000
    worst_max = max(max(t) for t, _ in results.values()) * 1000
    failed = sum(f for _, f in results.values())
    print("== figures")
    print(f"    held p99 {worst_p99:.2f} ms (target < 50), max {worst_max:.2f} ms (target < 1000), "
          f"failed {failed}, RSS {rss_peak / 1024:.1f} MiB (target < 64)")


STORAGE = None


async def serve_proxy(listen_port_file, target):
    global STORAGE
    host, port = target.rsplit(":", 1)
    STORAGE = SilentStorage(host, int(port))
    server = await asyncio.start_server(STORAGE.handle, "127.0.0.1", 0, limit=1 << 16)
    with open(listen_port_file, "w") as f:
        f.write(str(server.sockets[0].getsockname()[1]))
    return server


if __name__ == "__main__":
    import sys
    if len(sys.argv) > 1 and sys.argv[1] == "proxy-and-probe":
        # proxy-and-probe PORT_FILE TARGET READY_FILE -- probe arguments...
        # Serves the storage proxy, waits for READY_FILE (service settings) to appear, then probes.
        port_file, target, ready_file = sys.argv[2:5]
        probe_args = sys.argv[6:]

        async def run():
            await serve_proxy(port_file, target)
            import os
            while not os.path.exists(ready_file):
                await asyncio.sleep(0.05)
            sys.argv = [sys.argv[0]] + open(ready_file).read().split() + probe_args
            await main()

        asyncio.run(run())
    else:
        print(__doc__)
        sys.exit(2)
