#!/usr/bin/python3
"""The players' latency with the status page under a password-guess flood.

Starts one relay server (loopback, status page with a password on a free
port) and runs the load generator's player scenario against it in rounds of
two runs: quiet, then while wrong passwords arrive from many loopback
addresses (127.0.x.y, one connection at a time each, each answer read before
the next guess). The key derivation runs off the relay's thread, so the
players' p99 should stay near the quiet figure. Writes the result block into
docs/RELIABILITY.md (markers "guess-flood") and prints it.

Usage: bench/guess_flood.py BUILD_DIR [--rounds N] [--players N] [--addresses N]
(run with /usr/bin/python3; page_open.py beside it needs python3-selenium).
"""
import argparse
import asyncio
import base64
import collections
import datetime
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from page_open import arguments, commit, run_players, start_server, stop_server, write_block

WRONG = "Basic " + base64.b64encode(b"op:not the password").decode()


class Flood:
    """Wrong passwords from `addresses` loopback addresses until stopped;
    counts the answers by status (0: no answer within 10 s)."""

    def __init__(self, host, port, addresses):
        self.host, self.port = host, port
        self.sources = [f"127.0.{1 + i // 250}.{1 + i % 250}" for i in range(addresses)]
        self.answers = collections.Counter()
        self.loop = asyncio.new_event_loop()
        self.stopping = None
        self.thread = threading.Thread(target=self.loop.run_until_complete, args=(self.run(),),
                                       daemon=True)
        self.thread.start()

    async def guesser(self, source):
        request = (f"GET /api/state HTTP/1.1\r\nHost: {self.host}:{self.port}\r\n"
                   f"Authorization: {WRONG}\r\nConnection: close\r\n\r\n").encode()
        while not self.stopping.is_set():
            status = 0
            try:
                reader, writer = await asyncio.wait_for(asyncio.open_connection(
                    self.host, self.port, local_addr=(source, 0)), 10)
                writer.write(request)
                head = await asyncio.wait_for(reader.readline(), 10)
                m = re.match(rb"HTTP/1\.1 (\d{3})", head)
                status = int(m.group(1)) if m else 0
                writer.close()
            except (OSError, asyncio.TimeoutError):
                pass
            self.answers[status] += 1

    async def run(self):
        self.stopping = asyncio.Event()
        await asyncio.gather(*(self.guesser(s) for s in self.sources))

    def stop(self):
        self.loop.call_soon_threadsafe(self.stopping.set)
        self.thread.join(30)


def password_hash(server):
    out = subprocess.run([server, "--hash-password"], input="bench secret\n", text=True,
                         capture_output=True, check=True).stdout
    return re.search(r"PASSWORD_HASH=(\S+)", out).group(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--addresses", type=int, default=500)
    args, server, loadgen = arguments(ap)
    work = tempfile.mkdtemp()
    began = time.monotonic()
    with open(os.path.join(work, "relay.ini"), "w") as f:
        f.write(f"[Status]\nPASSWORD_HASH={password_hash(server)}\n")
    proc, port, page = start_server(server, work, loadgen)
    host, page_port = re.match(r"http://([\d.]+):(\d+)/", page).groups()
    rows = []
    try:
        for _ in range(args.rounds):
            quiet = run_players(loadgen, port, proc.pid, args.players)
            flood = Flood(host, int(page_port), args.addresses)
            started = time.monotonic()
            try:
                flooded = run_players(loadgen, port, proc.pid, args.players)
            finally:
                flood.stop()
            rows.append((quiet, flooded, flood.answers, time.monotonic() - started))
    finally:
        stop_server(proc, work)

    lines = [
        f"Measured {datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC, commit {commit()}, "
        f"{args.players} players, wrong passwords from {args.addresses} loopback addresses, "
        f"{args.rounds} rounds (quiet, then flooded); took {time.monotonic() - began:.0f} s.",
        "",
        "| round | p50 ms quiet / flooded | p99 ms quiet / flooded | deliveries/s quiet / flooded "
        "| guesses answered per s: 401 / 429 / 503 / none |",
        "|---|---|---|---|---|",
    ]
    for i, (quiet, flooded, answers, seconds) in enumerate(rows, 1):
        rate = " / ".join(f"{answers[s] / seconds:.0f}" for s in (401, 429, 503, 0))
        lines.append(f"| {i} | {quiet['p50']:.3f} / {flooded['p50']:.3f} "
                     f"| {quiet['p99']:.3f} / {flooded['p99']:.3f} "
                     f"| {quiet['rate']:.0f} / {flooded['rate']:.0f} | {rate} |")
    ratio = statistics.median(r[1]["p99"] / r[0]["p99"] for r in rows if r[0]["p99"] > 0)
    lines += ["", f"Median of the per-round p99 ratios, flooded to quiet: {ratio:.2f}."]
    block = "\n".join(lines) + "\n"
    write_block("RELIABILITY.md", "guess-flood", block)
    print(block)


if __name__ == "__main__":
    sys.exit(main())
