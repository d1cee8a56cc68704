#!/usr/bin/env python3
"""End-to-end test of the Windows download under Wine.

Unpacks the zip into a temporary folder and checks what a user gets:

  1. the zip holds Quorvane.exe, quorvane-server.exe, quorvane-probe.exe and
     README.txt, in one folder, and README.txt has Windows line ends;
  2. the unpacked quorvane-server.exe starts on a free loopback port;
  3. the unpacked quorvane-probe.exe registers with it (exit status 0) and
     the server's log shows the probe's login and its quit;
  4. quorvane-probe.exe against a port where nothing listens exits with the
     "refused" status 3;
  5. "exit" on the server's standard input ends it with status 0.

Every wait is bounded; the server is ended (killed as a last resort) and the
folder removed at the end. The result of each check goes to a JUnit XML
report (--report) that the CI summary counts.

Usage: zip_e2e.py --zip FILE.zip --prefix WINEPREFIX --report OUT.xml
Exit status 0 when every check passed.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile
from xml.sax.saxutils import escape, quoteattr

import e2e
from e2e import Failure, check, free_port, listening, log, wait_until, wine_env

PROGRAMS = ["Quorvane.exe", "quorvane-server.exe", "quorvane-probe.exe"]
e2e.name("zip-e2e")


class Run:
    """The checks in order; each one's outcome goes to the report."""

    def __init__(self):
        self.cases = []  # (name, seconds, failure text or None)

    def case(self, name, fn):
        started = time.monotonic()
        try:
            fn()
            self.cases.append((name, time.monotonic() - started, None))
            log(f"ok   {name}")
            return True
        except (Failure, OSError, subprocess.SubprocessError, zipfile.BadZipFile) as error:
            self.cases.append((name, time.monotonic() - started, str(error)))
            log(f"FAIL {name}: {error}")
            return False

    def skipped_after(self, names, reason):
        # A check that could not run because an earlier one failed fails too.
        for name in names:
            self.cases.append((name, 0.0, f"not run: {reason}"))
            log(f"FAIL {name}: not run: {reason}")

    def write_report(self, path):
        failures = sum(1 for _, _, f in self.cases if f)
        lines = ['<?xml version="1.0" encoding="UTF-8"?>',
                 f'<testsuite name="windows_zip" tests="{len(self.cases)}" '
                 f'failures="{failures}" errors="0" skipped="0">']
        for name, seconds, failure in self.cases:
            lines.append(f'  <testcase classname="WindowsZip" name={quoteattr(name)} '
                         f'time="{seconds:.3f}">')
            if failure:
                lines.append(f"    <failure message={quoteattr(failure)}>{escape(failure)}"
                             "</failure>")
            lines.append("  </testcase>")
        lines.append("</testsuite>")
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        return failures == 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zip", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--report", required=True)
    args = parser.parse_args()
    env = wine_env(args.prefix)
    run = Run()
    work = tempfile.mkdtemp(prefix="quorvane-zip-")
    server = None
    state = {}
    try:
        def contents():
            with zipfile.ZipFile(args.zip) as z:
                names = z.namelist()
                folders = {n.split("/")[0] for n in names}
                check(len(folders) == 1 and all("/" in n for n in names),
                      f"the zip's files are not in one folder: {names}")
                files = sorted(n.split("/", 1)[1] for n in names)
                check(files == sorted(PROGRAMS + ["README.txt"]),
                      f"the zip holds {files}")
                z.extractall(work)
                state["dir"] = os.path.join(work, folders.pop())
            with open(os.path.join(state["dir"], "README.txt"), "rb") as f:
                text = f.read()
            lines = text.split(b"\n")[:-1]
            check(lines and all(line.endswith(b"\r") for line in lines),
                  "README.txt does not have Windows line ends throughout")
            check(b"quorvane-probe.exe" in text and b"Tarvel-Server.ini" in text,
                  "README.txt does not name the probe and the settings file")

        if not run.case("zip holds the three programs and README.txt", contents):
            run.skipped_after(["server starts", "probe registers", "probe refused",
                               "server exits"], "the zip could not be unpacked")
            return run.write_report(args.report)

        port = free_port()
        output_path = os.path.join(work, "server-output.txt")

        def server_starts():
            nonlocal server
            with open(output_path, "wb") as out:
                server = subprocess.Popen(
                    ["wine", "quorvane-server.exe", "--bind", "127.0.0.1", "--port", str(port),
                     "--users", "4"],
                    cwd=state["dir"], env=env, stdin=subprocess.PIPE, stdout=out,
                    stderr=subprocess.STDOUT)
            up = wait_until(
                lambda: listening(port, loopback_only=True) or server.poll() is not None, 60)
            check(up, "quorvane-server.exe did not listen within 60 s")
            check(server.poll() is None, f"quorvane-server.exe ended with {server.returncode}")

        def server_output():
            with open(output_path, "rb") as f:
                return f.read().decode("utf-8", "replace")

        def probe(*probe_args):
            result = subprocess.run(["wine", "quorvane-probe.exe", *probe_args],
                                    cwd=state["dir"], env=env, capture_output=True,
                                    timeout=90)
            return result.returncode, result.stdout.decode("utf-8", "replace")

        def probe_registers():
            code, out = probe("--name", "zipcheck", "127.0.0.1", str(port))
            check(code == 0, f"quorvane-probe.exe ended with {code}:\n{out}")
            check("The server works" in out and "4 slots" in out, f"unexpected words:\n{out}")
            check(wait_until(lambda: "zipcheck (User: 1) kicked. (quit)" in server_output(), 10),
                  f"the server's log shows no login and quit of the probe:\n{server_output()}")
            check("zipcheck logged in as User 1" in server_output(), server_output())

        def probe_refused():
            code, out = probe("--timeout", "10", "127.0.0.1", str(free_port()))
            check(code == 3, f"quorvane-probe.exe ended with {code}, not 3:\n{out}")
            check("Nothing listens on" in out, f"unexpected words:\n{out}")

        def server_exits():
            server.stdin.write(b"exit\r\n")
            server.stdin.flush()
            server.stdin.close()
            server.wait(timeout=30)
            check(server.returncode == 0, f"quorvane-server.exe ended with {server.returncode}")

        if run.case("server starts", server_starts):
            run.case("probe registers", probe_registers)
            run.case("probe refused", probe_refused)
            run.case("server exits", server_exits)
        else:
            run.case("probe refused", probe_refused)
            run.skipped_after(["probe registers", "server exits"], "the server did not start")
        return run.write_report(args.report)
    finally:
        if server is not None and server.poll() is None:
            server.kill()
            server.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
