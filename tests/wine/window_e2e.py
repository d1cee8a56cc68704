#!/usr/bin/env python3
"""End-to-end test of Quorvane.exe under Wine on a private Xvfb display.

Drives the real window with xdotool and plays the game clients from the
Linux side over 127.0.0.1:

  1. types a free port and a user count into the window, presses Return
     (the default button, Start);
  2. two clients register and one relays a kind-0 message to the other;
  3. the settings file beside the exe holds PORT and MAXUSERS; the remote
     console (an [Rcon] password hash in that file) answers `list` with
     both players;
  4. Return again (Stop): the listener goes away, both clients get exactly
     "/qui", then end of stream; Return once more (Start): two more clients register and relay;
  5. the system menu opens the about box; a fifth client registers and
     relays while it is open; Escape closes it;
  6. optionally a screenshot of the window (--screenshot FILE);
  7. Escape closes the window: every client gets exactly "/qui", then end
     of stream, and the process ends with status 0 within a few seconds.

Every wait is bounded. Wine processes already running in the prefix are
ended first (wineserver -k); whatever the test started is stopped at the
end (Wine processes of the prefix, then the X server).

Usage: window_e2e.py --exe Quorvane.exe --prefix WINEPREFIX [--users N]
                     [--screenshot OUT.png] [--keep-dir]
Exit status 0 when every check passed.
"""

import argparse
import base64
import hashlib
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

import e2e
from e2e import Failure, free_port, listening, log, wait_until, wine_env

CAPTION = "Quorvane Multiplayer 0.1a Server"
ABOUT_CAPTION = "Info \u00fcber Quorvane"
SETTINGS_FILE = "Tarvel-Server.ini"
VERSION_BYTES = bytes([0xCD, 0xCC, 0xCC, 0x3D])  # 0.1f, little-endian
NAME_LENGTH = 21
TEXT_KIND = 24
TEXT_LENGTH = 66
SHUTDOWN_NOTICE = b"/qui"
RCON_PASSWORD = "wine rcon pw"


e2e.name("window-e2e")


def check(condition, what):
    """Each check here names what holds; it is logged when it passes."""
    e2e.check(condition, what)
    log(f"ok: {what}")


# --- X server and Wine -------------------------------------------------------


def start_xvfb():
    """Starts a private Xvfb on a free display; returns (process, ':N')."""
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + 15
    os.set_blocking(read_end, False)
    while time.monotonic() < deadline and not number.endswith(b"\n"):
        try:
            chunk = os.read(read_end, 16)
        except BlockingIOError:
            time.sleep(0.05)
            continue
        if not chunk:
            break
        number += chunk
    os.close(read_end)
    if not number.strip():
        proc.kill()
        raise Failure("Xvfb did not start")
    return proc, ":" + number.decode().strip()


WINE_FONTS = "/usr/share/wine/fonts"


def restart_wineserver(env):
    """Ends every Wine process of the prefix. Wine keeps one desktop process
    per prefix and server; one started for console programs without a
    display would give this test's window no X11 driver."""
    subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=30)
    subprocess.run(["wineserver", "-w"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=30)


def prepare_prefix(env):
    """Makes the window look like it does on Windows: Wine's own fonts
    (Tahoma for "MS Shell Dlg", Marlett for the caption buttons), which this
    Wine does not pick up from its data directory by itself, go into the
    prefix's Fonts folder; and Wine draws the window frame itself, since no
    window manager runs on the display."""
    fonts = os.path.join(env["WINEPREFIX"], "drive_c", "windows", "Fonts")
    if os.path.isdir(WINE_FONTS) and os.path.isdir(fonts):
        for name in os.listdir(WINE_FONTS):
            target = os.path.join(fonts, name)
            if not os.path.exists(target):
                shutil.copyfile(os.path.join(WINE_FONTS, name), target)
    user_reg = os.path.join(env["WINEPREFIX"], "user.reg")
    try:
        with open(user_reg, encoding="utf-8", errors="replace") as f:
            if '"Managed"="N"' in f.read():
                return
    except OSError:
        pass
    subprocess.run(["wine", "reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v", "Managed",
                    "/d", "N", "/f"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=120, check=True)


def xdotool(env, *args, timeout=15):
    result = subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True,
                            timeout=timeout)
    return result.returncode, result.stdout.strip()


def find_window(env, caption, timeout):
    def search():
        code, out = xdotool(env, "search", "--name", caption)
        return out.split()[0] if code == 0 and out else None

    return wait_until(search, timeout, step=0.25)


def focus(env, window):
    """Gives the window the keyboard focus. A window Wine has only just
    mapped refuses it for a moment (xdotool exits with 1, and keys typed
    then go nowhere): asked again until it takes it, for a bounded time."""
    took = wait_until(lambda: xdotool(env, "windowfocus", "--sync", window)[0] == 0, 10)
    e2e.check(took, "the window takes the keyboard focus")


def press(env, window, *keys):
    """Focuses the window, then sends keys to the focused control."""
    focus(env, window)
    xdotool(env, "key", "--delay", "50", *keys)


# --- Network -----------------------------------------------------------------


class Client:
    """A game client with bounded reads."""

    def __init__(self, port, name):
        self.name = name
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.slot = None

    def read(self, n, timeout=5.0):
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(n - len(data))
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
        return data

    def silent(self, timeout=0.3):
        """Nothing arrives and the connection stays open for timeout seconds."""
        self.sock.settimeout(timeout)
        try:
            self.sock.recv(1, socket.MSG_PEEK)
            return False  # a byte or the end of the stream
        except socket.timeout:
            return True
        except OSError:
            return False

    def read_to_end(self, timeout=10.0):
        """Everything until end of stream; (bytes, True when the end came)."""
        data = b""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return data, False
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                return data, False
            except ConnectionResetError:
                return data, True
            if not chunk:
                return data, True
            data += chunk

    def register(self, expected_slot, users):
        slot = self.read(1)
        check(slot == bytes([expected_slot]), f"{self.name}: slot byte {expected_slot} (got {slot!r})")
        self.slot = expected_slot
        self.sock.sendall(VERSION_BYTES)
        capacity = self.read(5)
        digits = str(users).encode()[:5]
        check(capacity == (digits + b"\0" * 5)[:5], f"{self.name}: capacity {capacity!r}")
        self.sock.sendall(self.name.encode().ljust(NAME_LENGTH, b"\0"))

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def expect_connect_notice(client, slot):
    notice = client.read(TEXT_LENGTH)
    check(len(notice) == TEXT_LENGTH and notice[0] == 0 and notice[1] == TEXT_KIND
          and f"User {slot} connected.".encode() in notice,
          f"{client.name}: connect notice of user {slot}")


def relay(sender, receiver):
    message = bytes([sender.slot, 0]) + bytes(range(100, 120))  # kind 0: 22 bytes
    sender.sock.sendall(message)
    got = receiver.read(len(message))
    check(got == message, f"{sender.name} -> {receiver.name}: 22-byte kind-0 message unchanged")
    check(sender.silent(), f"{sender.name}: its own kind-0 message does not come back")


def register_pair(port, users, first, second, clients):
    """Registers two new clients in slots 1 and 2 and relays one message
    from the first to the second; both are added to clients."""
    x, y = Client(port, first), Client(port, second)
    clients += [x, y]
    x.register(1, users)
    y.register(2, users)
    expect_connect_notice(x, 2)
    relay(x, y)
    return x, y


# --- Remote console ------------------------------------------------------------


def password_hash(password, iterations=1000):
    """A settings-file password hash: PBKDF2-HMAC-SHA256 with a random salt
    (few iterations: the test's own password)."""
    salt = os.urandom(16)
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations, 32)
    return "pbkdf2-sha256${}${}${}".format(iterations, base64.b64encode(salt).decode(),
                                           base64.b64encode(key).decode())


class Rcon:
    """A Source RCON client with bounded reads: packets are a little-endian
    size, id and type, then the body and two NULs."""

    AUTH, EXEC, VALUE = 3, 2, 0

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)

    def send(self, ident, kind, body):
        payload = struct.pack("<ii", ident, kind) + body.encode() + b"\0\0"
        self.sock.sendall(struct.pack("<i", len(payload)) + payload)

    def receive(self, timeout=10.0):
        """(id, type, body) of the next packet, or None."""
        deadline = time.monotonic() + timeout

        def exactly(n):
            data = b""
            while len(data) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.sock.settimeout(left)
                try:
                    chunk = self.sock.recv(n - len(data))
                except (socket.timeout, OSError):
                    return None
                if not chunk:
                    return None
                data += chunk
            return data

        head = exactly(4)
        if head is None:
            return None
        size = struct.unpack("<i", head)[0]
        if not 10 <= size <= 4106:
            return None
        rest = exactly(size)
        if rest is None:
            return None
        ident, kind = struct.unpack("<ii", rest[:8])
        return ident, kind, rest[8:-2].decode("utf-8", "replace")

    def login(self, password):
        """True when the password is taken (the answer to AUTH carries its id)."""
        self.send(1, self.AUTH, password)
        for _ in range(3):
            packet = self.receive()
            if packet is None:
                return False
            if packet[1] == 2:  # the AUTH answer
                return packet[0] == 1
        return False

    def command(self, line):
        """The whole answer to line: the bodies of its packets, up to the echo
        of the empty packet sent after it."""
        self.send(2, self.EXEC, line)
        self.send(3, self.VALUE, "")
        body = ""
        while True:
            packet = self.receive()
            if packet is None:
                return None
            if packet[0] == 3:
                return body
            if packet[0] == 2:
                body += packet[2]

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def read_settings(path):
    """(file bytes, {KEY: value} of the Settings section); empty when missing."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        return b"", {}
    section, values = None, {}
    for line in raw.decode("latin-1").splitlines():
        line = line.strip()
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1].strip().lower()
        elif "=" in line and section == "settings":
            key, value = line.split("=", 1)
            values[key.strip().upper()] = value.strip()
    return raw, values


# --- The test ----------------------------------------------------------------


def run(args, env, workdir):
    exe = os.path.join(workdir, "Quorvane.exe")
    shutil.copy2(args.exe, exe)
    port = free_port("")  # the window listens on every interface
    users = args.users
    log(f"work dir {workdir}, port {port}, users {users}")
    # The server listens on loopback only: the settings file's Limits
    # section says so before the program starts. The remote console runs on
    # loopback with a password. MAP_PORT is set, so the
    # window does not ask whether to map the port.
    rcon_port = free_port("127.0.0.1")
    with open(os.path.join(workdir, SETTINGS_FILE), "wb") as f:
        f.write(b"[Limits]\r\nBIND=127.0.0.1\r\n[Network]\r\nMAP_PORT=0\r\n")
        f.write(f"[Rcon]\r\nPORT={rcon_port}\r\nPASSWORD_HASH={password_hash(RCON_PASSWORD)}\r\n"
                .encode())

    proc = subprocess.Popen(["wine", exe], cwd=workdir, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    clients = []
    try:
        window = find_window(env, CAPTION, timeout=60)
        check(window is not None, "window found by its caption")

        # The window writes both fields back while it initialises: once the
        # file is there, the dialog is ready for input.
        settings = os.path.join(workdir, SETTINGS_FILE)
        check(wait_until(lambda: "MAXUSERS" in read_settings(settings)[1], 30),
              "initialisation wrote the settings file")

        # The Port field has the focus (first tab stop). Every edit is saved,
        # so the file shows when the typing has arrived.
        focus(env, window)
        xdotool(env, "type", "--delay", "30", str(port))
        check(wait_until(lambda: read_settings(settings)[1].get("PORT") == str(port), 10),
              f"typed port saved: PORT={port}")
        xdotool(env, "key", "Tab")
        xdotool(env, "type", "--delay", "30", str(users))
        check(wait_until(lambda: read_settings(settings)[1].get("MAXUSERS") == str(users), 10),
              f"typed user count saved: MAXUSERS={users}")
        xdotool(env, "key", "Return")
        check(wait_until(lambda: listening(port), 15), f"Start: listening on port {port}")

        a, b = register_pair(port, users, "alice", "bob", clients)
        relay(b, a)

        raw, values = read_settings(settings)
        log(f"{SETTINGS_FILE}: {raw!r}")
        check(values.get("PORT") == str(port), f"settings file: PORT={port}")
        check(values.get("MAXUSERS") == str(users), f"settings file: MAXUSERS={users}")

        # The remote console runs the window's own list, on the dialog's thread.
        check(wait_until(lambda: listening(rcon_port), 15), f"remote console on port {rcon_port}")
        rcon = Rcon(rcon_port)
        try:
            check(rcon.login(RCON_PASSWORD), "remote console: the password is taken")
            answer = rcon.command("list")
            log(f"remote console answered list: {answer!r}")
            check(answer is not None and "alice" in answer and "bob" in answer,
                  "remote console: list names alice and bob")
        finally:
            rcon.close()

        # Return presses the default button again: Stop.
        press(env, window, "Return")
        check(wait_until(lambda: not listening(port), 15), "Stop: the listener is closed")
        for client in (a, b):
            data, ended = client.read_to_end(timeout=10)
            check(data == SHUTDOWN_NOTICE and ended,
                  f"Stop: {client.name} gets exactly {SHUTDOWN_NOTICE!r} then end of stream "
                  f"(got {data!r})")
            clients.remove(client)
            client.close()

        press(env, window, "Return")
        check(wait_until(lambda: listening(port), 15), "Start again: listening")
        c, d = register_pair(port, users, "carol", "dave", clients)

        # The about box from the system menu (Alt+Space, then its entry's
        # access key); the relay keeps working while it is open.
        press(env, window, "alt+space", "i")
        about = find_window(env, ABOUT_CAPTION, timeout=10)
        check(about is not None, "system menu entry opens the about box")
        e = Client(port, "erin")
        clients.append(e)
        e.register(3, users)
        expect_connect_notice(c, 3)
        expect_connect_notice(d, 3)
        relay(e, c)
        read_kind0 = d.read(22)
        check(len(read_kind0) == 22 and read_kind0[0] == 3, "dave got erin's message too")
        press(env, about, "Escape")
        check(wait_until(lambda: find_window(env, ABOUT_CAPTION, 0) is None, 10),
              "Escape closes the about box")

        if args.screenshot:
            time.sleep(1.0)  # let the lists repaint
            os.makedirs(os.path.dirname(os.path.abspath(args.screenshot)), exist_ok=True)
            subprocess.run(["import", "-window", window, args.screenshot], env=env,
                           timeout=30, check=True)
            log(f"screenshot written to {args.screenshot}")

        # Escape is the dialog's Cancel: the window closes, the program ends.
        closed_at = time.monotonic()
        press(env, window, "Escape")
        for client in clients:
            data, ended = client.read_to_end(timeout=10)
            check(data == SHUTDOWN_NOTICE and ended,
                  f"{client.name}: exactly {SHUTDOWN_NOTICE!r} then end of stream (got {data!r})")
        try:
            status = proc.wait(timeout=max(1.0, closed_at + 10 - time.monotonic()))
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end within 10 s of closing the window")
        log(f"program ended {time.monotonic() - closed_at:.2f} s after Escape")
        check(status == 0, f"exit status 0 (got {status})")
    except Exception:
        # What the screen showed when it went wrong.
        shot = os.path.join(workdir, "failure.png")
        subprocess.run(["import", "-window", "root", shot], env=env, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        log(f"screen at failure: {shot}")
        raise
    finally:
        for client in clients:
            client.close()
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=10)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", required=True)
    parser.add_argument("--prefix", required=True, help="WINEPREFIX to use (created if missing)")
    parser.add_argument("--users", type=int, default=8)
    parser.add_argument("--screenshot", help="write a PNG of the running window here")
    parser.add_argument("--keep-dir", action="store_true", help="keep the temporary directory")
    args = parser.parse_args()
    args.exe = os.path.abspath(args.exe)
    args.prefix = os.path.abspath(args.prefix)
    if args.screenshot:
        args.screenshot = os.path.abspath(args.screenshot)

    xvfb, display = start_xvfb()
    env = wine_env(args.prefix, display)
    workdir = tempfile.mkdtemp(prefix="quorvane-window-")
    log(f"Xvfb on {display}")
    try:
        restart_wineserver(env)
        prepare_prefix(env)
        run(args, env, workdir)
        log("PASS")
        return 0
    except (Failure, subprocess.SubprocessError, OSError) as e:
        log(f"FAIL: {e}")
        args.keep_dir = True  # for the post-mortem
        return 1
    finally:
        subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)
        xvfb.terminate()
        try:
            xvfb.wait(timeout=10)
        except subprocess.TimeoutExpired:
            xvfb.kill()
        if args.keep_dir:
            log(f"kept {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
