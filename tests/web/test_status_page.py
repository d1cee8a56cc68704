#!/usr/bin/python3
"""The status page in a real browser against the real console server.

Starts build/<preset>/src/quorvane-server on loopback with its status page,
connects game clients over TCP, drives headless Chromium through Selenium and
checks what an operator sees and does: players appear, move and leave; kick
and ban from the page work; messages to all and to one player, the ban list
with Unban, the chat panel, each player's round-trip time; the welcome and
the announcements set from the page with a live preview; client names and
text stay text; a phone-wide window; an address with credentials in it;
figures greyed when the server stops answering; no console errors (CSP
violations included); and the server refuses a POST from another origin.

Usage:
  test_status_page.py --server PATH                  the tests (ctest runs this)
  test_status_page.py --server PATH --screenshot PNG a dozen moving players, photographed

Chromium, chromedriver or Selenium missing is a failure, not a skip.
"""
import argparse
import json
import math
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
WAIT_S = 10           # the longest any one condition is waited for
SERVER_BINARY = None  # set from the command line

VERSION = struct.pack("<f", 0.1)
HOSTILE_NAME = b"<svg onload=alert(1)>"  # 21 bytes, no terminating zero: all of it is the name


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ServerProcess:
    """The console server with its status page, on loopback, in a temporary folder."""

    def __init__(self, users=16, settings=""):
        self.folder = tempfile.mkdtemp(prefix="quorvane-web-")
        if settings:
            with open(os.path.join(self.folder, "Tarvel-Server.ini"), "w", encoding="utf-8") as f:
                f.write(settings)
        self.game_port = free_port()
        self.lines = []
        self.lock = threading.Lock()
        self.proc = subprocess.Popen(
            [SERVER_BINARY, "--port", str(self.game_port), "--users", str(users),
             "--status-port", "0", "--bind", "127.0.0.1",
             "--settings", os.path.join(self.folder, "Tarvel-Server.ini")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True, encoding="utf-8", errors="replace")
        threading.Thread(target=self._read, daemon=True).start()
        try:
            match = self.wait_line(r"Status page on (http://127\.0\.0\.1:\d+)/")
            self.wait_line(r"Server started on port")
        except AssertionError:
            self.stop()
            raise
        self.url = match.group(1)

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def wait_line(self, pattern, timeout=WAIT_S):
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                for line in self.lines:
                    found = regex.search(line)
                    if found:
                        return found
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        with self.lock:
            seen = "\n".join(self.lines[-30:])
        raise AssertionError(f"server printed no line matching {pattern!r}; last lines:\n{seen}")

    def has_line(self, pattern):
        with self.lock:
            return any(re.search(pattern, line) for line in self.lines)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        self.proc.stdin.close()
        self.proc.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)


class GameClient:
    """A registered player on its own loopback source address (bans hit one address)."""

    def __init__(self, port, name, source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT_S,
                                             source_address=(source, 0))
        try:
            self.slot = self._read_exact(1)[0]
            assert self.slot != 255, "server full"
            self.sock.sendall(VERSION)
            self._read_exact(5)
            self.sock.sendall(name[:21].ljust(21, b"\0"))
        except BaseException:
            self.sock.close()
            raise
        self.closed = threading.Event()
        self.received = b""
        self.received_lock = threading.Condition()  # notified as bytes arrive
        self.sock.settimeout(None)
        threading.Thread(target=self._drain, daemon=True).start()

    def _read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise AssertionError("server closed the connection during registration")
            data += chunk
        return data

    def _drain(self):
        # Reads what the server relays until it closes the connection.
        try:
            while chunk := self.sock.recv(4096):
                with self.received_lock:
                    self.received += chunk
                    self.received_lock.notify_all()
        except OSError:
            pass
        self.closed.set()

    def got(self, data):
        with self.received_lock:
            return data in self.received

    def wait_for(self, data, timeout):
        """Waits, woken by each arrival, until data has been received; false at timeout."""
        with self.received_lock:
            return self.received_lock.wait_for(lambda: data in self.received, timeout)

    def say(self, text):
        """A text message to everyone: slot, kind 24, 64 bytes of Windows-1252 text."""
        self.sock.sendall(bytes([self.slot, 24]) + text[:63].ljust(64, b"\0"))

    def move(self, x, y, z):
        self.sock.sendall(struct.pack("<BB3f", self.slot, 1, x, y, z))

    def close(self):
        # shutdown() first: it sends the FIN and wakes the reader thread,
        # which a bare close() from another thread would do neither.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def start_browser(width=1400, height=1000):
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            raise AssertionError(f"{path} is missing: scripts/install-deps.sh web")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    profile = tempfile.mkdtemp(prefix="quorvane-chromium-")
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--no-first-run",
                f"--user-data-dir={profile}", f"--window-size={width},{height}"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(WAIT_S)
    driver.set_script_timeout(WAIT_S)
    driver.quorvane_profile = profile
    return driver


def phone_viewport(driver):
    """A phone's viewport, 400 by 800 CSS pixels (a desktop window cannot be that narrow)."""
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": 400, "height": 800, "deviceScaleFactor": 1, "mobile": True})


def stop_browser(driver):
    try:
        driver.quit()
    finally:
        shutil.rmtree(driver.quorvane_profile, ignore_errors=True)


def post(url, path, body, headers):
    request = urllib.request.Request(url + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json", **headers})
    try:
        with urllib.request.urlopen(request, timeout=WAIT_S) as response:
            return response.status, response.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def get_state(url):
    with urllib.request.urlopen(url + "/api/state", timeout=WAIT_S) as response:
        return json.load(response)


class PageCase(unittest.TestCase):
    """One server (with SETTINGS) and one browser for all cases of a class; each
    case uses its own players."""

    SETTINGS = ""

    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess(settings=cls.SETTINGS)
        try:
            cls.driver = start_browser()
        except BaseException:
            cls.server.stop()
            raise
        cls.clients = []
        cls.driver.get(cls.server.url + "/")
        cls.wait_until(lambda d: d.find_element(By.ID, "server-state").text == "running")

    @classmethod
    def tearDownClass(cls):
        for client in cls.clients:
            client.close()
        try:
            stop_browser(cls.driver)
        finally:
            cls.server.stop()

    def tearDown(self):
        # Every case leaves the console clean: errors, failed loads and CSP
        # violations are all logged at SEVERE.
        severe = [e for e in self.driver.get_log("browser") if e.get("level") == "SEVERE"]
        self.assertEqual(severe, [], "browser console errors")

    @classmethod
    def wait_until(cls, condition, message=""):
        return WebDriverWait(cls.driver, WAIT_S, poll_frequency=0.1).until(condition, message)

    def connect(self, name, source="127.0.0.1"):
        client = GameClient(self.server.game_port, name, source)
        self.clients.append(client)
        return client

    def shown(self, client, name):
        """Waits until the players table shows this client (not whoever had its slot before)."""
        self.wait_until(lambda d: any(name in r.text for r in self.rows_for(client.slot)))

    def row(self, slot):
        return self.driver.find_element(By.CSS_SELECTOR, f'#players-body tr[data-slot="{slot}"]')

    def rows_for(self, slot):
        return self.driver.find_elements(By.CSS_SELECTOR, f'#players-body tr[data-slot="{slot}"]')

    def mirrored(self, slot):
        """The map's own record of a player (rebuilt on every poll, so read in one go):
        {"drawn", "x", "y", "z", "sx", "sy", "name"} or None."""
        return self.driver.execute_script("""
            const li = document.querySelector(`#map-model li[data-slot="${arguments[0]}"]`);
            if (!li) return null;
            const n = (v) => v === undefined ? null : Number(v);
            return {drawn: li.dataset.drawn === '1', x: n(li.dataset.x), y: n(li.dataset.y), z: n(li.dataset.z),
                    sx: n(li.dataset.sx), sy: n(li.dataset.sy), name: li.textContent};""", slot)

    def event_texts(self):
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#event-log li .text')].map((e) => e.textContent);")

    def act(self, slot, action, minutes=None, reason=None):
        self.row(slot).find_element(By.CSS_SELECTOR, f"button.{action}").click()
        self.wait_until(lambda d: d.find_element(By.ID, "action-dialog").get_attribute("open") is not None)
        if minutes is not None:
            self.driver.find_element(By.ID, "ban-minutes").send_keys(str(minutes))
        if reason is not None:
            self.driver.find_element(By.ID, "ban-reason").send_keys(reason)
        self.driver.find_element(By.ID, "dialog-confirm").click()
        return self.wait_until(lambda d: d.find_element(By.ID, "action-result").text or None)

class StatusPageTest(PageCase):
    """What an operator sees and does on an open server."""

    def test_players_appear_move_and_leave(self):
        client = self.connect(b"Walker")
        slot = client.slot
        self.wait_until(lambda d: self.rows_for(slot), "the new player has no row")
        # Before any position the map lists the player by name instead of drawing it at 0,0.
        self.wait_until(lambda d: f"No position yet: Walker (slot {slot})" in
                        d.find_element(By.ID, "unplaced").text)
        self.assertFalse(self.mirrored(slot)["drawn"])

        self.row(slot).click()  # select from the table: its coordinates show below the map
        for x, y, z in [(125.5, -40.25, 7.0), (-300.0, 812.75, -2.5)]:
            client.move(x, y, z)
            self.wait_until(lambda d: self.mirrored(slot) and self.mirrored(slot)["drawn"]
                            and [self.mirrored(slot)[a] for a in "xyz"] == [x, y, z],
                            f"map does not show ({x}, {y}, {z})")
            self.wait_until(lambda d: d.find_element(By.ID, "selected-coords").get_attribute("textContent") ==
                            f"x {x:.2f}  y {y:.2f}  z {z:.2f}")
        self.assertNotIn(f"(slot {slot})", self.driver.find_element(By.ID, "unplaced").text)

        # Select on the map: a click on empty ground clears, a click on the dot selects.
        # After "Fit everyone" no dot lies within 60 px of the edge.
        canvas = self.driver.find_element(By.ID, "map")
        size = canvas.size
        self.driver.find_element(By.ID, "fit").click()
        ActionChains(self.driver).move_to_element_with_offset(
            canvas, 20 - size["width"] / 2, 20 - size["height"] / 2).click().perform()
        self.wait_until(lambda d: d.find_element(By.ID, "selected-coords").get_attribute("textContent") == "")
        dot = self.mirrored(slot)
        ActionChains(self.driver).move_to_element_with_offset(
            canvas, dot["sx"] - size["width"] / 2, dot["sy"] - size["height"] / 2).click().perform()
        self.wait_until(lambda d: d.find_element(By.ID, "selected-coords").get_attribute("textContent") == "x -300.00  y 812.75  z -2.50")
        self.assertIn(f"Walker (slot {slot})", self.driver.find_element(By.ID, "selection").text)

        # A position that is not a number is listed, not drawn.
        client.move(float("nan"), 1.0, 2.0)
        self.wait_until(lambda d: f"Position not a finite number: Walker (slot {slot})" in
                        d.find_element(By.ID, "unplaced").text)
        self.assertFalse(self.mirrored(slot)["drawn"])

        client.close()
        self.wait_until(lambda d: not self.rows_for(slot), "the player who left still has a row")
        self.wait_until(lambda d: self.mirrored(slot) is None)
        self.assertEqual(self.driver.find_element(By.ID, "selected-coords").get_attribute("textContent"), "")

    def test_client_names_are_text(self):
        cases = [  # bytes sent, text the page must show
            (HOSTILE_NAME, HOSTILE_NAME.decode()),
            (b"<b>bold</b>&amp;", "<b>bold</b>&amp;"),
            (b"J\xf6rg", "Jörg"),  # Windows-1252 as UTF-8
        ]
        for sent, shown in cases:
            with self.subTest(name=shown):
                client = self.connect(sent)
                client.move(10.0 * client.slot, 5.0, 0.0)
                self.wait_until(lambda d: self.rows_for(client.slot))
                self.wait_until(lambda d: self.row(client.slot).find_element(By.CSS_SELECTOR, "td.name")
                                .get_attribute("textContent") == shown)
                self.wait_until(lambda d: any(t == f"{shown} logged in as User {client.slot}"
                                              for t in self.event_texts()))
                self.wait_until(lambda d: (self.mirrored(client.slot) or {}).get("name") == shown)
        # None of it became markup anywhere in the page.
        for tag in ("svg", "img", "body script"):
            self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, tag), [],
                             f"a client name made a <{tag}> element")
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#players-body b, #event-log b"), [])
        for client in self.clients[-len(cases):]:
            client.close()

    def test_kick_and_ban_from_the_page(self):
        # Each player on an address of its own: a ban drops everyone from that address.
        bystander = self.connect(b"Bystander", "127.0.0.31")
        kicked = self.connect(b"Kickme", "127.0.0.32")
        banned = self.connect(b"Banme", "127.0.0.33")
        for client in (bystander, kicked, banned):
            self.wait_until(lambda d, c=client: self.rows_for(c.slot))

        answer = self.act(kicked.slot, "kick")
        self.assertTrue(kicked.closed.wait(WAIT_S), "kicked client still connected")
        self.wait_until(lambda d: f"Kickme (User: {kicked.slot}) kicked. (kicked by the operator)" in self.event_texts())
        self.wait_until(lambda d: not self.rows_for(kicked.slot))
        self.assertIn("ok", self.driver.find_element(By.ID, "action-result").get_attribute("class"), answer)

        answer = self.act(banned.slot, "ban", minutes=5, reason="spamming")
        self.assertTrue(banned.closed.wait(WAIT_S), "banned client still connected")
        self.wait_until(lambda d: any(t.startswith(f"Banned Banme (User: {banned.slot}, 127.0.0.33)")
                                      and t.endswith(": spamming.") for t in self.event_texts()),
                        "no ban line in the page's event log")
        self.assertIn("Banned Banme", answer)
        # The ban holds: that address cannot come back; the bystander stays.
        with self.assertRaises((AssertionError, OSError)):
            GameClient(self.server.game_port, b"Again", "127.0.0.33").close()
        self.assertFalse(bystander.closed.is_set())
        self.assertTrue(self.rows_for(bystander.slot))
        bystander.close()

    def test_a_ban_for_a_player_who_left_spares_whoever_took_the_slot(self):
        cheater = self.connect(b"Cheater", "127.0.0.51")
        self.wait_until(lambda d: self.rows_for(cheater.slot))
        self.row(cheater.slot).find_element(By.CSS_SELECTOR, "button.ban").click()
        self.wait_until(lambda d: d.find_element(By.ID, "action-dialog").get_attribute("open") is not None)
        # While the dialog stands open the cheater leaves and someone else takes the slot.
        cheater.close()
        self.wait_until(lambda d: not self.rows_for(cheater.slot))
        innocent = self.connect(b"Innocent", "127.0.0.52")
        self.assertEqual(innocent.slot, cheater.slot)
        self.driver.find_element(By.ID, "dialog-confirm").click()
        answer = self.wait_until(lambda d: d.find_element(By.ID, "action-result").text or None)
        self.assertIn("Refused (409): That player has left", answer)
        # The refusal came after the server looked: a drop would have begun by then.
        self.wait_until(lambda d: "Innocent" in self.row(innocent.slot).text)
        self.assertFalse(innocent.closed.is_set(), "the player who took the slot was dropped")
        self.assertFalse(self.server.has_line(r"Banned Innocent"), "the wrong player was banned")
        # The refusal is the one console error Chromium logs here (read now, so tearDown sees none).
        severe = [e["message"] for e in self.driver.get_log("browser") if e.get("level") == "SEVERE"]
        self.assertEqual(len(severe), 1, severe)
        self.assertIn("/api/ban", severe[0])
        self.assertIn("409", severe[0])
        innocent.close()

    def test_cross_origin_posts_are_refused(self):
        victim = self.connect(b"Victim", "127.0.0.41")
        self.wait_until(lambda d: self.rows_for(victim.slot))
        token = get_state(self.server.url)["token"]
        host = self.server.url.removeprefix("http://")
        other = f"http://127.0.0.1:{free_port()}"
        bodies = {"/api/kick": {"slot": victim.slot},
                  "/api/ban": {"slot": victim.slot, "minutes": 1, "reason": "x"}}
        cases = [  # path, extra headers, status expected
            ("/api/kick", {"X-Quorvane-Token": token, "Origin": other}, 403),
            ("/api/ban", {"X-Quorvane-Token": token, "Origin": other}, 403),
            ("/api/ban", {"X-Quorvane-Token": token, "Origin": other, "Sec-Fetch-Site": "cross-site"}, 403),
            ("/api/kick", {"X-Quorvane-Token": token, "Origin": "null"}, 403),
            ("/api/kick", {"X-Quorvane-Token": token, "Origin": f"http://{host}",
                           "Sec-Fetch-Site": "cross-site"}, 403),
            ("/api/kick", {"Origin": f"http://{host}"}, 403),
            ("/api/kick", {"X-Quorvane-Token": "0" * 64, "Origin": f"http://{host}"}, 403),
        ]
        for path, headers, expected in cases:
            with self.subTest(path=path, headers=headers):
                status, body = post(self.server.url, path, bodies[path], headers)
                self.assertEqual(status, expected, body)
                self.assertIn("error", json.loads(body))
        # Nothing changed: the player is still there, no kick or ban line.
        time.sleep(0.5)
        self.assertFalse(victim.closed.is_set(), "a refused POST dropped the player")
        self.assertTrue(self.rows_for(victim.slot))
        self.assertFalse(self.server.has_line(r"Victim \(User"), "a refused POST reached the log")
        victim.close()


    def test_message_to_all_and_to_one_player(self):
        listener = self.connect(b"Listener", "127.0.0.61")
        self.shown(listener, "Listener")
        box = self.driver.find_element(By.ID, "say-text")
        box.send_keys("Restart in 5 minutes")
        self.driver.find_element(By.ID, "say-send").click()
        answer = self.wait_until(lambda d: d.find_element(By.ID, "say-result").text or None)
        self.assertIn("Restart in 5 minutes", answer)  # the say command's own line
        self.assertIn("ok", self.driver.find_element(By.ID, "say-result").get_attribute("class"))
        self.wait_until(lambda d: listener.got(b"Restart in 5 minutes"), "the player did not get the text")
        self.assertEqual(box.get_attribute("value"), "")
        # Tell from the player's row answers with the command's own line.
        self.row(listener.slot).find_element(By.CSS_SELECTOR, "button.tell").click()
        self.wait_until(lambda d: d.find_element(By.ID, "action-dialog").get_attribute("open") is not None)
        self.driver.find_element(By.ID, "tell-text").send_keys("only for you")
        self.driver.find_element(By.ID, "dialog-confirm").click()
        answer = self.wait_until(lambda d: d.find_element(By.ID, "action-result").text or None)
        self.assertIn("ok", self.driver.find_element(By.ID, "action-result").get_attribute("class"), answer)
        self.wait_until(lambda d: listener.got(b"only for you"), answer)
        listener.close()

    def test_ban_list_shows_bans_and_unban_lifts_them(self):
        spammer = self.connect(b"Spammer", "127.0.0.71")
        self.shown(spammer, "Spammer")
        self.act(spammer.slot, "ban", minutes=90, reason="chat <b>flood</b>")
        self.assertTrue(spammer.closed.wait(WAIT_S), "banned client still connected")
        selector = '#bans-body tr[data-range="127.0.0.71"]'
        row = self.wait_until(lambda d: (d.find_elements(By.CSS_SELECTOR, selector) or [None])[0])
        cells = [td.text for td in row.find_elements(By.TAG_NAME, "td")]
        self.assertEqual(cells[0], "127.0.0.71")
        self.assertEqual(cells[1], "Spammer")  # the ban keeps the player's name
        self.assertRegex(cells[2], r"^(89|90) min left$")
        self.assertEqual(cells[3], "chat <b>flood</b>")  # text, not markup
        row.find_element(By.CSS_SELECTOR, "button.unban").click()
        answer = self.wait_until(lambda d: d.find_element(By.ID, "bans-result").text or None)
        self.assertIn("127.0.0.71", answer)
        self.assertIn("ok", self.driver.find_element(By.ID, "bans-result").get_attribute("class"))
        self.wait_until(lambda d: not d.find_elements(By.CSS_SELECTOR, selector))
        # Lifted: the address may come back.
        GameClient(self.server.game_port, b"Back", "127.0.0.71").close()
        self.assertFalse(self.driver.find_element(By.ID, "bans-unsaved").is_displayed())

    def test_chat_panel_shows_what_players_say_as_text(self):
        talker = self.connect(b"Talker", "127.0.0.81")
        self.shown(talker, "Talker")
        talker.say(b"<b>hi</b> \xe4\xf6\xfc \x80")  # Windows-1252: a umlaut, o umlaut, u umlaut, euro
        line = self.wait_until(lambda d: (d.find_elements(By.CSS_SELECTOR, "#chat li") or [None])[-1])
        self.assertEqual(line.find_element(By.CSS_SELECTOR, ".text").text, "<b>hi</b> \u00e4\u00f6\u00fc \u20ac")
        self.assertEqual(line.find_element(By.CSS_SELECTOR, ".who").text, f"Talker ({talker.slot})")
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#chat b"), [])
        # The round-trip time comes from the kernel, for a client that sends nothing extra.
        rtt = self.row(talker.slot).find_elements(By.TAG_NAME, "td")[5].text
        self.assertRegex(rtt, r"^\d+(\.\d+)? ms$")
        talker.close()

    def result_says(self, node, text):
        """Waits until the result next to a panel's buttons holds text; returns it."""
        return self.wait_until(lambda d: text in d.find_element(By.ID, node).text
                               and d.find_element(By.ID, node).text, f"no {text!r} in #{node}")

    def test_messages_panel_previews_saves_and_welcomes(self):
        welcome = self.driver.find_element(By.ID, "welcome-text")
        welcome.clear()
        welcome.send_keys("Hi {name} \u2603 in {slot}")
        # The preview follows the typing: filled in for the example player,
        # the snowman (not in Windows-1252) a marked '?'.
        self.wait_until(lambda d: "Hi Player ? in 1" in d.find_element(By.ID, "preview").text,
                        "no preview of the welcome")
        marks = self.driver.find_elements(By.CSS_SELECTOR, "#preview mark.lost")
        self.assertEqual([m.text for m in marks], ["?"])
        self.driver.find_element(By.ID, "welcome-save").click()
        answer = self.result_says("messages-result", "Welcome set:")
        self.assertIn("Hi {name} \u2603 in {slot}", answer)  # the welcome command's own line
        self.assertIn("ok", self.driver.find_element(By.ID, "messages-result").get_attribute("class"))
        self.server.wait_line(r"page 127\.0\.0\.1: welcome Hi \{name\}")
        with open(os.path.join(self.server.folder, "Tarvel-Server.ini"), encoding="utf-8") as f:
            self.assertIn("WELCOME=Hi {name} \u2603 in {slot}", f.read())
        # At once, with no restart: the next player gets it, in Windows-1252.
        newcomer = self.connect(b"Nia", "127.0.0.91")
        self.assertTrue(newcomer.wait_for(f"Hi Nia ? in {newcomer.slot}".encode(), WAIT_S),
                        newcomer.received)
        # Announcements: several lines, each its own group of messages.
        announce = self.driver.find_element(By.ID, "announce-text")
        announce.clear()
        announce.send_keys("Be kind|Restart at 04:00")
        self.wait_until(lambda d: "Announcement 2 of 2:" in d.find_element(By.ID, "preview").text)
        self.driver.find_element(By.ID, "announce-save").click()
        self.result_says("messages-result", "Announcements set: Be kind | Restart at 04:00")
        minutes = self.driver.find_element(By.ID, "announce-minutes")
        minutes.clear()
        minutes.send_keys("soon")
        self.driver.find_element(By.ID, "minutes-save").click()
        self.result_says("messages-result", "whole number")
        self.assertIn("bad", self.driver.find_element(By.ID, "messages-result").get_attribute("class"))
        minutes.clear()
        minutes.send_keys("7")
        self.driver.find_element(By.ID, "minutes-save").click()
        self.result_says("messages-result", "Announcement minutes set: 7")
        # Cleared again: the other cases' players get no welcome and no announcement.
        welcome.clear()
        self.driver.find_element(By.ID, "welcome-save").click()
        self.result_says("messages-result", "Welcome off")
        announce.clear()
        self.driver.find_element(By.ID, "announce-save").click()
        self.result_says("messages-result", "Announcements off")
        newcomer.close()

    def test_cross_origin_posts_are_refused_for_every_action(self):
        token = get_state(self.server.url)["token"]
        other = f"http://127.0.0.1:{free_port()}"
        for path, body in (("/api/say", {"text": "x"}), ("/api/unban", {"address": "127.0.0.1"}),
                           ("/api/tell", {"slot": 1, "connection": 1, "text": "x"})):
            with self.subTest(path=path):
                status, answer = post(self.server.url, path, body,
                                      {"X-Quorvane-Token": token, "Origin": other})
                self.assertEqual(status, 403, answer)
        self.assertFalse(self.server.has_line(r"Said to every player"))


class ModerationPanelTest(PageCase):
    """The moderation panel of a private server: the join code, the players
    waiting in the lobby with Admit, the mutes with Unmute."""

    SETTINGS = "[Access]\nPRIVATE=1\nJOIN_CODE=K7PQ2XMA\nREMEMBER_DAYS=0\n"

    def held_row(self, slot):
        return (self.driver.find_elements(By.CSS_SELECTOR, f'#held-body tr[data-slot="{slot}"]') or [None])[0]

    def test_admit_a_held_player_then_mute_and_unmute_it(self):
        self.wait_until(lambda d: d.find_element(By.ID, "join-code").text == "K7PQ2XMA")
        player = self.connect(b"Waiter", "127.0.0.81")
        other = self.connect(b"Other", "127.0.0.82")
        self.assertTrue(player.wait_for(b"This server is private.", WAIT_S))
        # Held: listed in the lobby with Admit, marked in the players table.
        row = self.wait_until(lambda d: self.held_row(player.slot))
        self.assertEqual([td.text for td in row.find_elements(By.TAG_NAME, "td")][:3],
                         [str(player.slot), "Waiter", "127.0.0.81"])
        self.assertIn("(held)", self.row(player.slot).text)
        row.find_element(By.CSS_SELECTOR, "button.admit").click()
        answer = self.wait_until(lambda d: d.find_element(By.ID, "moderation-result").text or None)
        self.assertIn("Admitted Waiter", answer)
        self.assertTrue(player.wait_for(b"The operator let you in", WAIT_S))
        self.wait_until(lambda d: not self.held_row(player.slot), "the admitted player is still held")
        self.wait_until(lambda d: "(held)" not in self.row(player.slot).text)
        self.server.wait_line(r"page 127\.0\.0\.1: admit " + str(player.slot))
        self.assertIsNotNone(self.held_row(other.slot))  # the other still waits

        # Mute from the players table: the mute list shows it with its reason, as text.
        self.act(player.slot, "mute", minutes=30, reason="caps <i>lock</i>")
        self.assertIn("Muted Waiter", self.driver.find_element(By.ID, "action-result").text)
        selector = '#mutes-body tr[data-range="127.0.0.81"]'
        mute = self.wait_until(lambda d: (d.find_elements(By.CSS_SELECTOR, selector) or [None])[0])
        cells = [td.text for td in mute.find_elements(By.TAG_NAME, "td")]
        self.assertEqual(cells[1], "Waiter")
        self.assertRegex(cells[2], r"^(29|30) min left$")
        self.assertEqual(cells[3], "caps <i>lock</i>")
        mute.find_element(By.CSS_SELECTOR, "button.unmute").click()
        self.wait_until(lambda d: "Mute on 127.0.0.81 lifted" in d.find_element(By.ID, "moderation-result").text)
        self.wait_until(lambda d: not d.find_elements(By.CSS_SELECTOR, selector))
        self.assertTrue(self.driver.find_element(By.ID, "mutes-empty").is_displayed())

        # A fresh join code, shown at once.
        self.driver.find_element(By.ID, "join-code-new").click()
        self.wait_until(lambda d: "New join code" in d.find_element(By.ID, "moderation-result").text)
        self.wait_until(lambda d: d.find_element(By.ID, "join-code").text not in ("", "K7PQ2XMA"))

        # On a phone the panel, with a held player and a mute, fits the width.
        self.act(player.slot, "mute", reason="a reason long enough to need the whole width of a phone")
        self.wait_until(lambda d: d.find_elements(By.CSS_SELECTOR, selector))
        phone_viewport(self.driver)
        self.addCleanup(self.driver.execute_cdp_cmd, "Emulation.clearDeviceMetricsOverride", {})
        layout = self.wait_until(lambda d: d.execute_script("""
            const card = document.querySelector('.moderation-card');
            const admit = document.querySelector('#held-body button.admit');
            const unmute = document.querySelector('#mutes-body button.unmute');
            // Measured once the mute's dialog has closed and the phone width holds.
            if (!admit || !unmute || document.getElementById('action-dialog').open ||
                document.documentElement.clientWidth > 400) return null;
            // What reaches past the width, named in a failure.
            const wide = [...document.querySelectorAll('body *')]
              .filter((e) => e.getBoundingClientRect().right > document.documentElement.clientWidth + 1)
              .map((e) => `${e.tagName}#${e.id}.${e.className}`).slice(0, 8);
            return {viewport: document.documentElement.clientWidth, page: document.documentElement.scrollWidth, wide,
                    wraps: [...card.querySelectorAll('.table-wrap')].map((w) => w.scrollWidth - w.clientWidth),
                    admitRight: admit.getBoundingClientRect().right,
                    unmuteRight: unmute.getBoundingClientRect().right};"""))
        self.assertLessEqual(layout["page"], layout["viewport"], layout)
        self.assertEqual(layout["wraps"], [0, 0], layout)
        self.assertLessEqual(layout["admitRight"], layout["viewport"], layout)
        self.assertLessEqual(layout["unmuteRight"], layout["viewport"], layout)


class OtherWindowsTest(unittest.TestCase):
    """The page in a phone-wide window and at an address with credentials in it."""

    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def open(self, url, phone=False):
        driver = start_browser()
        self.addCleanup(stop_browser, driver)
        if phone:
            phone_viewport(driver)
        driver.get(url)
        wait = WebDriverWait(driver, WAIT_S, poll_frequency=0.1)
        wait.until(lambda d: d.find_element(By.ID, "server-state").text == "running")
        return driver, wait

    def test_phone_shows_players_first_with_actions_in_reach(self):
        client = GameClient(self.server.game_port, b"AVeryLongPlayerName12", "127.0.0.91")
        self.addCleanup(client.close)
        driver, wait = self.open(self.server.url + "/", phone=True)
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, f'#players-body tr[data-slot="{client.slot}"]'))
        layout = driver.execute_script("""
            const top = (id) => document.querySelector(id).getBoundingClientRect().top;
            const wrap = document.querySelector('.players-card .table-wrap');
            const ban = document.querySelector('#players-body button.ban').getBoundingClientRect();
            return {viewport: document.documentElement.clientWidth, page: document.documentElement.scrollWidth,
                    wrapScroll: wrap.scrollWidth, wrapWidth: wrap.clientWidth, banRight: ban.right,
                    players: top('.players-card'), map: top('.map-card'), traffic: top('.traffic-card')};""")
        self.assertLessEqual(layout["viewport"], 400, layout)
        self.assertLess(layout["players"], layout["map"], layout)
        self.assertLess(layout["players"], layout["traffic"], layout)
        self.assertLessEqual(layout["page"], layout["viewport"], layout)
        self.assertLessEqual(layout["wrapScroll"], layout["wrapWidth"], layout)
        self.assertLessEqual(layout["banRight"], layout["viewport"], layout)

    def test_address_with_credentials_works(self):
        plain = self.server.url.removeprefix("http://")
        driver, wait = self.open(f"http://operator:secret@{plain}/")
        client = GameClient(self.server.game_port, b"Seen", "127.0.0.92")
        self.addCleanup(client.close)
        # Later polls keep working: the new player shows up.
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, f'#players-body tr[data-slot="{client.slot}"]'))
        self.assertFalse(driver.find_element(By.ID, "connection-banner").is_displayed())
        severe = [e for e in driver.get_log("browser") if e.get("level") == "SEVERE"]
        self.assertEqual(severe, [])


class ChatOffTest(unittest.TestCase):
    """[Status] CHAT=0: the server keeps nothing players say; the panel says it is off."""

    def test_chat_off_keeps_nothing(self):
        server = ServerProcess(settings="[Status]\nCHAT=0\n")
        self.addCleanup(server.stop)
        talker = GameClient(server.game_port, b"Talker", "127.0.0.93")
        self.addCleanup(talker.close)
        listener = GameClient(server.game_port, b"Listener", "127.0.0.94")
        self.addCleanup(listener.close)
        talker.say(b"not kept")
        # Relayed, so the server has read it.
        self.assertTrue(listener.wait_for(b"not kept", WAIT_S))
        chat = get_state(server.url)["chat"]
        self.assertEqual(chat, {"on": False, "last_seq": 0, "lines": []})
        driver = start_browser()
        self.addCleanup(stop_browser, driver)
        driver.get(server.url + "/")
        WebDriverWait(driver, WAIT_S, poll_frequency=0.1).until(
            lambda d: d.find_element(By.ID, "chat-note").text.startswith("off"))
        self.assertEqual(driver.find_elements(By.CSS_SELECTOR, "#chat li"), [])


class DisconnectionTest(unittest.TestCase):
    """The server goes away under an open page: the page says so."""

    def test_lost_server_is_shown(self):
        server = ServerProcess()
        try:
            driver = start_browser()
        except BaseException:
            server.stop()
            raise
        try:
            wait = WebDriverWait(driver, WAIT_S, poll_frequency=0.1)
            driver.get(server.url + "/")
            wait.until(lambda d: d.find_element(By.ID, "server-state").text == "running")
            self.assertFalse(driver.find_element(By.ID, "connection-banner").is_displayed())
            server.proc.send_signal(signal.SIGTERM)
            server.proc.wait(timeout=WAIT_S)
            wait.until(lambda d: d.find_element(By.ID, "connection-banner").is_displayed())
            self.assertEqual(driver.find_element(By.ID, "server-state").text, "disconnected")
            self.assertIn("retrying", driver.find_element(By.ID, "connection-banner").text)
            # The last figures stay, greyed, with the time of the last answer.
            self.assertIn("stale", driver.find_element(By.TAG_NAME, "body").get_attribute("class"))
            self.assertRegex(driver.find_element(By.ID, "last-answer").text, r"^figures as of \S")
            self.assertLess(float(driver.execute_script(
                "return getComputedStyle(document.querySelector('.layout')).opacity")), 1)
        finally:
            stop_browser(driver)
            server.stop()


def take_screenshot(output):
    """A dozen players moving in circles and talking, one ban and a message
    sent from the page, a welcome and announcements set; the page at
    1400x2080 saved as PNG, and at phone
    width (400x800) beside it as NAME-phone.png."""
    names = [b"Alice", b"Bj\xf6rn", b"Chen", b"Dmitri", b"Esme", b"Farid", b"Greta", b"Hiro",
             b"Ines", b"Jonas", b"Kaja", b"<svg onload=alert(1)>"]
    lines = [b"anyone up for the north pass?", b"on my way", b"gr\xfc\xdfe aus Wien",
             b"<b>not bold</b>", b"lag is fine today", b"meet at the bridge"]
    server = ServerProcess()
    driver = None
    clients = []
    stop = threading.Event()
    try:
        for i, name in enumerate(names):
            clients.append(GameClient(server.game_port, name, f"127.0.0.{10 + i}"))

        def mover():
            t0 = time.monotonic()
            while not stop.is_set():
                t = time.monotonic() - t0
                for i, c in enumerate(clients[:-1]):  # the last one never reports a position
                    if c.closed.is_set():
                        continue
                    r = 150 + 60 * (i % 4)
                    a = t * (0.25 + 0.05 * (i % 3)) + i * math.tau / len(clients)
                    cx, cy = (i % 3 - 1) * 500.0, (i // 6) * 350.0 - 150
                    try:
                        c.move(cx + r * math.cos(a), cy + r * math.sin(a), 20.0 * i + 5 * math.sin(a))
                    except OSError:
                        pass
                stop.wait(0.05)

        threading.Thread(target=mover, daemon=True).start()
        for i, text in enumerate(lines):
            clients[i % 5].say(text)
        token = get_state(server.url)["token"]
        post(server.url, "/api/say", {"text": "Server restart at 22:00 UTC"}, {"X-Quorvane-Token": token})
        griefer = GameClient(server.game_port, b"Griefer", "127.0.0.60")
        griefer_row = next(p for p in get_state(server.url)["players"] if p[0] == griefer.slot)
        post(server.url, "/api/ban", {"slot": griefer.slot, "connection": griefer_row[8], "minutes": 1440,
                                      "reason": "griefing at spawn"}, {"X-Quorvane-Token": token})
        post(server.url, "/api/messages",
             {"welcome": "Welcome {name}! You are player {slot}; {players} of {max} are on. \u263a Have fun",
              "announce": "Be kind to each other.|Server restarts daily at 04:00 UTC.", "minutes": 15},
             {"X-Quorvane-Token": token})
        griefer.close()
        driver = start_browser(1400, 2080)
        driver.get(server.url + "/")
        time.sleep(4)
        # Select one player, so the range circle shows.
        driver.find_element(By.CSS_SELECTOR, f'#players-body tr[data-slot="{clients[1].slot}"]').click()
        driver.find_element(By.ID, "fit").click()
        time.sleep(2)
        driver.save_screenshot(output)
        print(f"status-page screenshot: {output}")
        stop_browser(driver)
        driver = start_browser()
        phone_viewport(driver)
        driver.get(server.url + "/")
        # The players' rows are the phone layout's first part: shot once they are drawn.
        WebDriverWait(driver, WAIT_S).until(lambda d: d.find_elements(By.CSS_SELECTOR, "#players-body tr"))
        phone = re.sub(r"(\.png)?$", "-phone.png", output, count=1)
        driver.save_screenshot(phone)
        print(f"status-page screenshot: {phone}")
    finally:
        stop.set()
        for c in clients:
            c.close()
        if driver:
            stop_browser(driver)
        server.stop()


def main():
    global SERVER_BINARY
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True, help="the quorvane-server executable")
    parser.add_argument("--screenshot", help="write a screenshot of a busy page to this PNG and exit")
    args, rest = parser.parse_known_args()
    SERVER_BINARY = os.path.abspath(args.server)
    if args.screenshot:
        take_screenshot(args.screenshot)
        return 0
    program = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False)
    result = program.result
    # A skipped case is a failure here as in the rest of the suite.
    return 0 if result.wasSuccessful() and not result.skipped else 1


if __name__ == "__main__":
    sys.exit(main())
