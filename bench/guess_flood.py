#!/usr/bin/python3
"""The players' latency with the status page under a password-guess flood.

Starts one relay server (loopback, status page with a password on a free
port) and runs the load generator's player scenario against it in rounds of
three runs: quiet; while requests without a password arrive from many
loopback addresses (127.0.x.y, one connection at a time each, each answer
read before the next: the same connections, but no key derivation); and
while wrong passwords arrive the same way. The key derivation runs off the
relay's thread, so the guess flood should cost the players about what the
same flood without passwords costs. Writes the result block into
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
    """Wrong passwords (or, with guess False, no password) from `addresses`
    loopback addresses until stopped;
    counts the answers by status (0: closed unanswered, as beyond the page's
    connection ceiling, or no answer within 10 s)."""

    def __init__(self, host, port, addresses, guess):
        self.host, self.port = host, port
        self.authorization = f"Authorization: {WRONG}\r\n" if guess else ""
        self.sources = [f"127.0.{1 + i // 250}.{1 + i % 250}" for i in range(addresses)]
        self.answers = collections.Counter()
        self.loop = asyncio.new_event_loop()
        self.stopping = None
        self.thread = threading.Thread(target=self.loop.run_until_complete, args=(self.run(),),
                                       daemon=True)
        self.thread.start()

    async def guesser(self, source):
        request = (f"GET /api/state HTTP/1.1\r\nHost: {self.host}:{self.port}\r\n"
                   f"{self.authorization}Connection: close\r\n\r\n").encode()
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
    load = os.getloadavg()[0]
    with open(os.path.join(work, "relay.ini"), "w") as f:
        f.write(f"[Status]\nPASSWORD_HASH={password_hash(server)}\n")
    proc, port, page = start_server(server, work, loadgen)
    host, page_port = re.match(r"http://([\d.]+):(\d+)/", page).groups()
    rows = []
    try:
        for _ in range(args.rounds):
            runs = [run_players(loadgen, port, proc.pid, args.players)]
            for guess in (False, True):
                flood = Flood(host, int(page_port), args.addresses, guess)
                started = time.monotonic()
                try:
                    runs.append(run_players(loadgen, port, proc.pid, args.players))
                finally:
                    flood.stop()
                runs.append({s: n / (time.monotonic() - started) for s, n in flood.answers.items()})
            rows.append(runs)
    finally:
        stop_server(proc, work)

    lines = [
        f"Measured {datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC, commit {commit()}, "
        f"{args.players} players, wrong passwords from {args.addresses} loopback addresses, "
        f"{args.rounds} rounds; took {time.monotonic() - began:.0f} s; "
        f"load average {load:.1f} on {os.cpu_count()} cores at the start.",
        "",
        "Per run: quiet / flood without passwords / guess flood. Flood answers per second: "
        "401 / 429 / 503 / closed unanswered (beyond the page's connection ceiling).",
        "",
        "| round | p50 ms | p99 ms | deliveries/s | relay CPU % | answers/s, no passwords "
        "| answers/s, guesses |",
        "|---|---|---|---|---|---|---|",
    ]
    for i, (quiet, plain, plain_answers, guessed, guess_answers) in enumerate(rows, 1):
        runs = (quiet, plain, guessed)
        cells = [" / ".join(f"{r[key]:{form}}" for r in runs)
                 for key, form in (("p50", ".3f"), ("p99", ".3f"), ("rate", ".0f"), ("cpu", ".0f"))]
        cells += [" / ".join(f"{a.get(s, 0):.0f}" for s in (401, 429, 503, 0))
                  for a in (plain_answers, guess_answers)]
        lines.append(f"| {i} | " + " | ".join(cells) + " |")

    def median_ratio(column):
        return statistics.median(r[column]["p99"] / r[0]["p99"] for r in rows if r[0]["p99"] > 0)

    lines += ["", f"Medians of the per-round p99 ratios to quiet: flood without passwords "
              f"{median_ratio(1):.2f}, guess flood {median_ratio(3):.2f}."]
    block = "\n".join(lines) + "\n"
    write_block("RELIABILITY.md", "guess-flood", block)
    print(block)


if __name__ == "__main__":
    sys.exit(main())
