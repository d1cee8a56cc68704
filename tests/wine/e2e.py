"""What the end-to-end tests under Wine share: logging with the time since
start, checks that raise Failure, bounded waits, free ports, a look at
listening sockets that opens no connection, and the Wine environment."""

import os
import socket
import time

START = time.monotonic()
_name = "e2e"


class Failure(Exception):
    pass


def name(text):
    """Sets the name every log line starts with."""
    global _name
    _name = text


def log(text):
    print(f"[{_name} {time.monotonic() - START:6.2f}s] {text}", flush=True)


def check(condition, what):
    """Raises Failure(what) unless condition holds."""
    if not condition:
        raise Failure(what)


def wait_until(predicate, timeout, step=0.1):
    """The predicate's first true value within timeout, else its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return value
        time.sleep(step)


def free_port(host="127.0.0.1"):
    """A TCP port that was free a moment ago on host ("" for every interface)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def listening(port, loopback_only=False):
    """True when a socket listens on TCP port (IPv4; with loopback_only, on
    127.0.0.1 itself), seen in /proc so that the check opens no connection
    to the server."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            address, local_port = fields[1].split(":")
            if fields[3] != "0A" or int(local_port, 16) != port:
                continue
            if not loopback_only or address == "0100007F":
                return True
    return False


def wine_env(prefix, display=None):
    """The environment for Wine with this prefix: quiet, no Mono or Gecko
    prompts, and an X display only when one is given."""
    env = dict(os.environ)
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    if display is None:
        env.pop("DISPLAY", None)
    else:
        env["DISPLAY"] = display
    env.pop("WAYLAND_DISPLAY", None)
    return env
