#!/usr/bin/env python3
"""Slow-client load against a server on loopback, while probing a health URL.

  slow_clients.py --port 18080 --mode trickle --conns 600 --seconds 30
  slow_clients.py --port 18080 --mode idle --conns 600 --seconds 30

trickle: every connection sends a request head one byte every --interval seconds
         (5 by default) and opens again when the server closes it.
idle:    every connection sends a partial head at once, then nothing; it opens
         again when the server closes it.
body:    every connection sends a complete head announcing --body-bytes and then
         the body one byte every --interval seconds.
frontload: every connection sends a head announcing --body-bytes and all of the
         body but its last --tail-bytes at once, then one byte every --interval
         seconds; it does not open again once the server closes it. Probing
         starts a second after every front-load is sent. Prints how long the server kept
         each connection after its front-load (connections still open when the
         run ends count as held for the whole run).

Meanwhile GET /api/health is asked on a new connection every --probe-every
seconds (0.2); with --probe-transfer the probe is instead a ledger transfer
(a POST with a small JSON body), which counts as failed when it gets no answer
or a 503; --probe-bytes pads that body with blanks to the given size (the node
trims them), for a request that needs more body budget than the attack leaves
(16 front-loads of 16 MiB - 64 KiB leave 1 MiB of the node's 256 MiB). Prints
the probe count, the failed probes and the slowest probe.
Loopback only.

  slow_clients.py --port 18080 --mode body --conns 16 --body-bytes 16777216 --probe-transfer
  slow_clients.py --port 18080 --mode frontload --conns 16 --body-bytes 16777216 --interval 10 \
      --probe-transfer --probe-bytes 2097152 --probe-every 2 --seconds 60
"""
import argparse
import asyncio
import statistics
import time

PARTIAL = b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\n"


async def frontloader(args, stop, stats, loaded):
    """One front-loaded body; records how long the server kept the connection."""
    held = None
    try:
        reader, writer = await asyncio.open_connection(args.host, args.port)
    except OSError:
        stats["connect_errors"] += 1
        loaded.release()
        return
    stats["opened"] += 1
    front_bytes = max(args.body_bytes - args.tail_bytes, 0)
    try:
        writer.write((f"POST /api/ledger/transfer HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      f"Content-Length: {args.body_bytes}\r\n\r\n").encode())
        writer.write(b" " * front_bytes)
        await writer.drain()
    except (OSError, ConnectionError):
        writer.close()
        loaded.release()
        return
    loaded.release()
    start = time.monotonic()
    closed = asyncio.ensure_future(reader.read(1))
    stopper = asyncio.ensure_future(stop.wait())
    try:
        for _ in range(args.body_bytes - front_bytes):
            done, _ = await asyncio.wait({closed, stopper}, timeout=args.interval,
                                         return_when=asyncio.FIRST_COMPLETED)
            if closed in done:
                held = time.monotonic() - start  # answered or closed by the server
                break
            if stopper in done:
                break
            writer.write(b" ")
            await writer.drain()
    except (OSError, ConnectionError):
        held = time.monotonic() - start
    finally:
        closed.cancel()
        stopper.cancel()
        writer.close()
    stats["closed"] += 1
    stats["held"].append(held)


async def attacker(args, stop, stats):
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection(args.host, args.port)
        except OSError:
            stats["connect_errors"] += 1
            await asyncio.sleep(0.5)
            continue
        stats["opened"] += 1
        try:
            if args.mode == "idle":
                writer.write(PARTIAL)
                await writer.drain()
                # Wait for the server to close (or the run to end).
                done = asyncio.ensure_future(reader.read(1))
                stopper = asyncio.ensure_future(stop.wait())
                await asyncio.wait({done, stopper}, return_when=asyncio.FIRST_COMPLETED)
                done.cancel()
                stopper.cancel()
            else:
                if args.mode == "trickle":
                    data = PARTIAL + b"X-Pad: " + b"a" * 4000 + b"\r\n\r\n"
                else:
                    head = (f"POST /api/network/heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            f"Content-Length: {args.body_bytes}\r\n\r\n").encode()
                    writer.write(head)
                    await writer.drain()
                    data = b"1" * args.body_bytes
                for i in range(len(data)):
                    if stop.is_set() or reader.at_eof():
                        break
                    writer.write(data[i:i + 1])
                    await writer.drain()
                    try:
                        got = await asyncio.wait_for(reader.read(1), timeout=args.interval)
                        if got == b"" or got:
                            break  # closed or answered
                    except asyncio.TimeoutError:
                        pass
        except (OSError, ConnectionError):
            pass
        finally:
            writer.close()
        stats["closed"] += 1


TRANSFER = b'{"amount":1,"from":"probe-a","to":"probe-b"}'


async def probe_once(args):
    start = time.monotonic()
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(args.host, args.port), timeout=30)
        if args.probe_transfer:
            body = TRANSFER + b" " * max(args.probe_bytes - len(TRANSFER), 0)
            writer.write(b"POST /api/ledger/transfer HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        else:
            writer.write(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        await writer.drain()
        reply = await asyncio.wait_for(reader.read(), timeout=30)
        writer.close()
        if args.probe_transfer:
            ok = reply.startswith(b"HTTP/1.1 ") and not reply.startswith(b"HTTP/1.1 503")
        else:
            ok = reply.startswith(b"HTTP/1.1 200")
    except (OSError, asyncio.TimeoutError, ConnectionError):
        ok = False
    return ok, time.monotonic() - start


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--mode", choices=["trickle", "idle", "body", "frontload"], required=True)
    p.add_argument("--conns", type=int, default=600)
    p.add_argument("--seconds", type=float, default=30)
    p.add_argument("--interval", type=float, default=5)
    p.add_argument("--body-bytes", type=int, default=200)
    p.add_argument("--tail-bytes", type=int, default=65536, help="frontload: body bytes not sent at once")
    p.add_argument("--probe-every", type=float, default=0.2)
    p.add_argument("--probe-transfer", action="store_true")
    p.add_argument("--probe-bytes", type=int, default=0, help="pad the transfer probe's body to this size")
    args = p.parse_args()
    if not (args.host.startswith("127.") or args.host in ("::1", "localhost")):
        raise SystemExit("loopback targets only")

    stop = asyncio.Event()
    stats = {"opened": 0, "closed": 0, "connect_errors": 0, "held": []}
    tasks = []
    if args.mode == "frontload":
        loaded = asyncio.Semaphore(0)
        for _ in range(args.conns):
            tasks.append(asyncio.ensure_future(frontloader(args, stop, stats, loaded)))
        for _ in range(args.conns):
            await loaded.acquire()
        attack_start = time.monotonic()
        await asyncio.sleep(1.0)  # the server reads what is still in the socket buffers
    else:
        for _ in range(args.conns):
            tasks.append(asyncio.ensure_future(attacker(args, stop, stats)))
        await asyncio.sleep(1.0)  # let the attack settle in
        attack_start = time.monotonic()

    probes = []
    pending = []
    end = time.monotonic() + args.seconds
    sent_at = []
    while time.monotonic() < end:
        sent_at.append(time.monotonic() - attack_start)
        pending.append(asyncio.ensure_future(probe_once(args)))
        await asyncio.sleep(args.probe_every)
    probes = await asyncio.gather(*pending)
    stop.set()
    await asyncio.gather(*tasks, return_exceptions=True)

    times = [t for ok, t in probes if ok]
    failed = sum(1 for ok, _ in probes if not ok)
    slowest = max((t for _, t in probes), default=0.0)
    median = statistics.median(times) if times else 0.0
    probe = "transfer" if args.probe_transfer else "health"
    print(f"{args.mode}: {args.conns} connections, {len(probes)} {probe} probes, {failed} failed, "
          f"median {median * 1000:.1f} ms, slowest {slowest * 1000:.1f} ms "
          f"(attack connections opened {stats['opened']})")
    if args.mode == "frontload":
        held = sorted(h for h in stats["held"] if h is not None)
        still_open = len(stats["held"]) - len(held)
        if held:
            print(f"frontload: server closed {len(held)} connections {held[0]:.1f} to {held[-1]:.1f} s after "
                  f"their front-load (median {statistics.median(held):.1f} s); {still_open} still open after "
                  f"{args.seconds:.0f} s of probing")
        else:
            print(f"frontload: all {still_open} connections still open after {args.seconds:.0f} s of probing")
        slow = [at for at, (ok, t) in zip(sent_at, probes) if not ok or t > 1.0]
        if slow and slow[-1] == sent_at[-1]:
            print(f"frontload: probes sent from {slow[0]:.1f} s after the front-loads to the end failed or took "
                  f"over 1 s ({len(slow)} of {len(probes)})")
        elif slow:
            print(f"frontload: probes sent up to {slow[-1]:.1f} s after the front-loads failed or took over 1 s; "
                  f"every later one was answered within 1 s")
        else:
            print("frontload: every probe was answered within 1 s")


if __name__ == "__main__":
    asyncio.run(main())
