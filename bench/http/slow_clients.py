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
         body but its last --tail-bytes at once (as fast as the server takes it),
         then --tail-chunk bytes (1) every --interval seconds; it does not open
         again once the server answers or closes it. Transfer probes (a POST every --probe-every
         seconds from --probe-start on) run meanwhile. Prints, in seconds from the
         start of the front-loads: what each connection was answered and when the
         server closed it (those still open at --settle are dropped), also per
         connection in the order their heads were sent, each probe's
         answer and time, and with --pid the node's VmRSS; --check-budget then
         checks that the whole 256 MiB body budget is free again.
Meanwhile GET /api/health is asked on a new connection every --probe-every
seconds (0.2); with --probe-transfer the probe is instead a ledger transfer
(a POST with a small JSON body), which counts as failed when it gets no answer
or a 503; --probe-bytes pads that body with blanks to the given size (the node
trims them), for a request that needs more body budget than the attack leaves
(16 front-loads of 16 MiB - 64 KiB leave 1 MiB of the node's 256 MiB). Prints
the probe count, the failed probes and the slowest probe.
Loopback only.

  slow_clients.py --port 18080 --mode body --conns 16 --body-bytes 16777216 --probe-transfer
  slow_clients.py --port 18080 --mode frontload --conns 64 --body-bytes 16777216 --interval 10 \
      --probe-transfer --probe-bytes 2097152 --probe-every 5 --probe-start 5 --seconds 60 --settle 90 \
      --pid PID --check-budget
"""
import argparse
import asyncio
import statistics
import time

PARTIAL = b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\n"


FRONT_CHUNK = 1 << 20


async def read_answer(reader, t0):
    """The first bytes the server sends (its status code), or how it ended."""
    try:
        data = await reader.read(64)
        answer = data[9:12].decode(errors="replace") if data.startswith(b"HTTP/1.1 ") else "closed, no reply"
    except (OSError, ConnectionError):
        answer = "reset"
    return answer, time.monotonic() - t0


async def frontloader(args, index, ready, start, stop, results):
    """One front-loaded body: its head and all but --tail-bytes of it as fast as
    the server takes them (in 1 MiB writes), then --tail-chunk bytes every
    --interval s.
    Records when the server answered or closed, counted from the common start."""
    try:
        reader, writer = await asyncio.open_connection(args.host, args.port)
    except OSError:
        results[index] = {"answer": "connect error", "closed": 0.0, "front": False}
        ready.release()
        return
    ready.release()
    await start.wait()
    t0 = start.t0
    answer = asyncio.ensure_future(read_answer(reader, t0))
    stopper = asyncio.ensure_future(stop.wait())
    front_bytes = max(args.body_bytes - args.tail_bytes, 0)
    front = memoryview(b" " * min(FRONT_CHUNK, max(front_bytes, 1)))
    sent_front = False

    async def until_answer_or(aw, timeout=None):
        step = asyncio.ensure_future(aw)
        done, _ = await asyncio.wait({step, answer, stopper}, timeout=timeout, return_when=asyncio.FIRST_COMPLETED)
        if step not in done:
            step.cancel()
            return False
        step.result()
        return True

    try:
        writer.write((f"POST /api/ledger/transfer HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      f"Content-Length: {args.body_bytes}\r\n\r\n").encode())
        sent = 0
        while sent < front_bytes:
            n = min(len(front), front_bytes - sent)
            writer.write(front[:n])
            sent += n
            if not await until_answer_or(writer.drain()):
                break
        sent_front = sent >= front_bytes
        if sent_front:
            tail = args.body_bytes - front_bytes
            while tail > 0:
                if await until_answer_or(asyncio.sleep(args.interval)):
                    n = min(args.tail_chunk, tail)
                    writer.write(b" " * n)
                    tail -= n
                    if not await until_answer_or(writer.drain()):
                        break
                else:
                    break
        if not stopper.done():
            await asyncio.wait({answer, stopper}, return_when=asyncio.FIRST_COMPLETED)
    except (OSError, ConnectionError):
        if not stopper.done():
            await asyncio.wait({answer, stopper}, timeout=2, return_when=asyncio.FIRST_COMPLETED)
    finally:
        if answer.done():
            kind, at = answer.result()
        else:
            answer.cancel()
            kind, at = "still open", None
        stopper.cancel()
        writer.close()
    results[index] = {"answer": kind, "closed": at, "front": sent_front}


class RssSampler:
    """VmRSS of --pid, read every 0.2 s."""

    def __init__(self, pid):
        self.pid = pid
        self.samples = []
        self.task = asyncio.ensure_future(self.run()) if pid else None

    def now(self):
        try:
            with open(f"/proc/{self.pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) / 1024.0
        except OSError:
            pass
        return None

    async def run(self):
        while True:
            v = self.now()
            if v is not None:
                self.samples.append(v)
            await asyncio.sleep(0.2)

    def peak(self):
        return max(self.samples, default=0.0)


async def budget_check(args):
    """16 bodies of 16 MiB (256 MiB, the whole body budget) sent at once but for
    their last 3 bytes, two of which follow 7 and 14 s later (so no read waits
    its 15 s time-out) and the last after 21 s: longer than a body may wait for
    room. A 503 before the last bytes means the budget still held room (more
    than 48 bytes) when the check began; then every body must be answered."""
    conns = []
    for _ in range(16):
        reader, writer = await asyncio.open_connection(args.host, args.port)
        conns.append((reader, writer))
    size = 16 << 20
    front = memoryview(b" " * FRONT_CHUNK)
    t0 = time.monotonic()
    answers = [asyncio.ensure_future(read_answer(r, t0)) for r, _ in conns]

    async def load(writer):
        writer.write(f"POST /api/ledger/transfer HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {size}\r\n\r\n"
                     .encode())
        sent = 0
        while sent < size - 3:
            n = min(len(front), size - 3 - sent)
            writer.write(front[:n])
            sent += n
            await writer.drain()
        for _ in range(2):
            await asyncio.sleep(7)
            writer.write(b" ")
            await writer.drain()

    loads = [asyncio.ensure_future(load(w)) for _, w in conns]
    await asyncio.wait(answers, timeout=21)
    early = [a.result()[0] for a in answers if a.done()]
    for (_, w), ld in zip(conns, loads):
        if ld.done() and not ld.exception():
            w.write(b" ")
    await asyncio.wait(answers, timeout=30)
    final = [a.result()[0] for a in answers if a.done()]
    for _, w in conns:
        w.close()
    for ld in loads:
        ld.cancel()
    counts = {}
    for a in final:
        counts[a] = counts.get(a, 0) + 1
    ok = not early and len(final) == 16 and "503" not in counts
    print(f"budget check: 16 bodies of 16 MiB, 3 bytes short, held 21 s: {len(early)} answered before their last "
          f"byte ({', '.join(early) or 'none'}); then {dict(sorted(counts.items()))} -> "
          f"{'the whole budget was free' if ok else 'the budget was NOT free'}")


async def frontload_run(args):
    stop = asyncio.Event()
    start = asyncio.Event()
    ready = asyncio.Semaphore(0)
    results = [None] * args.conns
    rss = RssSampler(args.pid)
    await asyncio.sleep(0.5)
    rss_before = rss.now() if args.pid else None
    tasks = [asyncio.ensure_future(frontloader(args, i, ready, start, stop, results)) for i in range(args.conns)]
    for _ in range(args.conns):
        await ready.acquire()
    start.t0 = time.monotonic()
    start.set()
    t0 = start.t0

    probes = []
    await asyncio.sleep(args.probe_start)
    end = t0 + args.probe_start + args.seconds
    while time.monotonic() < end:
        at = time.monotonic() - t0
        probes.append((at, asyncio.ensure_future(probe_answer(args))))
        await asyncio.sleep(max(0.0, t0 + at + args.probe_every - time.monotonic()))
    for _, p in probes:
        await p
    rss_end_probes = rss.now() if args.pid else None
    # The attack connections the server has not closed yet are given until
    # --settle seconds after the start, then dropped.
    left = t0 + args.settle - time.monotonic()
    if left > 0:
        await asyncio.wait(tasks, timeout=left)
    stop.set()
    await asyncio.gather(*tasks, return_exceptions=True)
    await asyncio.sleep(2.0)
    rss_after = rss.now() if args.pid else None

    print(f"frontload: {args.conns} bodies of {args.body_bytes} bytes announced, all but {args.tail_bytes} sent at "
          f"once, then {args.tail_chunk} bytes every {args.interval:g} s; times in seconds from that start")
    answers = {}
    for r in results:
        answers[r["answer"]] = answers.get(r["answer"], 0) + 1
    closed = sorted(r["closed"] for r in results if r["closed"] is not None)
    fronts = sum(1 for r in results if r["front"])
    print(f"frontload: answers {dict(sorted(answers.items()))}; {fronts} sent their whole front-load")
    if closed:
        print(f"frontload: {len(closed)} closed by the server from {closed[0]:.1f} to {closed[-1]:.1f} s "
              f"(median {statistics.median(closed):.1f} s); {args.conns - len(closed)} still open at "
              f"{args.settle:.0f} s")
    by_kind = {}
    for r in results:
        if r["closed"] is not None:
            by_kind.setdefault(r["answer"], []).append(r["closed"])
    for kind, ts in sorted(by_kind.items()):
        print(f"frontload:   {kind}: {len(ts)}, closed {min(ts):.1f} to {max(ts):.1f} s")
    print("frontload: by connection, in the order their heads were sent (answer at s):")
    line = []
    for i, r in enumerate(results):
        at = f"{r['closed']:5.1f}" if r["closed"] is not None else "    -"
        line.append(f"{i:3d}: {r['answer']} {at}")
    for i in range(0, len(line), 6):
        print("  " + "   ".join(line[i:i + 6]))
    print("probes (sent at s: answer after s):")
    line = []
    for at, p in probes:
        status, took = p.result()
        line.append(f"{at:5.1f}: {status} {took:5.1f}")
    for i in range(0, len(line), 4):
        print("  " + "   ".join(line[i:i + 4]))
    took = [p.result()[1] for _, p in probes]
    if took:
        refused = sum(1 for _, p in probes if p.result()[0] == "503")
        silent = sum(1 for _, p in probes if p.result()[0] == "none")
        print(f"probes: {len(probes)}, {refused} refused with 503, {silent} without a reply in 30 s; "
              f"slowest {max(took):.1f} s")
    if args.pid:
        print(f"node VmRSS: {rss_before:.0f} MiB before, peak {rss.peak():.0f} MiB, {rss_end_probes or 0:.0f} MiB when "
              f"probing ended, {rss_after or 0:.0f} MiB 2 s after the attack connections were gone")
    if args.check_budget:
        await budget_check(args)
        if args.pid:
            await asyncio.sleep(2.0)
            print(f"node VmRSS after the budget check: {rss.now() or 0:.0f} MiB")
    if rss.task:
        rss.task.cancel()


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


async def probe_answer(args):
    """One probe: its reply's status code ("none" without a reply in 30 s) and
    how long it took."""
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
        status = reply[9:12].decode(errors="replace") if reply.startswith(b"HTTP/1.1 ") else "none"
    except (OSError, asyncio.TimeoutError, ConnectionError):
        status = "none"
    return status, time.monotonic() - start


async def probe_once(args):
    status, took = await probe_answer(args)
    ok = status not in ("none", "503") if args.probe_transfer else status == "200"
    return ok, took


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
    p.add_argument("--tail-chunk", type=int, default=1, help="frontload: tail bytes sent every --interval seconds")
    p.add_argument("--probe-every", type=float, default=0.2)
    p.add_argument("--probe-transfer", action="store_true")
    p.add_argument("--probe-bytes", type=int, default=0, help="pad the transfer probe's body to this size")
    p.add_argument("--probe-start", type=float, default=1.0, help="frontload: first probe this long after the start")
    p.add_argument("--settle", type=float, default=0.0,
                   help="frontload: wait for the server to close the attack connections until this long after the "
                        "start (at least until probing ends)")
    p.add_argument("--pid", type=int, default=0, help="frontload: the node's process id, to sample its VmRSS")
    p.add_argument("--check-budget", action="store_true",
                   help="frontload: afterwards, check that the whole 256 MiB body budget is free again")
    args = p.parse_args()
    if not (args.host.startswith("127.") or args.host in ("::1", "localhost")):
        raise SystemExit("loopback targets only")

    if args.mode == "frontload":
        await frontload_run(args)
        return
    stop = asyncio.Event()
    stats = {"opened": 0, "closed": 0, "connect_errors": 0}
    tasks = []
    for _ in range(args.conns):
        tasks.append(asyncio.ensure_future(attacker(args, stop, stats)))
    await asyncio.sleep(1.0)  # let the attack settle in

    probes = []
    pending = []
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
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


if __name__ == "__main__":
    asyncio.run(main())
