#!/usr/bin/env python3
"""A session of the tool recorded against the simulator (--capture), then shown
(`kestro capture show`) and replayed (`kestro-sim --replay`): the same commands get the
same results and notifications from the replay, and a changed operand is reported as a
divergence; a download to the service console replays the same way. Usage: replay_test.py KESTRO KESTRO_SIM [unittest args]"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

KESTRO = SIM = None

# The session: set kV, read the values, read a packet; the recording also has the
# generator report an error by itself (a notification the replay must bring again).
RECORD = "set kv 90\nsim error 203\nwait 300\nstatus\npacket read 15\n"
REPLAY = "set kv 90\nwait 300\nstatus\npacket read 15\n"


def normalised(text):
    """The tool's output without what names the line (the mode) and the sim command's reply."""
    return [line for line in text.splitlines() if not re.match(r"kestro shell: |mode |simulator ", line)]


class Recorded(unittest.TestCase):
    OVER = []  # the tool's options for the link: serial by default
    SCRIPT = RECORD

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="kestro-replay-")
        cls.root = Path(cls.tmp.name)
        cls.env = dict(os.environ, XDG_STATE_HOME=str(cls.root / "state"), HOME=str(cls.root / "home"))
        cls.capture = cls.root / "session.pcapng"
        cls.recorded = cls.record()
        if cls.recorded.returncode != 0:
            raise AssertionError(cls.recorded.stderr)

    @classmethod
    def record(cls):
        """The session recorded into cls.capture: the tool's result."""
        return cls.kestro("--sim", SIM, *cls.OVER, "--capture", str(cls.capture), "shell", stdin=cls.SCRIPT)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def kestro(cls, *args, stdin=None):
        return subprocess.run([KESTRO, *args], input=stdin, capture_output=True, text=True, env=cls.env, timeout=120)

    def against_replay(self, capture, options, announced, run):
        """Starts `kestro-sim --replay CAPTURE` with options, reads the lines it announces
        itself with and runs run(lines), the tool against it: the tool's result, the
        replay's exit status and its standard error."""
        sim = subprocess.Popen([SIM, "--quiet", "--replay", str(capture), *options], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            tool = run([sim.stdout.readline().split() for _ in range(announced)])
            _, err = sim.communicate("quit\n", timeout=30)
        finally:
            if sim.poll() is None:
                sim.kill()
                sim.wait()
        return tool, sim.returncode, err

    def replay(self, script, capture=None, can=False):
        """Runs the script against `kestro-sim --replay`."""
        def run(lines):
            first = lines[0]
            self.assertEqual(len(first), 2, first)
            line = ["--can", first[1]] if can else ["--device", first[1]]
            return self.kestro(*line, "shell", stdin=script)

        options = ["--can", "socketcand:0"] if can else ["--link", str(self.root / "replay-pty")]
        return self.against_replay(capture or self.capture, options, 1, run)


class Replay(Recorded):
    def test_the_replayed_session_gives_the_same_results_and_notifications(self):
        tool, status, err = self.replay(REPLAY)
        self.assertEqual(tool.returncode, 0, tool.stderr)
        self.assertEqual(status, 0, err)
        self.assertNotIn("divergence:", err)
        self.assertRegex(err, r"replay: (\d+) of \1 requests")
        self.assertEqual(normalised(tool.stdout), normalised(self.recorded.stdout))
        self.assertRegex(tool.stdout, r"kv +90 kV\n")
        self.assertIn("notification (6, 203)", tool.stdout)
        self.assertRegex(tool.stdout, r"Cable Tank +6 bytes\n0000 ")

    def test_a_different_operand_is_reported_and_fails_the_replay(self):
        tool, status, err = self.replay(REPLAY.replace("set kv 90", "set kv 95"))
        self.assertEqual(status, 1, err)
        self.assertIn("replay: divergence: KV095 where the capture has KV090", err)
        self.assertIn("a different operand", err)
        # The session stays in step: the later requests are answered as recorded.
        self.assertRegex(err, r"replay: (\d+) of \1 requests, \d+ answered as recorded, 1 divergences")
        self.assertRegex(tool.stdout, r"Cable Tank +6 bytes\n0000 ")

    def test_a_request_the_capture_does_not_hold_is_reported(self):
        _, status, err = self.replay(REPLAY + "packet read 13\n")
        self.assertEqual(status, 1, err)
        self.assertRegex(err, r"replay: divergence: data bag 14 01: a request the capture does not hold")

    def test_a_capture_that_cannot_be_read_is_refused(self):
        bad = self.root / "bad.pcapng"
        bad.write_bytes(self.capture.read_bytes()[:-6])
        r = subprocess.run([SIM, "--quiet", "--replay", str(bad)], capture_output=True, text=True, timeout=30,
                           stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 2)
        self.assertIn("--replay: " + str(bad) + ": cut short", r.stderr)


class Show(Recorded):
    def test_text_shows_each_unit_decoded_as_the_trace_decodes(self):
        r = self.kestro("capture", "show", str(self.capture))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith(f"capture {self.capture}\n"))
        stamp = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}"
        self.assertRegex(r.stdout, stamp + r"  > KV090\n" + stamp + r"  < KV090\n")
        self.assertRegex(r.stdout, r"  > data bag 16 \(packet 15 Cable Tank\) read request: 01\n")
        self.assertRegex(r.stdout, r"  < data bag 16 \(packet 15 Cable Tank\) reply, 6 bytes: ")
        self.assertRegex(r.stdout, r"  < ER203   \[error 203[:\]]")
        self.assertNotIn("bad checksum", r.stdout)
        self.assertNotIn("make no unit", r.stdout)

    def test_json_is_one_document_with_every_unit(self):
        r = self.kestro("--json", "capture", "show", str(self.capture))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout.splitlines()), 1)
        doc = json.loads(r.stdout)
        self.assertEqual(doc["exit"], 0)
        self.assertEqual(doc["file"], str(self.capture))
        kv = [u for u in doc["units"] if u["text"] == "KV090"]
        self.assertEqual([u["direction"] for u in kv[:2]], ["sent", "received"])  # set kv 90, and its answer
        self.assertEqual(kv[0]["bytes"], "4B 56 30 39 30 03 3D")
        self.assertEqual(kv[0]["checksum"], "good")
        self.assertEqual(kv[0]["link"], "serial")
        error = [u for u in doc["units"] if u["text"] == "ER203"]
        self.assertEqual(error[0]["error"]["number"], 203)

    def test_files_that_are_not_captures_end_with_a_message_never_an_abort(self):
        text = self.root / "notes.txt"
        text.write_text("KV090 is not a capture\n")
        cases = [(["capture", "show", str(text)], 1, "not a pcapng file"),
                 (["capture", "show", "/dev/zero"], 1, "is a character device"),
                 (["capture", "show", str(self.root / "missing.pcapng")], 1, "No such file"),
                 (["capture", "show"], 2, "missing arguments"),
                 (["capture", "play", str(text)], 2, "unknown capture command 'play'"),
                 (["capture", "show", ""], 2, "FILE is empty")]
        for args, code, message in cases:
            for as_json in (False, True):
                r = self.kestro(*(["--json"] if as_json else []), *args)
                self.assertEqual(r.returncode, code, f"{args}: {r.stderr}")
                self.assertIn(message, r.stderr, args)
                if as_json:
                    doc = json.loads(r.stdout)
                    self.assertEqual(doc["exit"], code)
                    self.assertIn(message, doc["error"])


class Can(Recorded):
    """The same over CAN: the frames joined into units, the replay on the simulator's CAN face."""
    OVER = ["--can"]
    SCRIPT = "set kv 90\nstatus\npacket read 15\n"

    def test_a_can_session_replays_and_shows_its_units(self):
        tool, status, err = self.replay(self.SCRIPT, can=True)
        self.assertEqual(tool.returncode, 0, tool.stderr)
        self.assertEqual(status, 0, err)
        self.assertEqual(normalised(tool.stdout), normalised(self.recorded.stdout))
        self.assertRegex(tool.stdout, r"kv +90 kV\n")
        _, status, err = self.replay(self.SCRIPT.replace("kv 90", "kv 95"), can=True)
        self.assertEqual(status, 1, err)
        self.assertIn("KV095 where the capture has KV090", err)

        r = self.kestro("capture", "show", str(self.capture))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"  > KV090\n.*  < KV090\n")
        self.assertRegex(r.stdout, r"  < data bag 16 \(packet 15 Cable Tank\) reply, 6 bytes: .*\(2 CAN frames\)\n")
        doc = json.loads(self.kestro("--json", "capture", "show", str(self.capture)).stdout)
        self.assertEqual({u["link"] for u in doc["units"]}, {"can"})
        self.assertNotIn(False, [u["complete"] for u in doc["units"]])


class Console(Recorded):
    """A download to the service console recorded, then replayed by kestro-sim --console:
    the same file gets the same answers; a changed byte is a divergence at its place."""

    @classmethod
    def record(cls):
        cls.file = cls.root / "config.bin"
        cls.file.write_bytes(bytes((i * 7) % 251 for i in range(2044)) + b"****")
        return cls.kestro("--sim", SIM, "--capture", str(cls.capture), "console", "download", str(cls.file))

    def replay_download(self, file):
        """Downloads file to the console of `kestro-sim --replay --console`."""
        def run(lines):
            self.assertEqual(lines[1][0], "CONSOLE", lines)
            return self.kestro("console", "download", str(file), "--console-device", lines[1][1])

        return self.against_replay(self.capture, ["--console"], 2, run)

    def test_the_same_download_gets_the_recorded_answers(self):
        tool, status, err = self.replay_download(self.file)
        self.assertEqual(tool.returncode, 0, tool.stderr)
        self.assertEqual(status, 0, err)
        self.assertIn("console replay: 5 of 5 requests, 5 answered as recorded, 0 divergences", err)
        self.assertIn("console finished  yes (0x04)", tool.stdout)
        self.assertEqual(normalised(tool.stdout)[1:], normalised(self.recorded.stdout)[1:])  # but the port

    def test_a_changed_byte_is_reported_where_it_is(self):
        changed = bytearray(self.file.read_bytes())
        changed[700] ^= 0xFF
        other = self.root / "changed.bin"
        other.write_bytes(changed)
        _, status, err = self.replay_download(other)
        self.assertEqual(status, 1, err)
        # Block 2 (request 3, after the header and block 1) at its byte 188.
        self.assertRegex(err, r"replay: divergence: console: request 3 of the capture \(513 bytes\) differs at "
                              r"byte 188: 7C where the capture has 83")
        self.assertIn("4 answered as recorded, 1 divergences", err)


if __name__ == "__main__":
    KESTRO, SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]])
