#!/usr/bin/env python3
"""Hostile clients for bench/http/abuse_load.sh (loopback only, bounded in time).

Runs these together for --duration seconds against 127.0.0.1:<port>, each group from its own
loopback source address (127.0.0.2 ...), so that the server's per-address connection bound
applies to the attackers and not to the measuring client on 127.0.0.1:
  form     POST /bind with a form of 200,000 distinct keys, again and again
  stall    400 connections that send a header with Content-Length 4 MiB - 1, all but one byte
           of the body, and then stall
  slow     1,100 concurrent GET /slow (each holds a handler for 2 s), re-sent as answered
  reader   50 connections that ask for GET /big (8 MiB) and never read
  framing  requests with Transfer-Encoding: xchunked / gzip / "chunked, identity", no Host
  idle     1,500 connections that send nothing
At the end prints one line per group: the answers seen by status, connections refused.

With --service the same attacks go to the bridge service's routes instead of the bench server's:
the form and stalled bodies to POST /v1/bridge/swaps, the slow requests alternate between swap
creations (which wait on the signing service) and deposit checks (which wait on a chain node;
abuse_upstreams.py holds both), the slow readers ask for --big-path of the web front.
"""
import argparse
import asyncio
import collections
import time

STATS = collections.defaultdict(collections.Counter)

# The targets of each attack: the bench server's routes, or the service's (--service).
BIND_PATH = "/bind"
SLOW_REQUESTS = [b"GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"]
BIG_PATH = "/big"


def json_post(path, body):
    return (
        "POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
        "\r\n%s" % (path, len(body), body)
    ).encode()


def use_service(big_path):
    global BIND_PATH, SLOW_REQUESTS, BIG_PATH
    BIND_PATH = "/v1/bridge/swaps"
    create = (
        '{"amount":1,"source_network":"ETHEREUM_MAINNET","source_asset":"ETH",'
        '"destination_network":"ORVO_MAINNET","destination_asset":"ORVO",'
        '"destination_address":"0x00000000000000000000000000000000000000d1",'
        '"use_deposit_address":true}'
    )
    check = (
        '{"network":"ETHEREUM_MAINNET","address":"0x1111111111111111111111111111111111111111",'
        '"asset":"ETH","amount":0.5}'
    )
    SLOW_REQUESTS = [json_post("/v1/bridge/swaps", create), json_post("/v1/bridge/check-deposit", check)]
    BIG_PATH = big_path


async def connect(port, source):
    return await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0), limit=1 << 20)


async def read_status(reader):
    line = await reader.readline()
    if not line.startswith(b"HTTP/1.1 "):
        return None
    status = int(line.split()[1])
    length = 0
    while True:
        h = await reader.readline()
        if h in (b"\r\n", b""):
            break
        name, _, value = h.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length:
        await reader.readexactly(length)
    return status


async def closing(writer):
    writer.close()
    try:
        await writer.wait_closed()
    except Exception:
        pass


async def form_loop(port, source, until):
    body = "&".join("k%d=v" % i for i in range(200_000)).encode()
    head = (
        "POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: %d\r\n\r\n" % (BIND_PATH, len(body))
    ).encode()
    while time.monotonic() < until:
        try:
            r, w = await connect(port, source)
            while time.monotonic() < until:
                w.write(head + body)
                await w.drain()
                s = await read_status(r)
                STATS["form"][s] += 1
                if s is None or s == 503:
                    break
            await closing(w)
        except (OSError, asyncio.IncompleteReadError):
            STATS["form"]["refused"] += 1
            await asyncio.sleep(0.05)


async def stall_one(port, source, until):
    n = 4 * 1024 * 1024 - 1
    head = (
        "POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: %d\r\n\r\n" % (BIND_PATH, n)
    ).encode()
    chunk = b" " * 65536
    while time.monotonic() < until:
        try:
            r, w = await connect(port, source)
            w.write(head)
            sent = 0
            while sent < n - 1 and time.monotonic() < until:
                k = min(len(chunk), n - 1 - sent)
                w.write(chunk[:k])
                await asyncio.wait_for(w.drain(), timeout=max(0.1, until - time.monotonic()))
                sent += k
            # All but the last byte: stall until the server gives up or the run ends.
            try:
                s = await asyncio.wait_for(read_status(r), timeout=max(0.1, until - time.monotonic()))
                STATS["stall"][s] += 1
            except asyncio.TimeoutError:
                STATS["stall"]["held to the end"] += 1
            await closing(w)
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError):
            STATS["stall"]["cut off"] += 1
        await asyncio.sleep(0.2)


async def slow_one(port, source, until, i):
    req = SLOW_REQUESTS[i % len(SLOW_REQUESTS)]
    while time.monotonic() < until:
        try:
            r, w = await connect(port, source)
            while time.monotonic() < until:
                w.write(req)
                await w.drain()
                s = await asyncio.wait_for(read_status(r), timeout=max(0.1, until - time.monotonic()))
                STATS["slow"][s] += 1
                if s != 200:
                    break
            await closing(w)
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError):
            STATS["slow"]["refused or cut"] += 1
        await asyncio.sleep(0.1)


async def reader_one(port, source, until):
    try:
        r, w = await connect(port, source)
        w.write(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % BIG_PATH.encode())
        await w.drain()
        await asyncio.sleep(max(0, until - time.monotonic()))
        STATS["reader"]["stalled"] += 1
        await closing(w)
    except OSError:
        STATS["reader"]["refused"] += 1


async def framing_loop(port, source, until):
    bind = BIND_PATH.encode()
    bad = [
        b"POST %s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n" % bind,
        b"POST %s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" % bind,
        b"POST %s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" % bind,
        b"GET /health HTTP/1.1\r\n\r\n",
    ]
    i = 0
    while time.monotonic() < until:
        try:
            r, w = await connect(port, source)
            w.write(bad[i % len(bad)])
            await w.drain()
            STATS["framing"][await asyncio.wait_for(read_status(r), timeout=5)] += 1
            await closing(w)
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError):
            STATS["framing"]["refused or cut"] += 1
        i += 1
        await asyncio.sleep(0.01)


async def idle_one(port, source, until):
    try:
        r, w = await connect(port, source)
        try:
            s = await asyncio.wait_for(read_status(r), timeout=max(0.1, until - time.monotonic()))
            STATS["idle"][s] += 1  # a 503 at accept, or the idle timeout's close (None)
        except asyncio.TimeoutError:
            STATS["idle"]["held to the end"] += 1
        await closing(w)
    except OSError:
        STATS["idle"]["refused"] += 1


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--duration", type=float, default=30)
    ap.add_argument("--service", action="store_true", help="attack the bridge service's routes")
    ap.add_argument("--big-path", default="/big.bin", help="with --service: a large static file")
    a = ap.parse_args()
    if a.service:
        use_service(a.big_path)
    until = time.monotonic() + a.duration
    p = a.port
    tasks = []
    tasks += [form_loop(p, "127.0.0.6", until) for _ in range(4)]
    tasks += [stall_one(p, "127.0.0.5", until) for _ in range(400)]
    tasks += [slow_one(p, "127.0.0.2" if i % 2 else "127.0.0.4", until, i) for i in range(1100)]
    tasks += [reader_one(p, "127.0.0.6", until) for _ in range(50)]
    tasks += [framing_loop(p, "127.0.0.6", until)]
    tasks += [idle_one(p, "127.0.0.3", until) for _ in range(1500)]
    await asyncio.wait_for(asyncio.gather(*tasks, return_exceptions=True), a.duration + 15)
    for group in ("form", "stall", "slow", "reader", "framing", "idle"):
        seen = ", ".join("%s: %d" % (k, v) for k, v in sorted(STATS[group].items(), key=str))
        print("  %-8s %s" % (group, seen))


if __name__ == "__main__":
    asyncio.run(main())
