#!/usr/bin/python3
"""The relay's figures with the status page open in a browser and without it.

Starts one relay server (loopback, status page on a free port) and runs the
load generator's player scenario against it in interleaved rounds, each
round three runs: the page closed; the page's requests alone (one
keep-alive connection asking for /api/state four times a second as the page
does, so the relay serves exactly what it serves an open page, while the
poller itself costs the machine next to nothing); the page open in headless
Chromium on this same machine (which adds the browser's own rendering to the
two cores the relay and the load generator share). Each run's ratio to the
round's closed run is taken for the delivery rate and the p50 and p99
latency; the medians of those ratios are judged against 5 %. Writes the
result block into docs/PERFORMANCE.md (markers "page") and prints it.

Usage: bench/page_open.py BUILD_DIR [--rounds N] [--players N]
Needs Debian's chromium, chromium-driver and python3-selenium (run with
/usr/bin/python3).
"""
import argparse
import datetime
import os
import re
import shutil
import statistics
import subprocess
import sys
import http.client
import json
import tempfile
import threading
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LINE = re.compile(r"^\s+(?P<label>.+?)\s+relay\s+(?P<rate>[\d.]+)\s*(?P<unit>[kM]?)/s\s+"
                  r"p50/p99/p999 (?P<p50>[\d.]+) / (?P<p99>[\d.]+) / [\d.]+ ms.*?"
                  r"server (?P<cpu>[\d.]+) %")
LIMIT = 1.05


def start_server(server, work, loadgen):
    port = subprocess.run([loadgen, "--free-port"], check=True, capture_output=True,
                          text=True).stdout.strip()
    log = open(os.path.join(work, "relay.log"), "w+")
    proc = subprocess.Popen([server, "--port", port, "--users", "254", "--bind", "127.0.0.1",
                             "--settings", os.path.join(work, "relay.ini"),
                             "--max-message-rate", "0", "--status-port", "0"],
                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 10
    page = None
    while time.monotonic() < deadline and page is None:
        time.sleep(0.05)
        log.seek(0)
        m = re.search(r"Status page on (http://127\.0\.0\.1:\d+/)", log.read())
        page = m.group(1) if m else None
    if page is None:
        proc.terminate()
        sys.exit("page_open: the relay server did not print its status page address")
    return proc, int(port), page


def arguments(ap):
    """Parses BUILD_DIR [--rounds N] [--players N] and what the caller added to ap;
    returns the arguments and the paths of the server and the load generator."""
    ap.add_argument("build_dir")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--players", type=int, default=64)
    args = ap.parse_args()
    return (args, os.path.join(args.build_dir, "src", "quorvane-server"),
            os.path.join(args.build_dir, "bench", "quorvane-loadgen"))


def stop_server(proc, work):
    """Ends a server from start_server and removes its folder."""
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
    shutil.rmtree(work, ignore_errors=True)


def commit():
    return subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                          capture_output=True, text=True).stdout.strip() or "none"


def write_block(doc, name, block):
    """Puts block between the markers `name` of docs/<doc>."""
    with tempfile.NamedTemporaryFile("w", delete=False, suffix=".md") as f:
        f.write(block)
    subprocess.run(["bash", os.path.join(ROOT, "scripts", "write-doc-block.sh"),
                    os.path.join(ROOT, "docs", doc), name, f.name], check=True)
    os.unlink(f.name)


def browser(url, work):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1400,1000",
                 f"--user-data-dir={tempfile.mkdtemp(dir=work)}"):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(20)
    driver.get(url)
    # The page is live once it has shown a state from the server.
    WebDriverWait(driver, 20).until(
        lambda d: d.find_element(By.ID, "server-state").text == "running")
    return driver


class Poller:
    """The page's requests without the page: /api/state four times a second
    on one kept-alive connection, asking only for what is new, as app.js does."""

    def __init__(self, url):
        m = re.match(r"http://([\d.]+):(\d+)/", url)
        self.host, self.port = m.group(1), int(m.group(2))
        self.stop = threading.Event()
        self.requests = 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=5)
        events, traffic = 0, 0
        while not self.stop.wait(0.25):
            conn.request("GET", f"/api/state?events_after={events}&traffic_after={traffic}")
            body = conn.getresponse().read()
            state = json.loads(body)
            events = state["last_event_seq"]
            if state["traffic"]:
                traffic = state["traffic"][-1]["t"]
            self.requests += 1
        conn.close()

    def quit(self):
        self.stop.set()
        self.thread.join(10)


def run_players(loadgen, port, pid, players):
    out = subprocess.run([loadgen, "--port", str(port), "--pid", str(pid), "--scenarios", "a",
                          "--players", str(players), "--rounds", "1"],
                         capture_output=True, text=True, timeout=600)
    for line in out.stderr.splitlines():
        m = LINE.match(line)
        if m:
            scale = {"": 1, "k": 1e3, "M": 1e6}[m.group("unit")]
            return {"rate": float(m.group("rate")) * scale, "p50": float(m.group("p50")),
                    "p99": float(m.group("p99")), "cpu": float(m.group("cpu"))}
    sys.exit("page_open: no result line from the load generator:\n" + out.stderr[-2000:])


def main():
    args, server, loadgen = arguments(argparse.ArgumentParser())
    work = tempfile.mkdtemp()
    began = time.monotonic()
    proc, port, page = start_server(server, work, loadgen)
    rows = []
    try:
        for _ in range(args.rounds):
            closed = run_players(loadgen, port, proc.pid, args.players)
            poller = Poller(page)
            try:
                polled = run_players(loadgen, port, proc.pid, args.players)
            finally:
                poller.quit()
            if poller.requests == 0:
                sys.exit("page_open: the poller got no answer from the status page")
            driver = browser(page, work)
            try:
                opened = run_players(loadgen, port, proc.pid, args.players)
            finally:
                driver.quit()
            rows.append((closed, polled, opened))
    finally:
        stop_server(proc, work)

    def median_ratio(column, key):
        return statistics.median(r[column][key] / r[0][key] for r in rows if r[0][key] > 0)

    def verdict(ratio, higher_is_worse=True):
        worse = ratio if higher_is_worse else (1 / ratio if ratio > 0 else 99)
        return "met" if worse <= LIMIT else "missed"

    lines = [
        f"Measured {datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC, commit {commit()}, "
        f"{args.players} players, {args.rounds} rounds (page closed, page's requests alone, "
        f"page open in Chromium, in each); took {time.monotonic() - began:.0f} s.",
        "",
        "| round | deliveries/s closed / requests / browser | p50 ms closed / requests / browser "
        "| p99 ms closed / requests / browser | relay CPU % closed / requests / browser |",
        "|---|---|---|---|---|",
    ]
    for i, r in enumerate(rows, 1):
        lines.append(f"| {i} | " + " / ".join(f"{x['rate']:.0f}" for x in r) + " | " +
                     " / ".join(f"{x['p50']:.3f}" for x in r) + " | " +
                     " / ".join(f"{x['p99']:.3f}" for x in r) + " | " +
                     " / ".join(f"{x['cpu']:.0f}" for x in r) + " |")
    lines += ["", "Medians of the per-round ratios to the page closed (target: within 5 %):", "",
              "| with | deliveries/s | p50 | p99 | relay CPU |", "|---|---|---|---|---|"]
    for column, name in ((1, "the page's requests (the relay's own cost)"),
                         (2, "the page open in Chromium on the same two cores")):
        rate, p50, p99, cpu = (median_ratio(column, k) for k in ("rate", "p50", "p99", "cpu"))
        lines.append(f"| {name} | {rate:.3f} ({verdict(rate, False)}) | {p50:.3f} ({verdict(p50)}) "
                     f"| {p99:.3f} ({verdict(p99)}) | {cpu:.3f} ({verdict(cpu)}) |")
    spread = [r[0]["p99"] for r in rows]
    lines += ["", f"For scale, the p99 of the page-closed runs alone ranged from {min(spread):.3f} to "
              f"{max(spread):.3f} ms over the rounds ({100 * (max(spread) / min(spread) - 1):.0f} %)."]
    block = "\n".join(lines) + "\n"
    write_block("PERFORMANCE.md", "page", block)
    print(block)


if __name__ == "__main__":
    main()
