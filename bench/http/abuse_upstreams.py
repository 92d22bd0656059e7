#!/usr/bin/env python3
"""Slow upstreams for bench/http/abuse_load.sh against the service (loopback only).

Listens on two ports chosen by the system and writes them, one per line, to --port-file:
  signing  a signing service that holds every request for --hold seconds (40 by default)
           before answering 503
  chain    a chain node that reads every request and never answers
Runs until killed.
"""
import argparse
import asyncio


async def read_request(reader):
    length = 0
    while True:
        line = await reader.readline()
        if line in (b"\r\n", b""):
            break
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length:
        await reader.readexactly(length)


def holding(seconds):
    async def serve(reader, writer):
        try:
            while True:
                await read_request(reader)
                if seconds is None:
                    await reader.read()  # never answers; ends when the client leaves
                    break
                await asyncio.sleep(seconds)
                writer.write(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n")
                await writer.drain()
        except (OSError, asyncio.IncompleteReadError):
            pass
        writer.close()

    return serve


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--hold", type=float, default=40)
    a = ap.parse_args()
    signing = await asyncio.start_server(holding(a.hold), "127.0.0.1", 0, backlog=4096)
    chain = await asyncio.start_server(holding(None), "127.0.0.1", 0, backlog=4096)
    with open(a.port_file, "w") as f:
        f.write("%d\n%d\n" % (signing.sockets[0].getsockname()[1], chain.sockets[0].getsockname()[1]))
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main())
