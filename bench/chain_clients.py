#!/usr/bin/env python3
"""Opens COUNT connections at once, sends one GET on each and waits for every
reply. Prints one line: "<ok> <failed> <wall seconds> <statuses>".

Usage: chain_clients.py HOST PORT PATH COUNT [--tls CAFILE]
PATH may hold {i}, replaced by the request's number."""
import asyncio
import collections
import ssl
import sys
import time


async def one(host, port, path, context):
    reader, writer = await asyncio.open_connection(host, port, ssl=context, limit=1 << 20)
    writer.write(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
    await writer.drain()
    status_line = await reader.readline()
    await reader.read()  # to the end: the connection closes after the reply
    writer.close()
    return int(status_line.split()[1])


async def main():
    host, port, path, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    context = None
    if "--tls" in sys.argv:
        context = ssl.create_default_context(cafile=sys.argv[sys.argv.index("--tls") + 1])
    started = time.monotonic()
    results = await asyncio.gather(*(one(host, port, path.format(i=i), context) for i in range(count)),
                                   return_exceptions=True)
    wall = time.monotonic() - started
    statuses = collections.Counter(r if isinstance(r, int) else type(r).__name__ for r in results)
    ok = statuses.get(200, 0)
    print(ok, count - ok, f"{wall:.3f}", dict(statuses))


asyncio.run(main())
