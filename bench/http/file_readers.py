#!/usr/bin/env python3
"""Readers of one large file reply on loopback, while probing /api/health.

  file_readers.py --port 18093 --path /api/images/tolvex-0123456789abcdef.png --pid PID \
      --stalled 256 --slow 256 --rate-kib 16 --seconds 14

--stalled connections ask for --path and then read nothing; --slow connections
ask for it and take the reply at --rate-kib KiB/s each through a small receive
buffer (16 KiB). Both hold their connection for --seconds (keep it under the
node's 15 s write limit, which cuts a reader that takes nothing). Meanwhile
GET /api/health is asked on a new connection every 200 ms and the node's VmRSS
(process --pid) is sampled every 50 ms. Prints the node's RSS before, at its
peak (VmHWM) and at the end, the probes (count, failures, slowest) and the
bytes the slow readers got. Loopback only.

  file_readers.py --port 18093 --path /assets/bundle.js --pid PID --fast 4 --fetches 128

--fast clients instead fetch --path back to back, --fetches times each, as fast
as they can take it; prints the bytes a second and the node's CPU time (user +
system) per GiB sent.
"""
import argparse
import asyncio
import multiprocessing
import os
import socket
import threading
import time

RCVBUF = 16384


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def probe_health(port, timeout):
    """Seconds one GET /api/health took, or None when it got no 200."""
    t0 = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        ok = data.startswith(b"HTTP/1.1 200")
    except OSError:
        ok = False
    return time.monotonic() - t0 if ok else None


def prober(port, pid, stop, out):
    """Health probes every 200 ms and RSS samples every 50 ms until `stop`."""
    rss = []

    def sample():
        while not stop.is_set():
            try:
                rss.append(status_kib(pid, "VmRSS"))
            except OSError:
                return
            time.sleep(0.05)

    sampler = threading.Thread(target=sample)
    sampler.start()
    times, failed = [], 0
    while not stop.is_set():
        t = probe_health(port, 20)
        if t is None:
            failed += 1
        else:
            times.append(t)
        time.sleep(max(0.0, 0.2 - (t or 0)))
    sampler.join()
    out.put((times, failed, max(rss) if rss else 0))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def fast_readers(args):
    """Clients fetching the file back to back; bytes/s and node CPU per GiB."""
    total = [0]
    lock = threading.Lock()

    def fetch_all():
        buf = bytearray(1 << 20)
        for _ in range(args.fetches):
            with socket.create_connection(("127.0.0.1", args.port), timeout=30) as s:
                s.sendall(f"GET {args.path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
                got = 0
                while True:
                    n = s.recv_into(buf)
                    if not n:
                        break
                    got += n
            with lock:
                total[0] += got

    cpu0, t0 = cpu_seconds(args.pid), time.monotonic()
    clients = [threading.Thread(target=fetch_all) for _ in range(args.fast)]
    for c in clients:
        c.start()
    for c in clients:
        c.join()
    wall, cpu = time.monotonic() - t0, cpu_seconds(args.pid) - cpu0
    gib = total[0] / (1 << 30)
    print(f"  {args.fast} fast readers: {total[0] / (1 << 20) / wall:.0f} MiB/s, "
          f"node CPU {cpu / gib * 1000:.0f} ms per GiB ({gib:.2f} GiB in {wall:.1f} s)")


def request_socket(port, path):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RCVBUF)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    s.setblocking(False)
    return s


async def slow_reader(sock, rate_kib, until, got):
    loop = asyncio.get_running_loop()
    step = 4096
    pause = step / (rate_kib * 1024)
    while time.monotonic() < until:
        try:
            data = await asyncio.wait_for(loop.sock_recv(sock, step), max(0.01, until - time.monotonic()))
        except (asyncio.TimeoutError, OSError):
            break
        if not data:
            break
        got[0] += len(data)
        await asyncio.sleep(pause)


async def main_async(args):
    socks = [request_socket(args.port, args.path) for _ in range(args.stalled)]
    slow = [request_socket(args.port, args.path) for _ in range(args.slow)]
    got = [0]
    until = time.monotonic() + args.seconds
    await asyncio.gather(*(slow_reader(s, args.rate_kib, until, got) for s in slow),
                         asyncio.sleep(max(0.0, until - time.monotonic())))
    for s in socks + slow:
        s.close()
    return got[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--path", required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--stalled", type=int, default=256)
    ap.add_argument("--slow", type=int, default=256)
    ap.add_argument("--rate-kib", type=float, default=16)
    ap.add_argument("--seconds", type=float, default=14)
    ap.add_argument("--fast", type=int, default=0)
    ap.add_argument("--fetches", type=int, default=128)
    args = ap.parse_args()
    if args.fast:
        fast_readers(args)
        return

    base = status_kib(args.pid, "VmRSS")
    stop = multiprocessing.Event()
    out = multiprocessing.Queue()
    probe = multiprocessing.Process(target=prober, args=(args.port, args.pid, stop, out))
    probe.start()
    got = asyncio.run(main_async(args))
    time.sleep(1)
    stop.set()
    times, failed, peak_sampled = out.get()
    probe.join()
    hwm = status_kib(args.pid, "VmHWM")
    end = status_kib(args.pid, "VmRSS")
    slowest = max(times) if times else float("nan")
    print(f"  node RSS: {base / 1024:.0f} MiB before, peak {max(hwm, peak_sampled) / 1024:.0f} MiB, "
          f"{end / 1024:.0f} MiB at the end")
    print(f"  /api/health: {len(times) + failed} probes, {failed} failed, slowest {slowest:.3f} s")
    print(f"  slow readers got {got / 1048576:.1f} MiB in all "
          f"({got / 1024 / max(args.slow, 1) / args.seconds:.1f} KiB/s each)")


if __name__ == "__main__":
    main()
