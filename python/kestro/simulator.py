"""kestro.Simulator: the generator simulator kestro-sim as a process, driven through its
control language (one command a line on standard input, one reply line each)."""

from __future__ import annotations

import os
import select
import shutil
import subprocess
import tempfile
import time
from pathlib import Path
from typing import List, Optional

from . import _library
from .errors import KestroError


class SimulatorError(KestroError):
    """kestro-sim could not be started, or refused a control command (its ERR reply)."""


def simulator_path() -> str:
    """kestro-sim: KESTRO_SIM when set; else beside the install this package belongs to
    (PREFIX/bin, or the directory of KESTRO_LIBRARY's build tree); else from PATH."""
    named = os.environ.get("KESTRO_SIM")
    if named:
        return named
    library = Path(_library.library_path())
    candidates = []
    if library.is_absolute():
        candidates += [library.parent.parent / "bin" / "kestro-sim", library.parent.parent / "tools/sim/kestro-sim"]
    here = Path(__file__).resolve().parent
    if len(here.parents) > 3 and here.parents[1].name == "python3":
        candidates.append(here.parents[3] / "bin" / "kestro-sim")
    for candidate in candidates:
        if candidate.exists():
            return str(candidate)
    found = shutil.which("kestro-sim")
    if found:
        return found
    raise SimulatorError("kestro-sim not found: set KESTRO_SIM (or pytest --kestro-sim PATH)")


class Simulator:
    """A running kestro-sim. Serial (the default): a pseudo-terminal behind the link
    `port`; can=True: a socketcand server on 127.0.0.1, `can_bus` is the KESTRO_CAN value.

        with kestro.Simulator() as sim:
            sim.set("kv", 90)
            sim.expose(100)
    """

    def __init__(self, executable: Optional[str] = None, *, can: bool = False,
                 directory: Optional[str] = None, reply_timeout: float = 15.0) -> None:
        self.executable = executable or simulator_path()
        self.can = can
        self.reply_timeout = reply_timeout
        self._own_directory = directory is None
        self.directory = Path(directory or tempfile.mkdtemp(prefix="kestro-sim-"))
        self.port: Optional[str] = None
        self.can_bus: Optional[str] = None
        self._process: Optional[subprocess.Popen[bytes]] = None
        self._buffer = b""

    # ---- Process ------------------------------------------------------------------------

    def start(self) -> "Simulator":
        args = [self.executable, "--quiet"]
        if self.can:
            args += ["--can", "socketcand:0"]
        else:
            args += ["--link", str(self.directory / "tty")]
        try:
            self._process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                             stderr=subprocess.DEVNULL)
        except OSError as e:
            raise SimulatorError(f"cannot run {self.executable}: {e}") from e
        first = self._line(self.reply_timeout)
        if self.can and first.startswith("CAN "):
            self.can_bus = first[4:].strip()
        elif not self.can and first.startswith("PTY "):
            self.port = first[4:].strip()
        else:
            self.stop()
            raise SimulatorError(f"{self.executable} announced {first!r}")
        return self

    def stop(self) -> None:
        process = self._process
        self._process = None
        if process is not None:
            try:
                assert process.stdin is not None
                process.stdin.write(b"quit\n")
                process.stdin.close()
                process.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                process.kill()
                process.wait()
            if process.stdout is not None:
                process.stdout.close()
        if self._own_directory:
            shutil.rmtree(self.directory, ignore_errors=True)

    def __enter__(self) -> "Simulator":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def _line(self, timeout: float) -> str:
        process = self._process
        if process is None or process.stdout is None:
            raise SimulatorError("the simulator is not running")
        fd = process.stdout.fileno()
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise SimulatorError(f"no reply from the simulator within {timeout} s")
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 4096)
                if not chunk:
                    raise SimulatorError(f"the simulator ended (exit status {process.wait()})")
                self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return line.decode(errors="replace").rstrip("\r")

    # ---- Control language ---------------------------------------------------------------

    def control(self, line: str, timeout: Optional[float] = None) -> str:
        """Sends one control line; returns the reply after "OK" (stripped). An ERR reply
        raises SimulatorError."""
        process = self._process
        if process is None or process.stdin is None:
            raise SimulatorError("the simulator is not running")
        process.stdin.write(line.encode() + b"\n")
        process.stdin.flush()
        reply = self._line(self.reply_timeout if timeout is None else timeout)
        if not reply.startswith("OK"):
            raise SimulatorError(f"{line!r}: {reply}")
        return reply[2:].strip()

    def set(self, name: str, value: int) -> None:
        """Sets a value as the generator holds it, in wire units (mA, ms, mAs in tenths):
        names such as kv, ma, ms, mas, density, fluoro-kv, heat, or the mnemonics (KV, MA)."""
        self.control(f"set {name} {value}")

    def get(self, name: str) -> int:
        return int(self.control(f"get {name}").split()[0])

    @property
    def state(self) -> int:
        return int(self.control("get state").split()[0])

    @state.setter
    def state(self, value: int) -> None:
        self.control(f"state {value}")

    def expose(self, ms: Optional[int] = None) -> None:
        """Starts a radiography exposure handshake (of `ms` milliseconds)."""
        self.control("expose" if ms is None else f"expose {ms}")

    def wait(self, ms: int = 10000) -> str:
        """Waits until the running handshake ends; its summary."""
        return self.control(f"wait {ms}", timeout=ms / 1000 + self.reply_timeout)

    def handshake(self) -> str:
        return self.control("handshake")

    def fluoro(self, on: bool) -> None:
        self.control("fluoro on" if on else "fluoro off")

    def error(self, code: int) -> None:
        """The generator reports an error (message ERnnn)."""
        self.control(f"error {code:03d}")

    def warning(self, code: int) -> None:
        """The generator reports an error log entry (message ELnnn)."""
        self.control(f"warning {code:03d}")

    def send(self, text: str) -> None:
        """Sends TEXT framed as a generator message."""
        self.control(f"send {text}")

    def raw(self, data: bytes) -> None:
        """Sends bytes as they are."""
        self.control("raw " + " ".join(f"{b:02X}" for b in data))

    def fault(self, name: str, on: bool = True) -> None:
        """silence, bad-checksum, garbage, split, drop, drop-once, nak, nak-once."""
        self.control(f"fault {name} {'on' if on else 'off'}")

    def slow(self, ms: Optional[int]) -> None:
        """Delays every frame by `ms` (None: off)."""
        self.control("fault slow off" if ms is None else f"fault slow {ms}")

    def clear_faults(self) -> None:
        self.control("fault clear")

    def disconnect(self) -> None:
        self.control("fault disconnect")

    def reconnect(self) -> None:
        self.control("fault reconnect")

    def status(self) -> str:
        return self.control("status")

    def stats(self) -> str:
        return self.control("stats")

    def received(self, last: int = 1000) -> List[str]:
        """What the simulator received, oldest first (at most `last`): command texts such
        as "KV080", and "bag N" for data bags."""
        reply = self.control(f"log {last}")
        count = int(reply.split()[0])
        units = []
        for _ in range(count):
            line = self._line(self.reply_timeout).strip()  # "#seq TEXT [hex] note"
            units.append(line.split(" ", 1)[1].rsplit(" [", 1)[0])
        return units

    def clear_log(self) -> None:
        self.control("clear")
