"""The front panel page in headless Chromium against a running node.

The runner (valvenode-sim --panel PORT) serves the page and its API; a
Modbus master (pymodbus, Debian's python3-pymodbus) keeps one session open on
the node's pseudo-terminal for the whole run. Each test acts on the page as a
person would (keys on a slider, clicks on a switch or a button) and judges
the result twice: on the page, and in what the node answers over Modbus.

Every wait is for a condition, with a generous time-out (PANEL_TIMEOUT
seconds, default 60): the node runs in real time, and on a loaded machine
everything takes longer but still happens.

Usage: test_panel.py --sim BUILD/valvenode-sim --root SOURCE_TREE --work DIR
With PANEL_SCREENSHOT=FILE (relative to the source tree) the page is saved
as a PNG at the end (docs/images/front-panel.png in the README)."""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

try:
    from pymodbus.client import ModbusSerialClient
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError as e:
    sys.exit("front panel test: %s (scripts/setup.sh installs python3-selenium, chromium, chromium-driver and "
             "python3-pymodbus; run it with Debian's /usr/bin/python3)" % e)

ARGS = None
TIMEOUT = float(os.environ.get("PANEL_TIMEOUT", "60"))
SLID = 5.0  # how far the slider test moves the second thermometer
SLAVE = 3

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from dallas_crc import crc8  # noqa: E402


class Thermometer:
    """One board-file entry: its ROM code in the project's notation and in
    the bytes the node's ROM registers carry."""

    def __init__(self, entry, serial, temperature):
        self.entry = entry
        self.temperature = temperature
        self.bus_bytes = bytes([0x28] + [(serial >> (8 * k)) & 0xFF for k in range(6)])
        self.bus_bytes += bytes([crc8(self.bus_bytes)])
        self.rom = "28-%012x-%02x" % (serial, self.bus_bytes[7])


# Constant temperatures, exact at the node's 9-bit resolution, so that each
# reading is known; the last one follows a profile so that the chart and the
# relay bits move (it is only looked at, never judged by value).
THERMOMETERS = [Thermometer(0, 0x00000A1B2C3D, 21.0), Thermometer(1, 0x0000001F00A2, 23.5),
                Thermometer(2, 0x00000B0C0D0E, 18.0), Thermometer(3, 0x000000C0FFEE, None)]


def board_file(path):
    with open(path, "w") as f:
        for t in THERMOMETERS:
            f.write('[[sensor]]\nrom = "%s"\n' % t.rom)
            if t.temperature is None:
                f.write('temperature = { table = [[0, 18.0], ["15s", 23.0], ["30s", 18.0]], repeat = true }\n\n')
            else:
                f.write("temperature = %.1f\n\n" % t.temperature)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, condition, timeout=None, poll=0.1):
    """Polls condition() until it returns something true; fails naming what."""
    deadline = time.monotonic() + (timeout or TIMEOUT)
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = condition()
            if value:
                return value
        except (OSError, ValueError, KeyError, WebDriverException) as e:
            last_error = e
        time.sleep(poll)
    raise AssertionError("timed out after %.0f s waiting for %s%s" % (
        timeout or TIMEOUT, what, " (last error: %s)" % last_error if last_error else ""))


class Node:
    """The runner with its panel, its pseudo-terminal and its log."""

    def __init__(self, sim, work, extra=()):
        self.work = work
        self.tty = os.path.join(work, "tty")
        self.board = os.path.join(work, "board.toml")
        board_file(self.board)
        self.log_path = os.path.join(work, "node.log")
        self.proc = None
        self.log = None
        self.token = None
        # A port found free can be taken before the runner binds it: try
        # another one then.
        for _ in range(5):
            self.port = free_port()
            if self.log:
                self.log.close()
            self.log = open(self.log_path, "w")
            self.proc = subprocess.Popen(
                [sim, "--board", self.board, "--pty", self.tty, "--panel", str(self.port), "--realtime",
                 "--no-status", *extra], stdout=self.log, stderr=subprocess.STDOUT)
            try:
                wait_for("the panel on port %d" % self.port, self.panel_up)
                return
            except AssertionError:
                if self.proc.poll() is None:
                    raise AssertionError("the panel does not answer; the runner said:\n" + self.output())
                if "port" not in self.output():
                    raise AssertionError("the runner ended with status %d:\n%s" % (self.proc.returncode,
                                                                                  self.output()))
        raise AssertionError("no free port for the panel:\n" + self.output())

    def panel_up(self):
        if self.proc.poll() is not None:
            raise AssertionError("the runner ended with status %d:\n%s" % (self.proc.returncode, self.output()))
        # The runner's line with the panel's address gives its token, if any.
        said = re.search(r"front panel on http://\S+?/(\?token=(\S+))?(\s|$)", self.output())
        if not said:
            return False
        self.token = said.group(2)
        try:
            return self.state() is not None
        except (urllib.error.URLError, ConnectionError):
            return False

    @property
    def url(self):
        return "http://127.0.0.1:%d/" % self.port

    @property
    def page_url(self):
        return self.url + ("?token=" + self.token if self.token else "")

    def state(self):
        request = urllib.request.Request(self.url + "api/state")
        if self.token:
            request.add_header("Authorization", "Bearer " + self.token)
        with urllib.request.urlopen(request, timeout=10) as r:
            return json.load(r)

    def sensor(self, entry):
        return next(s for s in self.state()["sensors"] if s["entry"] == entry)

    def output(self):
        self.log.flush()
        with open(self.log_path) as f:
            return f.read()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                print("front panel test: the runner ignored SIGTERM for 10 s; killed", file=sys.stderr)
                self.proc.kill()
                self.proc.wait()
        if self.log:
            self.log.close()


class Master:
    """A Modbus RTU master on the node's pseudo-terminal: one session, opened
    once and kept across the node's reset."""

    def __init__(self, tty):
        self.client = ModbusSerialClient(port=tty, baudrate=115200, timeout=1, retries=1)
        assert self.client.connect(), "cannot open " + tty

    def _ok(self, reply, what):
        if reply.isError():
            raise ValueError("%s: %r" % (what, reply))
        return reply

    def inputs(self, address, count=1):
        return self._ok(self.client.read_input_registers(address, count, slave=SLAVE),
                        "input %d" % address).registers

    def holding(self, address, count=1):
        return self._ok(self.client.read_holding_registers(address, count, slave=SLAVE),
                        "holding %d" % address).registers

    def coils(self, address, count=1):
        return self._ok(self.client.read_coils(address, count, slave=SLAVE), "coil %d" % address).bits[:count]

    def write_register(self, address, value):
        self._ok(self.client.write_register(address, value, slave=SLAVE), "write holding %d" % address)

    def write_coil(self, address, value):
        self._ok(self.client.write_coil(address, value, slave=SLAVE), "write coil %d" % address)

    def temperature(self, index):
        """Sensor `index` (1-based) in °C as the node's input register says."""
        raw = self.inputs(index - 1)[0]
        return (raw - 65536 if raw >= 32768 else raw) / 10

    def index_of(self, thermometer):
        """The node's number of a board entry, from the ROM registers: the
        node's own word, not the panel's."""
        count = self.inputs(1200)[0]
        words = self.inputs(1000, 4 * count) if count else []
        for n in range(count):
            code = bytes(b for w in words[4 * n:4 * n + 4] for b in (w & 0xFF, w >> 8))
            if code == thermometer.bus_bytes:
                return n + 1
        return None

    def close(self):
        self.client.close()


def browser(work):
    options = Options()
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1500,1100", "--user-data-dir=" + os.path.join(work, "chromium")):
        options.add_argument(arg)
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    return webdriver.Chrome(service=Service(driver_path), options=options)


class FrontPanel(unittest.TestCase):
    """The tests run in the order of their names, on one node and one page."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="panel-", dir=ARGS.work)
        cls.node = Node(ARGS.sim, cls.work)
        cls.master = None
        cls.driver = None
        try:
            cls.master = Master(cls.node.tty)
            wait_for("the node to list its %d sensors" % len(THERMOMETERS),
                     lambda: cls.master.inputs(1200)[0] == len(THERMOMETERS))
            cls.driver = browser(cls.work)
            cls.driver.get(cls.node.page_url)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            shot = os.environ.get("PANEL_SCREENSHOT")
            if shot and cls.driver:
                cls.screenshot(shot if os.path.isabs(shot) else os.path.join(ARGS.root, shot))
        finally:
            if cls.driver:
                cls.driver.quit()
            if cls.master:
                cls.master.close()
            cls.node.stop()
            shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def screenshot(cls, path):
        """The page afresh, once its charts hold 20 s of a node that a
        master polls (only for the picture: not part of the verdict)."""
        cls.driver.get(cls.node.url)

        def span():
            cls.master.inputs(0, len(THERMOMETERS))
            return cls.driver.execute_script(
                "const c = Chart.getChart('temp-chart'); const d = c && c.data.datasets[3];"
                "return d && d.data.length ? d.data[d.data.length - 1].x - d.data[0].x : 0") >= 20

        wait_for("20 s of history on the page", span, poll=0.2)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        cls.driver.save_screenshot(path)
        print("front panel: screenshot written to " + path)

    # ---- helpers on the page
    def row(self, entry):
        return self.driver.find_element(By.CSS_SELECTOR, 'tr[data-entry="%d"]' % entry)

    def text(self, entry, css):
        return self.row(entry).find_element(By.CSS_SELECTOR, css).text

    def page_until(self, what, condition):
        return WebDriverWait(self.driver, TIMEOUT, poll_frequency=0.1).until(
            lambda d: condition(), "page: " + what)

    def documents_seen(self):
        return int(self.driver.execute_script("return Number(document.body.dataset.documents || 0)"))

    def error_line(self):
        return self.driver.find_element(By.ID, "error").text

    # ---- the tests
    def test_01_page_loads_with_every_sensor(self):
        self.page_until("a row per thermometer",
                        lambda: len(self.driver.find_elements(By.CSS_SELECTOR, "#sensor-table tbody tr"))
                        == len(THERMOMETERS))
        self.assertEqual(self.driver.title, "valvenode front panel")
        for t in THERMOMETERS:
            self.assertEqual(self.text(t.entry, ".rom"), t.rom)
            index = self.master.index_of(t)
            self.assertIsNotNone(index, t.rom)
            self.page_until("entry %d shown as the node's sensor %d" % (t.entry, index),
                            lambda: self.text(t.entry, ".index") == "#%d" % index)
        # Chart.js came from the runner and both charts draw a series per sensor.
        datasets = self.driver.execute_script(
            "return [Chart.getChart('temp-chart'), Chart.getChart('bit-chart')]"
            ".map(c => c ? c.data.datasets.length : -1)")
        self.assertEqual(datasets, [4 * len(THERMOMETERS), 2 * len(THERMOMETERS)])
        problems = [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(problems, [], "the browser's console")

    def test_02_values_update_live(self):
        for t in THERMOMETERS:
            if t.temperature is not None:
                self.page_until("entry %d reading %.1f °C" % (t.entry, t.temperature),
                                lambda: self.text(t.entry, ".reading") == "%.1f °C" % t.temperature)
        start = float(self.driver.find_element(By.TAG_NAME, "body").get_attribute("data-time"))
        self.page_until("simulated time to move on",
                        lambda: float(self.driver.find_element(By.TAG_NAME, "body").get_attribute("data-time"))
                        > start + 0.5)
        # A request of the master shows in the frame log and the line's count.
        frames = int(self.driver.find_element(By.ID, "line-count").text)
        self.master.inputs(1200)
        self.page_until("the request 03 04 04 b0 in the frame log",
                        lambda: any(f.text.lower().startswith("03 04 04 b0 00 01") for f in
                                    self.driver.find_elements(By.CSS_SELECTOR, "#frames .frame.rx .hex")))
        self.page_until("the line's frame count to grow",
                        lambda: int(self.driver.find_element(By.ID, "line-count").text) >= frames + 2)

    def test_03_slider_sets_the_nodes_register(self):
        t = THERMOMETERS[1]
        index = self.master.index_of(t)
        self.assertEqual(self.master.temperature(index), t.temperature)
        slider = self.row(t.entry).find_element(By.CSS_SELECTOR, ".temp-slider")
        self.assertEqual(float(slider.get_attribute("value")), t.temperature)
        # Ten steps of 0.5 °C to the right, by the keyboard as a person would:
        # a value a step, and the node has to end on the last one.
        slider.send_keys(*[Keys.ARROW_RIGHT] * int(SLID / 0.5))
        moved = t.temperature + SLID
        wait_for("input register %d to read %.1f °C" % (index - 1, moved),
                 lambda: self.master.temperature(index) == moved)
        self.page_until("the reading %.1f °C" % moved, lambda: self.text(t.entry, ".reading") == "%.1f °C" % moved)
        self.assertEqual(self.node.sensor(t.entry)["plant_c"], moved)
        self.assertEqual(float(self.row(t.entry).find_element(By.CSS_SELECTOR, ".temp-value")
                               .get_attribute("value")), moved)
        self.assertEqual(self.error_line(), "")
        # The other sensors stay where they were.
        other = THERMOMETERS[0]
        self.assertEqual(self.master.temperature(self.master.index_of(other)), other.temperature)

    def test_04_unplugged_sensor_is_lost_on_the_page_and_over_modbus(self):
        t = THERMOMETERS[2]
        index = self.master.index_of(t)
        self.assertEqual(self.master.coils(128 + index - 1), [True])
        self.row(t.entry).find_element(By.CSS_SELECTOR, "label.switch").click()
        self.page_until("entry %d lost" % t.entry, lambda: self.text(t.entry, ".reading") == "lost")
        self.assertIn("lost", self.row(t.entry).get_attribute("class"))
        wait_for("the node's connected coil %d to read 0" % (128 + index - 1),
                 lambda: self.master.coils(128 + index - 1) == [False])
        self.assertEqual(self.master.temperature(index), 0.0)  # the register map's lost reading
        self.assertFalse(self.node.sensor(t.entry)["plugged"])
        # Plugged in again, it answers again.
        self.row(t.entry).find_element(By.CSS_SELECTOR, "label.switch").click()
        wait_for("the node's connected coil %d to read 1" % (128 + index - 1),
                 lambda: self.master.coils(128 + index - 1) == [True])
        self.page_until("entry %d answering again" % t.entry, lambda: self.text(t.entry, ".reading") != "lost")

    def test_05_fault_buttons_reach_the_sensor(self):
        t = THERMOMETERS[0]
        index = self.master.index_of(t)
        self.row(t.entry).find_element(By.CSS_SELECTOR, 'button.fault[data-fault="crc"]').click()
        wait_for("a bad CRC to lose sensor %d over Modbus" % index,
                 lambda: self.master.coils(128 + index - 1) == [False])
        self.page_until("the CRC button marked active", lambda: "active" in self.row(t.entry).find_element(
            By.CSS_SELECTOR, 'button.fault[data-fault="crc"]').get_attribute("class"))
        self.assertEqual(self.node.sensor(t.entry)["fault"], "crc")
        self.row(t.entry).find_element(By.CSS_SELECTOR, 'button.fault[data-fault="none"]').click()
        wait_for("sensor %d back at %.1f °C" % (index, t.temperature),
                 lambda: self.master.coils(128 + index - 1) == [True] and
                 self.master.temperature(index) == t.temperature)
        self.page_until("entry %d reading again" % t.entry,
                        lambda: self.text(t.entry, ".reading") == "%.1f °C" % t.temperature)

    def test_06_a_refused_value_shows_one_line_and_changes_nothing(self):
        t = THERMOMETERS[0]
        index = self.master.index_of(t)
        box = self.row(t.entry).find_element(By.CSS_SELECTOR, ".temp-value")
        # Typed over whatever the box holds, in one go: the page leaves a box
        # being typed in alone, but WebDriver's clear() would leave it.
        box.send_keys(Keys.CONTROL, "a", Keys.NULL, "300", Keys.ENTER)
        line = self.page_until("the error line", lambda: self.error_line())
        self.assertTrue(line.startswith("/api/sensors/%d/temperature: " % t.entry), line)
        self.assertNotIn("\n", line)
        self.page_until("the box back at %.1f" % t.temperature, lambda: float(box.get_attribute("value")) == t.temperature)
        self.assertEqual(self.node.sensor(t.entry)["plant_c"], t.temperature)
        self.assertEqual(self.master.temperature(index), t.temperature)
        # The next action that succeeds clears the line.
        self.row(t.entry).find_element(By.CSS_SELECTOR, 'button.fault[data-fault="none"]').click()
        self.page_until("the error line cleared", lambda: self.error_line() == "")

    def test_07_pause_stops_time_and_resume_restarts_it(self):
        self.driver.find_element(By.ID, "pause").click()
        self.page_until("the paused badge", lambda: self.driver.find_element(By.ID, "run-state").text == "paused")
        self.assertTrue(self.node.state()["paused"])
        held = self.node.state()["time_s"]
        seen = self.documents_seen()
        self.page_until("three more documents", lambda: self.documents_seen() >= seen + 3)
        self.assertEqual(self.node.state()["time_s"], held)
        self.assertEqual(self.driver.find_element(By.ID, "pause").text, "Resume")
        self.driver.find_element(By.ID, "pause").click()
        self.page_until("the running badge", lambda: self.driver.find_element(By.ID, "run-state").text == "running")
        wait_for("simulated time to run on", lambda: self.node.state()["time_s"] > held)

    def test_08_speed(self):
        select = Select(self.driver.find_element(By.ID, "speed-select"))
        select.select_by_value("4")
        wait_for("the runner at 4x", lambda: self.node.state()["speed"] == 4)
        self.page_until("4x in the bar", lambda: self.driver.find_element(By.ID, "speed").text == "4×")
        select.select_by_value("1")
        wait_for("the runner at 1x", lambda: self.node.state()["speed"] == 1)
        self.page_until("1x in the bar", lambda: self.driver.find_element(By.ID, "speed").text == "1×")

    def test_09_line_fault_damages_the_next_bytes_only(self):
        Select(self.driver.find_element(By.ID, "line-fault-kind")).select_by_value("noise")
        count = self.driver.find_element(By.ID, "line-fault-count")
        count.clear()
        count.send_keys("4")
        self.driver.find_element(By.ID, "line-fault").click()
        self.page_until("4 bytes of noise waiting", lambda: self.driver.find_element(
            By.CSS_SELECTOR, '#counters tr[data-counter="line_fault_left"] td').text == "4")
        # The next request loses its first bytes to the noise and goes
        # unanswered; the node answers the ones after it.
        with self.assertRaises(ValueError):
            self.master.inputs(1200)
        self.assertEqual(self.node.state()["modbus"]["counters"]["line_fault_left"], 0)
        self.until_answering("the node to answer after the noise",
                             lambda: self.master.inputs(1200) == [len(THERMOMETERS)])
        self.page_until("no noise left", lambda: self.driver.find_element(
            By.CSS_SELECTOR, '#counters tr[data-counter="line_fault_left"] td').text == "0")

    def started_again(self, restarts):
        """The runner shows the node started again: restarted, every sensor listed anew."""
        state = self.node.state()
        return state["restarts"] == restarts and all(s["index"] is not None for s in state["sensors"])

    def test_10_power_cycles_keep_the_calendar_only_with_the_battery(self):
        # The calendar set over Modbus: 18 December 2026, 10:00:00.
        self.master.client.write_registers(200, [10, 0, 0, 18, 12, 2026, 0, 1], slave=SLAVE)
        wait_for("the node to take the calendar", lambda: self.master.holding(207, 2) == [0, 1])
        self.page_until("the calendar on the page", lambda: self.driver.find_element(By.ID, "cal-date").text
                        == "2026-12-18")
        for button, date in (("power-battery", "2026-12-18"), ("power-nobattery", "2000-01-01")):
            restarts = self.node.state()["restarts"]
            self.driver.find_element(By.ID, button).click()
            wait_for("the node back after %s" % button, lambda: self.started_again(restarts + 1))
            self.page_until("the calendar %s after %s" % (date, button),
                            lambda: self.driver.find_element(By.ID, "cal-date").text == date)
            self.until_answering("the node's calendar year over Modbus after %s" % button,
                                 lambda: self.master.inputs(1206) == [int(date[:4])])
        self.assertEqual(self.error_line(), "")

    def reset_on_the_page(self):
        before = self.node.state()["restarts"]
        self.driver.find_element(By.ID, "reset").click()
        self.page_until("the restart counted in the bar",
                        lambda: self.driver.find_element(By.ID, "restarts-n").text == str(before + 1))

    def until_answering(self, what, condition):
        """wait_for over Modbus; on a time-out, says whether the node froze."""
        try:
            return wait_for(what, condition)
        except AssertionError as e:
            # Only to say what went wrong: does simulated time still move?
            held = self.node.state()["time_s"]
            try:
                wait_for("simulated time to move", lambda: self.node.state()["time_s"] > held, timeout=5)
                verdict = "simulated time runs on"
            except AssertionError:
                verdict = "simulated time stands still at %.3f s: the node froze" % held
            raise AssertionError("%s; %s" % (e, verdict)) from None

    def test_11_reset_keeps_the_masters_session(self):
        t = THERMOMETERS[0]
        index = self.master.index_of(t)
        # A setpoint lives in RAM: taken over by the node, shown on the page,
        # and gone after a reset.
        self.master.write_register(index - 1, 30)
        self.master.write_coil(384, True)
        self.page_until("the setpoint 30 on the page",
                        lambda: self.text(t.entry, ".setpoint").startswith("30.0 ±"))
        self.reset_on_the_page()
        # The master keeps quiet until the runner shows the node started
        # again (every sensor listed anew, the setpoint at its default)...
        wait_for("the node started again", lambda: all(
            s["index"] is not None and s["setpoint_c"] == 20.0 for s in self.node.state()["sensors"]))
        self.page_until("the default setpoint on the page",
                        lambda: self.text(t.entry, ".setpoint").startswith("20.0 ±"))
        # ... and then asks on the session it opened before the reset.
        self.until_answering("the node to answer on the same session with its default setpoint",
                             lambda: self.master.holding(index - 1) == [20] and
                             self.master.inputs(1200)[0] == len(THERMOMETERS))
        self.until_answering("the readings back after the reset",
                             lambda: self.master.temperature(self.master.index_of(t)) == t.temperature)
        self.assertEqual(self.error_line(), "")

    def test_12_reset_while_the_master_polls(self):
        # A SCADA does not stop polling for a reset: a request reaches the
        # line while the firmware starts again, and the node answers the ones
        # after it once its slave port listens. The reset is taken while the
        # run is paused, so that the request is sure to come in the start.
        self.driver.find_element(By.ID, "pause").click()
        self.page_until("the paused badge", lambda: self.driver.find_element(By.ID, "run-state").text == "paused")
        self.reset_on_the_page()
        with self.assertRaises(ValueError):
            self.master.inputs(1200)  # no answer while the node stands still
        self.driver.find_element(By.ID, "pause").click()
        self.page_until("the running badge", lambda: self.driver.find_element(By.ID, "run-state").text == "running")
        self.until_answering("the node to answer again after a request in its start",
                             lambda: self.master.inputs(1200)[0] == len(THERMOMETERS))
        t = THERMOMETERS[1]
        self.until_answering("the readings back after the reset",
                             lambda: self.master.temperature(self.master.index_of(t)) == t.temperature + SLID)
        self.page_until("the page showing the node's readings",
                        lambda: self.text(t.entry, ".reading") == "%.1f °C" % (t.temperature + SLID))


class FrontPanelWithToken(unittest.TestCase):
    """A runner whose panel listens beyond the loopback wants its token on
    every request: the page gets it in its address and hands it on to its
    files, its event stream and its actions."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="panel-token-", dir=ARGS.work)
        cls.node = Node(ARGS.sim, cls.work, extra=("--panel-bind", "0.0.0.0"))
        cls.driver = None
        try:
            cls.driver = browser(cls.work)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.driver:
            cls.driver.quit()
        cls.node.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_1_the_page_works_with_its_token_only(self):
        self.assertTrue(self.node.token, "the runner printed no token:\n" + self.node.output())
        for path in ("", "assets/panel.js", "api/state"):
            with self.assertRaises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(self.node.url + path, timeout=10)
            self.assertEqual(refused.exception.code, 401, path)
        self.driver.get(self.node.page_url)
        row = lambda: self.driver.find_element(By.CSS_SELECTOR, 'tr[data-entry="0"]')
        WebDriverWait(self.driver, TIMEOUT, poll_frequency=0.1).until(
            lambda d: row().find_element(By.CSS_SELECTOR, ".reading").text == "%.1f °C" % THERMOMETERS[0].temperature,
            "page: the reading of entry 0 through the event stream")
        row().find_element(By.CSS_SELECTOR, "label.switch").click()
        wait_for("entry 0 unplugged by the page", lambda: self.node.sensor(0)["plugged"] is False)
        self.assertEqual(self.driver.find_element(By.ID, "error").text, "")
        problems = [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(problems, [], "the browser's console")

    def test_2_a_runner_gone_shows_in_the_error_line(self):
        self.driver.get(self.node.page_url)
        WebDriverWait(self.driver, TIMEOUT, poll_frequency=0.1).until(
            lambda d: d.find_element(By.ID, "run-state").text == "running", "page: the running badge")
        self.node.stop()
        WebDriverWait(self.driver, TIMEOUT, poll_frequency=0.1).until(
            lambda d: d.find_element(By.ID, "error").text.startswith("event stream lost"),
            "page: the lost stream in the error line")
        self.assertEqual(self.driver.find_element(By.ID, "run-state").text, "disconnected")

def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", required=True, help="the runner, build/host/valvenode-sim")
    parser.add_argument("--root", required=True, help="the source tree (for PANEL_SCREENSHOT)")
    parser.add_argument("--work", default=None, help="where the run's files go")
    ARGS, rest = parser.parse_known_args()
    if ARGS.work:
        os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
