#!/usr/bin/env python3
"""A TCP proxy that holds every byte for a fixed delay in each direction.

Stands in for the latency of a wide-area link between two nodes (the kernels
here have no netem; the rate limit comes from tbf on a veth pair). Each
direction of each connection keeps at most QUEUE_BYTES queued; past that it
stops reading, so a fast sender is held back rather than buffered without end.
At most MAX_CONNECTIONS connections at once; more are refused. Bench use only.

    delay_proxy.py LISTEN_HOST LISTEN_PORT TARGET_HOST TARGET_PORT DELAY_MS
"""
import asyncio
import sys
import time

QUEUE_BYTES = 4 << 20
READ_SIZE = 65536
MAX_CONNECTIONS = 64


async def pump(reader, writer, delay):
    queue = asyncio.Queue()
    queued = 0
    room = asyncio.Event()
    room.set()

    async def receive():
        nonlocal queued
        while True:
            await room.wait()
            try:
                data = await reader.read(READ_SIZE)
            except OSError:
                data = b""
            queue.put_nowait((time.monotonic() + delay, data))
            if not data:
                return
            queued += len(data)
            if queued >= QUEUE_BYTES:
                room.clear()

    async def send():
        nonlocal queued
        while True:
            due, data = await queue.get()
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()
            queued -= len(data)
            if queued < QUEUE_BYTES:
                room.set()

    receiving = asyncio.ensure_future(receive())
    try:
        await send()
    finally:
        receiving.cancel()


async def main():
    listen_host, listen_port, target_host, target_port, delay_ms = sys.argv[1:6]
    delay = int(delay_ms) / 1000.0
    open_connections = 0

    async def handle(client_reader, client_writer):
        nonlocal open_connections
        if open_connections >= MAX_CONNECTIONS:
            client_writer.close()
            return
        open_connections += 1
        try:
            seed_reader, seed_writer = await asyncio.open_connection(target_host, int(target_port))
        except OSError:
            open_connections -= 1
            client_writer.close()
            return
        try:
            await asyncio.gather(pump(client_reader, seed_writer, delay), pump(seed_reader, client_writer, delay),
                                 return_exceptions=True)
        finally:
            open_connections -= 1
            seed_writer.close()
            client_writer.close()

    server = await asyncio.start_server(handle, listen_host, int(listen_port))
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
