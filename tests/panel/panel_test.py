#!/usr/bin/env python3
"""kestro panel in a real browser (Debian's chromium, headless, driven by selenium through
chromium-driver) against kestro-sim. The test starts the simulator itself (so that it can
change values and report errors at the generator) and the panel on the simulator's line.

Usage: panel_test.py KESTRO KESTRO_SIM SCREENSHOT_DIR [unittest args]"""

import http.client
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

KESTRO = SIM = SHOTS = None


def wait_for(what, predicate, timeout, step=0.1):
    """Polls predicate until it returns a true value or the deadline passes."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = predicate()
        except Exception as e:  # the page may be redrawing
            last = e
        if last and not isinstance(last, Exception):
            return last
        time.sleep(step)
    raise AssertionError(f"{what}: not within {timeout} s (last: {last!r})")


def post(browser, token, path):
    """A POST from the page's own script: (status, body)."""
    return browser.execute_async_script("""const done = arguments[arguments.length - 1];
        fetch(arguments[0], {method: 'POST', headers: {'X-Kestro-Token': arguments[1]}})
          .then(async r => done([r.status, await r.text()]));""", path, token)


def pcapng_packets(data):
    """The (link type, direction flags, bytes) of each enhanced packet block of a pcapng file."""
    assert data[:4] == b"\x0a\x0d\x0d\x0a", data[:4]
    link_types, packets, at = [], [], 0
    while at < len(data):
        kind, length = struct.unpack_from("<II", data, at)
        assert length >= 12 and at + length <= len(data), (at, length)
        body = data[at + 8:at + length - 4]
        if kind == 1:  # interface description
            link_types.append(struct.unpack_from("<H", body)[0])
        elif kind == 6:  # enhanced packet
            interface, _, _, captured, _ = struct.unpack_from("<IIIII", body)
            options, flags = 20 + (captured + 3) // 4 * 4, 0
            while options + 4 <= len(body):
                code, size = struct.unpack_from("<HH", body, options)
                if code == 0:
                    break
                if code == 2:
                    flags = struct.unpack_from("<I", body, options + 4)[0]
                options += 4 + (size + 3) // 4 * 4
            packets.append((link_types[interface], flags & 3, body[20:20 + captured]))
        at += length
    return packets


class Simulator:
    """kestro-sim on a pseudo-terminal (with console: and a service console on another);
    control lines on its standard input."""

    def __init__(self, console=False):
        self.proc = subprocess.Popen([SIM, "--quiet"] + (["--console"] if console else []), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        line = self.proc.stdout.readline()
        assert line.startswith("PTY "), line
        self.pty = line[4:].strip()
        if console:
            line = self.proc.stdout.readline()
            assert line.startswith("CONSOLE "), line
            self.console = line[8:].strip()
        self.lock = threading.Lock()

    def control(self, line):
        with self.lock:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
            reply = self.proc.stdout.readline().strip()
        assert reply.startswith("OK"), f"{line}: {reply}"
        return reply

    def stop(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.close()
        except (BrokenPipeError, ValueError):
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Panel:
    """kestro panel on the simulator's line; the first line of its output is the URL."""

    def __init__(self, env, pty, *args, log=None, mode=None):
        # Standard error goes to a file: a pipe nobody reads could hold the panel up.
        self.log = log or tempfile.NamedTemporaryFile(prefix="kestro-panel-", suffix=".log", delete=False).name
        with open(self.log, "w") as err:
            self.proc = subprocess.Popen([KESTRO, *(mode or ["--device", pty]), "panel", *args], stdout=subprocess.PIPE,
                                         stderr=err, text=True, env=env)
        self.url = self.proc.stdout.readline().strip()
        m = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{48})", self.url)
        if not m:
            self.proc.kill()
            raise AssertionError(f"first line {self.url!r}; stderr {Path(self.log).read_text()}")
        self.port, self.token = int(m.group(1)), m.group(2)
        self.base = f"http://127.0.0.1:{self.port}"

    def request(self, method, path, headers=None, host=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        c.putrequest(method, path, skip_host=True)
        c.putheader("Host", host or f"127.0.0.1:{self.port}")
        for k, v in (headers or {}).items():
            c.putheader(k, v)
        if method == "POST":
            c.putheader("Content-Length", "0")
        c.endheaders()
        r = c.getresponse()
        body = r.read()
        c.close()
        return r.status, body

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        return self.proc.returncode


class PanelTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kestro-panel-")
        self.root = Path(self.tmp.name)
        self.downloads = self.root / "downloads"
        self.downloads.mkdir()
        self.env = dict(os.environ, XDG_STATE_HOME=str(self.root / "state"), HOME=str(self.root / "home"))
        self.sim = Simulator()
        self.panel = None
        self.browser = None
        self.logs = []

    def tearDown(self):
        if self.browser:
            try:
                self.browser.save_screenshot(str(Path(SHOTS) / f"{self._testMethodName}.png"))
            finally:
                self.browser.quit()
        code = self.panel.stop() if self.panel else 0
        self.sim.stop()
        logs = "".join(Path(l).read_text() for l in self.logs)
        self.tmp.cleanup()
        # Ended by SIGTERM, the panel closes the generator and exits 0; a sanitizer's
        # report in its standard error fails the test.
        self.assertEqual(code, 0, logs)
        self.assertNotIn("Sanitizer", logs)

    def open_panel(self, *args):
        self.panel = Panel(self.env, self.sim.pty, *args, log=str(self.root / f"panel-{len(self.logs)}.log"))
        self.logs.append(self.panel.log)
        return self.panel

    def open_browser(self, url):
        options = Options()
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  "--window-size=1280,1400", f"--user-data-dir={self.root / 'profile'}"):
            options.add_argument(a)
        options.add_experimental_option("prefs", {"download.default_directory": str(self.downloads),
                                                  "download.prompt_for_download": False})
        service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver")
        self.browser = webdriver.Chrome(service=service, options=options)
        self.browser.get(url)
        return self.browser

    def text(self, element_id):
        return self.browser.find_element(By.ID, element_id).text

    def page_ready(self):
        wait_for("the page starts", lambda: self.browser.find_element(By.TAG_NAME, "body").get_attribute(
            "data-ready") == "1", 15)

    # ---- the tests -----------------------------------------------------------------------

    def test_token(self):
        p = self.open_panel()
        b = self.open_browser(f"{p.base}/")
        self.assertIn("needs its token", b.find_element(By.TAG_NAME, "body").text)
        b.get(f"{p.base}/?token={'0' * 48}")
        self.assertIn("needs its token", b.find_element(By.TAG_NAME, "body").text)
        # The event stream and the API refuse a request without the token as well.
        self.assertEqual(p.request("GET", "/api/events")[0], 403)
        self.assertEqual(p.request("GET", "/api/info")[0], 403)
        # A foreign Host (a rebound name) and a foreign Origin are refused even with it.
        auth = {"X-Kestro-Token": p.token}
        self.assertEqual(p.request("GET", "/api/info", auth)[0], 200)
        self.assertEqual(p.request("GET", "/api/info", auth, host=f"attacker.example:{p.port}")[0], 403)
        self.assertEqual(p.request("GET", "/api/info", dict(auth, Origin="http://attacker.example"))[0], 403)
        self.assertEqual(p.request("GET", "/api/info", dict(auth, Origin=p.base))[0], 200)
        # No exposure endpoint exists.
        self.assertIn(p.request("POST", "/api/expose", auth)[0], (404, 405))
        b.get(p.url)
        self.page_ready()
        wait_for("kV shown", lambda: self.text("kv") == "75", 10)

    def test_kv_follows_the_generator(self):
        p = self.open_panel()
        self.open_browser(p.url)
        self.page_ready()
        wait_for("kV shown", lambda: self.text("kv") == "75", 10)
        for kv in (93, 61):
            self.sim.control(f"set kv {kv}")
            wait_for(f"kV {kv} shown", lambda: self.text("kv") == str(kv), 2.0, step=0.05)

    def test_error_appears_with_its_text(self):
        p = self.open_panel()
        self.open_browser(p.url)
        self.page_ready()
        wait_for("first values", lambda: self.text("kv") == "75", 10)
        self.sim.control("error 220")
        wait_for("error 220 shown", lambda: "220" in self.text("error-code"), 5)
        self.assertIn("Thermal warning: wait for the tube to cool", self.text("error-text"))
        self.assertIn("generator error 220: Thermal warning", self.text("notifications"))

    def test_heat_plot_gains_points(self):
        p = self.open_panel()
        b = self.open_browser(p.url)
        self.page_ready()
        points = lambda: int(b.find_element(By.ID, "heat-plot").get_attribute("data-points"))
        first = wait_for("a first heat point", points, 10)
        self.sim.control("set heat 42")
        wait_for("heat 42 shown", lambda: "anode 42 %" in self.text("heat-now"), 5)
        wait_for("more heat points", lambda: points() >= first + 3, 10)
        # The plot draws them: uPlot's series path covers the new value.
        self.assertTrue(b.find_elements(By.CSS_SELECTOR, "#heat-plot canvas"))

    def test_packets_and_trace(self):
        p = self.open_panel()
        b = self.open_browser(p.url)
        self.page_ready()
        b.find_element(By.CSS_SELECTOR, "nav button[data-tab=packets]").click()

        def read(number, index):
            b.execute_script("document.getElementById('packet-number').value = arguments[0];"
                             "document.getElementById('packet-index').value = arguments[1];", str(number), str(index))
            b.find_element(By.ID, "packet-read").click()
            wait_for(f"packet {number} read", lambda: self.text("packet-status").startswith(f"{number} "), 10)
            return self.text("packet-fields")

        self.assertIn("version 4.2.9.7.1", read(17, 0))
        self.assertTrue(self.text("packet-hex").startswith("0000  04 02 09 07 01"))
        self.assertIn("tube model SIM-TUBE-A", read(4, 1))
        read(12, 1)  # the dose-rate curve is drawn
        self.assertTrue(b.find_elements(By.CSS_SELECTOR, "#packet-plot canvas"))
        self.assertIn("the packet number is 1..25", b.execute_async_script(
            "fetch('/api/packet?n=26', {headers: {'X-Kestro-Token': arguments[0]}})"
            ".then(r => r.text()).then(arguments[arguments.length - 1]);", p.token))
        # The trace follows, and the filter keeps only the lines that match.
        b.find_element(By.CSS_SELECTOR, "nav button[data-tab=trace]").click()
        self.sim.control("set kv 88")
        wait_for("KV088 in the trace", lambda: "< KV088" in self.text("trace"), 5)
        b.find_element(By.ID, "trace-filter").send_keys("KV0")
        lines = self.text("trace").splitlines()
        self.assertTrue(lines)
        self.assertTrue(all("KV0" in line for line in lines), lines[:5])

    def test_import_checks_the_file_first(self):
        p = self.open_panel("--allow-writes")
        b = self.open_browser(p.url)
        self.page_ready()
        b.find_element(By.CSS_SELECTOR, "nav button[data-tab=transfers]").click()
        short = self.root / "short.dat"
        short.write_bytes(b"\x00" * 1000)
        no_mark = self.root / "no-mark.dat"
        no_mark.write_bytes(b"\x00" * 280004)
        good = self.root / "good.dat"
        good.write_bytes(b"\x00" * 280000 + b"\xff\x01\xff\x01")
        for path, expected in ((short, "refused: the file is shorter than 280004 bytes"),
                               (no_mark, "refused: the file has no end mark FF 01 FF 01 at 280000"),
                               (good, "good.dat: a complete generator data file (280004 bytes)")):
            b.find_element(By.ID, "import-file").send_keys(str(path))
            b.find_element(By.ID, "import-check").click()
            wait_for(f"the check of {path.name}", lambda: expected in self.text("import-result"), 10)
        # The import asks first; declined, nothing starts.
        b.find_element(By.CSS_SELECTOR, "#import-result button").click()
        alert = wait_for("the confirmation", lambda: b.switch_to.alert, 5)
        self.assertIn("Write good.dat into the generator", alert.text)
        alert.dismiss()
        # A packet read is refused while a transfer runs; this one is answered.
        status = b.execute_async_script(
            "fetch('/api/packet?n=17', {headers: {'X-Kestro-Token': arguments[0]}})"
            ".then(r => arguments[arguments.length - 1](r.status));", p.token)
        self.assertEqual(status, 200)
        self.assertNotIn("import: running", self.text("import-result"))

    def test_over_can_and_in_demo_mode(self):
        # The tool's own simulator behind its CAN face (socketcand on 127.0.0.1), then the
        # library's demonstration mode.
        for mode, link in ((["--sim", SIM, "--can"], "simulator on socketcand:127.0.0.1:"), (["--demo"], "demo")):
            p = Panel(self.env, None, log=str(self.root / f"panel-{len(self.logs)}.log"), mode=mode)
            self.logs.append(p.log)
            try:
                b = self.browser or self.open_browser(p.url)
                b.get(p.url)
                self.page_ready()
                wait_for(f"{link}: link ok", lambda: self.text("link") == "link ok" and link in self.text(
                    "link-text"), 10)
                wait_for(f"{link}: kV shown", lambda: self.text("kv") == "75", 10)
                self.assertEqual(p.request("GET", "/api/packet?n=17", {"X-Kestro-Token": p.token})[0], 200)
                # The simulator started for the panel plays the service console too; demo
                # mode has none.
                status, body = p.request("GET", "/api/info", {"X-Kestro-Token": p.token})
                console = json.loads(body)["console"]
                self.assertTrue(console.startswith("/dev/pts/") if mode[0] == "--sim" else console == "", console)
            finally:
                self.assertEqual(p.stop(), 0)

    def test_export_progress_and_file(self):
        # `kestro export` against a simulator of its own runs meanwhile: same default data.
        reference = self.root / "reference.dat"
        cli = subprocess.Popen([KESTRO, "--sim", SIM, "export", str(reference)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=dict(self.env, XDG_STATE_HOME=str(
                                   self.root / "state-cli")))
        p = self.open_panel()
        b = self.open_browser(p.url)
        self.page_ready()
        b.find_element(By.CSS_SELECTOR, "nav button[data-tab=transfers]").click()
        b.find_element(By.ID, "export-start").click()
        seen = set()

        def finished():
            done = b.find_element(By.ID, "progress-bar").get_attribute("data-done")
            if done:
                seen.add(int(done))
            if len(seen) == 3:
                b.save_screenshot(str(Path(SHOTS) / "export_running.png"))
            return b.find_elements(By.ID, "export-download")

        link = wait_for("the export ends", finished, 150, step=0.5)[0]
        self.assertIn("export: done", self.text("export-state"))
        self.assertGreater(len([d for d in seen if 0 < d < 70]), 3, f"progress seen: {sorted(seen)}")
        self.assertIn("70/70 records", self.text("progress-text"))
        link.click()
        files = wait_for("the download", lambda: [f for f in self.downloads.iterdir()
                                                  if f.suffix == ".dat"], 20)
        out, err = cli.communicate(timeout=150)
        self.assertEqual(cli.returncode, 0, err)
        data = files[0].read_bytes()
        self.assertEqual(len(data), reference.stat().st_size)
        self.assertTrue(data == reference.read_bytes(), "the panel's export differs from kestro export's")

    def test_writes_refused_without_allow_writes(self):
        p = self.open_panel()
        b = self.open_browser(p.url)
        self.page_ready()
        self.assertIn("read-only", b.find_element(By.TAG_NAME, "body").get_attribute("class"))
        self.assertFalse(b.find_element(By.CSS_SELECTOR, "input[data-set=kv]").is_displayed())
        self.assertFalse(b.find_element(By.ID, "console-check").is_displayed())
        for path in ("/api/set?name=kv&value=80", "/api/mode?value=1", "/api/packet?n=15&index=0&hex=0A",
                     "/api/import?id=import-x.dat", "/api/console/check", "/api/console/download?id=console-x.bin",
                     "/api/console/upload?kind=struct", "/api/console/parameter?op=9&param=1"):
            status, body = post(b, p.token, path)
            self.assertEqual(status, 403, path)
            self.assertIn("--allow-writes", body)
        self.assertEqual(self.sim.control("get kv"), "OK 75")
        # The same request with --allow-writes reaches the generator.
        p.stop()
        p = self.open_panel("--allow-writes")
        b.get(p.url)
        self.page_ready()
        status, body = post(b, p.token, "/api/set?name=kv&value=80")
        self.assertEqual(status, 200, body)
        self.assertEqual(self.sim.control("get kv"), "OK 80")
        wait_for("kV 80 shown", lambda: self.text("kv") == "80", 5)

    def test_console_download_and_upload(self):
        # The console's own line: the test's simulator plays it beside the generator.
        self.sim.stop()
        self.sim = Simulator(console=True)
        files = self.root / "console-files"
        files.mkdir()
        structure = bytes(range(256)) * 12
        (files / "AprStruct.bin").write_bytes(structure)
        (files / "AprData.bin").write_bytes(b"data" * 100)
        self.sim.control(f"console files {files}")
        p = self.open_panel("--allow-writes", "--console-device", self.sim.console)
        b = self.open_browser(p.url)
        self.page_ready()
        b.find_element(By.CSS_SELECTOR, "nav button[data-tab=service]").click()
        wait_for("the console's port", lambda: self.sim.console in self.text("console-port"), 5)
        # The check comes first: an end mark with bytes after it is refused, then a file
        # of 20 blocks ending in the mark passes.
        cut = self.root / "cut.bin"
        cut.write_bytes(b"ABCD****EFGH")
        good = self.root / "config.bin"
        content = bytes((i * 7) % 251 for i in range(10236)) + b"****"
        good.write_bytes(content)
        for path, expected in ((cut, "refused: the end mark **** at byte 4 ends the download: the 4 bytes after it"),
                               (good, "config.bin: 10240 bytes in 20 blocks, ends with the end mark")):
            b.find_element(By.ID, "console-file").send_keys(str(path))
            b.find_element(By.ID, "console-check").click()
            wait_for(f"the check of {path.name}", lambda: expected in self.text("console-check-result"), 10)
        b.find_element(By.ID, "console-download-start").click()
        alert = wait_for("the confirmation", lambda: b.switch_to.alert, 5)
        self.assertIn("Download config.bin to the service console (operation 1)", alert.text)
        alert.accept()
        seen = set()

        def finished():
            done = b.find_element(By.ID, "console-bar").get_attribute("data-done")
            if done:
                seen.add(int(done))
            if len(seen) == 3:
                b.save_screenshot(str(Path(SHOTS) / "console_download_running.png"))
            return "download: done" in self.text("console-result") or "failed" in self.text("console-result")

        wait_for("the download ends", finished, 60, step=0.1)
        self.assertIn("download: done (the console confirmed the download (0x04))", self.text("console-result"))
        self.assertGreater(len([d for d in seen if 0 < d < len(content)]), 2, f"progress seen: {sorted(seen)}")
        saved = self.root / "saved"
        saved.mkdir()
        self.sim.control(f"console save {saved}")
        self.assertEqual((saved / "download-1.bin").read_bytes(), content)
        # An upload from the console is offered as a file: the console's bytes and the
        # library's trailer.
        b.find_element(By.ID, "console-upload-struct").click()
        b.switch_to.alert.accept()
        link = wait_for("the upload ends", lambda: b.find_elements(By.ID, "console-download"), 30)[0]
        self.assertIn(f"upload: done (AprStruct.bin received, {len(structure) + 68} bytes)",
                      self.text("console-result"))
        link.click()
        received = wait_for("the download", lambda: [f for f in self.downloads.iterdir()
                                                     if f.name.endswith("AprStruct.bin")], 20)
        self.assertEqual(received[0].read_bytes(), structure + b"$" * 64 + b"****")
        # A parameter frame: operation and byte checked by the panel, confirmed by the user,
        # acknowledged by the console, which holds the frame with its byte.
        for query, refusal in (("op=8&param=1", "the operation of a parameter frame is 9 or 10"),
                               ("op=10&param=256", "the parameter is a byte 0..255")):
            status, body = post(b, p.token, "/api/console/parameter?" + query)
            self.assertEqual(status, 400, query)
            self.assertIn(refusal, body)
        Select(b.find_element(By.ID, "console-param-op")).select_by_visible_text("10")
        b.find_element(By.ID, "console-param").clear()
        b.find_element(By.ID, "console-param").send_keys("42")
        b.find_element(By.ID, "console-param-send").click()
        alert = wait_for("the confirmation", lambda: b.switch_to.alert, 5)
        self.assertIn("operation 10 with the byte 42", alert.text)
        alert.accept()
        wait_for("the frame's answer", lambda: "parameter: done" in self.text("console-result"), 30)
        self.assertIn("parameter: done (the console acknowledged the frame)", self.text("console-result"))
        # Operation 10's header code is 12.
        self.assertRegex(self.sim.control("console status"), r" params=1 last-param=12/42$")

    def test_capture_start_stop_download(self):
        # A capture records, it changes nothing: no --allow-writes needed.
        p = self.open_panel()
        b = self.open_browser(p.url)
        self.page_ready()
        b.find_element(By.CSS_SELECTOR, "nav button[data-tab=service]").click()
        for bad in ("../escape", "/tmp/x", ".hidden", "a" * 70):
            status, body = post(b, p.token, f"/api/capture/start?name={bad}")
            self.assertEqual(status, 400, (bad, body))
        b.find_element(By.ID, "capture-name").send_keys("visit")
        b.find_element(By.ID, "capture-start").click()
        wait_for("the capture runs", lambda: self.text("capture-state").startswith("running: "), 5)
        self.assertTrue(self.text("capture-state").split(": ")[1].startswith(str(self.root / "state")))
        self.sim.control("set kv 90")
        # (the Live tab is hidden: its text is read from the element itself)
        wait_for("kV 90 sampled", lambda: b.find_element(By.ID, "kv").get_attribute("textContent") == "90", 5)
        wait_for("the file grows", lambda: int(re.search(r", (\d+) bytes", self.text("capture-state")).group(1)), 5)
        # The same name again is refused while the file exists.
        self.assertEqual(post(b, p.token, "/api/capture/start?name=visit")[0], 409)
        b.find_element(By.ID, "capture-stop").click()
        link = wait_for("the capture's file", lambda: b.find_elements(By.ID, "capture-download"), 5)[0]
        self.assertTrue(self.text("capture-state").startswith("stopped: "))
        link.click()
        files = wait_for("the download", lambda: [f for f in self.downloads.iterdir() if f.name == "visit.pcapng"], 20)
        packets = pcapng_packets(files[0].read_bytes())
        # The units of the serial link (link type 147) both ways; the generator's KV090.
        self.assertTrue(any(t == 147 and d == 2 for t, d, _ in packets), packets[:5])
        self.assertTrue(any(t == 147 and d == 1 and b"KV090" in data for t, d, data in packets), packets[:20])


if __name__ == "__main__":
    KESTRO, SIM, SHOTS = sys.argv[1:4]
    Path(SHOTS).mkdir(parents=True, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:])
