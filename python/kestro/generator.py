"""kestro.Generator: one session of the library with a generator, as a context manager."""

from __future__ import annotations

import asyncio
import collections
import ctypes
import os
import shutil
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import AsyncIterator, Callable, Deque, Dict, Iterator, Optional, Tuple

from . import _library, _types
from ._binding import Binding
from .errors import KestroError, NoAnswerError, RefusedError, StartupError, TransferError
from .host import PathLike, write_host_directory
from .notifications import Match, Notification

STARTUP_RESULTS = {
    0: "the port could not be closed or opened",
    -1: "a link thread could not be created or resumed",
    -2: "the generator did not answer the status command",
    -5: "the compatibility check was required and failed",
}

STATE_MEANINGS = {
    0: "not started",
    1: "starting",
    2: "standby",
    3: "preparing",
    4: "exposing",
    10: "ready to expose",
    11: "exposure ended",
    12: "fluoroscopy ended",
    13: "fluoroscopy prepared",
    14: "fluoroscopy",
}

# The data packets: number -> (name, length of its bytes in the library's settings image).
PACKETS: Dict[int, Tuple[str, int]] = {
    1: ("Generator Time", 7),
    2: ("Generator Error Log", 23),
    3: ("Generator Statistics", 24),
    4: ("Tube Select", 47),
    5: ("Generator Limits", 4),
    6: ("Auxiliary Setup", 25),
    7: ("Auxiliary IO", 30),
    8: ("AEC Setup", 10),
    9: ("AEC RLF", 20),
    10: ("AEC Density", 16),
    11: ("Fluo Setup", 48),
    12: ("ABS Curve or DAP curve", 27),
    13: ("ABS KVBreak", 13),
    14: ("Tube KW Limit", 386),
    15: ("Cable Tank", 6),
    16: ("Tube Calibration", 202),
    17: ("Version", 55),
    18: ("Generator Information", 70),
    19: ("Load Calibration Curve", 40),
    20: ("Load Calibration Break", 22),
    21: ("Generator KW_MS Table", 73),
    22: ("Compatible Information", 10),
    23: ("AEC Channel Film", 22),
    24: ("Function Config", 10),
    25: ("Dynamic Filament Calibration", 386),
}

# Import parts: name -> export.
IMPORTS = {
    None: "IO_ImportGenData",
    "tube": "IO_ImportTubeCalibData",
    "dap": "IO_ImportDAPCalibData",
    "aec": "IO_ImportAECCalibData",
    "other": "IO_ImportGenOtherData",
}

_active_lock = threading.Lock()
_active: Optional["Generator"] = None


@dataclass(frozen=True)
class ValueSpec:
    """An operator value: its export, the library's units per unit shown, the unit, and the
    value the export returns when the generator did not answer."""

    function: str
    scale: int
    unit: str
    failure: int = -1


VALUES: Dict[str, ValueSpec] = {
    "kv": ValueSpec("IO_RadKVValue", 1, "kV"),
    "ma": ValueSpec("IO_RadMAValue", 10, "mA"),
    "ms": ValueSpec("IO_RadMSValue", 10, "ms"),
    "mas": ValueSpec("IO_RadMXValue", 10, "mAs"),
    "density": ValueSpec("IO_RadAECDens", 1, "", failure=-10),
    "fluoro_kv": ValueSpec("IO_FluoKVValue", 1, "kV"),
    "fluoro_ma": ValueSpec("IO_FluoMAValue", 10, "mA"),
    "fluoro_pps": ValueSpec("IO_FluoPPSValue", 10, "pps"),
}


@dataclass(frozen=True)
class Status:
    state: int
    meaning: str
    communication: bool
    anode_heat: int  # percent
    housing_heat: int  # percent
    power_kw: int


@dataclass(frozen=True)
class Progress:
    """Where a running export or import stands (KestroTransferProgress)."""

    operation: int
    running: bool
    done: int
    total: int
    section: str
    section_number: int
    section_count: int
    elapsed: float  # seconds
    result: int


class Packet:
    """A data packet's bytes in the library's settings image. `view` is a writable
    memoryview of them (valid while the session is open); read() fetches the packet from
    the generator, write() sends it."""

    def __init__(self, generator: "Generator", number: int) -> None:
        if number not in PACKETS:
            raise ValueError(f"no data packet {number} (1..25)")
        self.number = number
        self.name, self.length = PACKETS[number]
        self._lib = generator.lib
        address = self._lib.IO_GetModelPointerByte(number)
        if not address:
            raise KestroError(f"no bytes for packet {number}", None, "IO_GetModelPointerByte")
        self._array = (ctypes.c_ubyte * self.length).from_address(address)
        self.view = memoryview(self._array).cast("B")

    def read(self, param: int = 0) -> bytes:
        """Reads the packet (with its selector `param`) from the generator; its bytes."""
        if self._lib.IO_RefreshModelData(self.number, param) != 1:
            raise TransferError(f"{self.name}: the generator did not answer the read", 0, "IO_RefreshModelData")
        return bytes(self.view)

    def write(self, data: Optional[bytes] = None, param: int = 0, offset: int = 0) -> None:
        """Puts `data` (if given) at `offset` of the packet's bytes and writes the packet."""
        if data is not None:
            if offset < 0 or offset + len(data) > self.length:
                raise ValueError(f"{self.name} holds {self.length} bytes")
            self.view[offset : offset + len(data)] = data
        # Dynamic Filament Calibration is written only by the restore variant.
        function = "IO_UtilityModelData1" if self.number == 25 else "IO_UtilityModelData"
        if getattr(self._lib, function)(self.number, param) != 1:
            raise TransferError(f"{self.name}: the generator did not accept the write", 0, function)

    def __bytes__(self) -> bytes:
        return bytes(self.view)


class Generator:
    """A session: loads the library with a host directory, starts the generator
    (IO_InitGenerator with a message window of its own), and on close closes the port and
    releases the library's objects. One session at a time per process.

        with kestro.Generator("/path/to/host", port="/dev/ttyUSB0") as gen:
            gen.kv = 80

    host_dir: the host directory (settings below Gen/INI); KESTRO_HOST_DIR when omitted.
    port: the device of serial port `com` (sets KESTRO_COM<com>).
    can: the CAN bus (sets KESTRO_CAN, e.g. "socketcand:127.0.0.1:29536:can0").
    demo: without host_dir, a temporary host directory in demonstration mode."""

    def __init__(
        self,
        host_dir: Optional[PathLike] = None,
        *,
        port: Optional[str] = None,
        com: int = 1,
        can: Optional[str] = None,
        demo: bool = False,
    ) -> None:
        self._temporary: Optional[str] = None
        if demo and host_dir is not None:
            raise ValueError("demo=True makes its own host directory; set Demo Enable in yours instead")
        if demo:
            self._temporary = tempfile.mkdtemp(prefix="kestro-demo-")
            host_dir = write_host_directory(self._temporary, demo=True)
        if host_dir is None:
            named = os.environ.get("KESTRO_HOST_DIR")
            if not named:
                raise ValueError("no host directory: pass host_dir or set KESTRO_HOST_DIR")
            host_dir = named
        self.host_dir = Path(host_dir).resolve()
        self._environment: Dict[str, str] = {"KESTRO_HOST_DIR": str(self.host_dir)}
        if port is not None:
            self._environment[f"KESTRO_COM{com}"] = port
        if can is not None:
            self._environment["KESTRO_CAN"] = can
        self._saved: Dict[str, Optional[str]] = {}
        self._window: Optional[int] = None
        self._lib: Optional[Binding] = None
        self.history: Deque[Notification] = collections.deque(maxlen=1000)

    @classmethod
    def demo(cls) -> "Generator":
        """A session in demonstration mode (no generator, the demo picture)."""
        return cls(demo=True)

    # ---- Session ------------------------------------------------------------------------

    def open(self) -> "Generator":
        """Starts the session (a session already open stays as it is)."""
        global _active
        if self._lib is not None:
            return self
        with _active_lock:
            if _active is not None:
                raise KestroError("another kestro.Generator is open in this process (the library is one per process)")
            _active = self
        try:
            for name, value in self._environment.items():
                self._saved[name] = os.environ.get(name)
                os.environ[name] = value
            fresh = _library.loaded_path() is None
            lib = _library.load()
            if not fresh:
                # Objects of an earlier session (or of the load): built again from this
                # session's host directory.
                lib.IO_DeleteRes()
                lib.IO_CreateRes()
            self._lib = lib
            self._window = lib.KestroCreateMessageWindow()
            result = lib.IO_InitGenerator(self._window)
            if result != 1:
                meaning = STARTUP_RESULTS.get(result, "unknown result")
                raise StartupError(f"start-up failed: {result} ({meaning}); see {self.trace_file}", result,
                                   "IO_InitGenerator")
        except BaseException:
            self.close()
            raise
        return self

    def close(self) -> None:
        """Closes the port, stops the link threads, releases the objects; idempotent."""
        global _active
        lib = self._lib
        if lib is not None:
            lib.IO_CloseComm(1)
            lib.IO_DeleteRes()
            if self._window:
                lib.KestroDestroyMessageWindow(self._window)
        self._window = None
        self._lib = None
        for name, value in self._saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        self._saved.clear()
        if self._temporary:
            shutil.rmtree(self._temporary, ignore_errors=True)
            self._temporary = None
        with _active_lock:
            if _active is self:
                _active = None

    def __enter__(self) -> "Generator":
        return self.open()

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def lib(self) -> Binding:
        """The binding of every export, for what this class does not wrap."""
        if self._lib is None:
            raise KestroError("the session is not open")
        return self._lib

    @property
    def window(self) -> int:
        """The message window the library posts to."""
        if not self._window:
            raise KestroError("the session is not open")
        return self._window

    @property
    def trace_file(self) -> Path:
        """Today's trace file (the default TracePath of a host directory this package writes)."""
        return self.host_dir / "Trace" / time.strftime("%Y%m%d.txt")

    @property
    def demo_mode(self) -> bool:
        return self.lib.IO_SetDemoMode(1, 0) != 0

    # ---- Values -------------------------------------------------------------------------

    def get(self, name: str) -> float:
        """Queries an operator value (names in VALUES) in its unit."""
        spec = VALUES[name]
        result: int = getattr(self.lib, spec.function)(1, 0)
        if result == spec.failure:
            raise NoAnswerError(f"{name}: the generator did not answer", result, spec.function)
        return result / spec.scale if spec.scale != 1 else result

    def set(self, name: str, value: float) -> float:
        """Sets an operator value in its unit; returns the value the generator holds.
        Raises RefusedError when it holds another value (the generator or the demo rules
        refused, with a notification), NoAnswerError when it did not answer."""
        spec = VALUES[name]
        wire = round(value * spec.scale)
        result: int = getattr(self.lib, spec.function)(0, wire)
        if result == spec.failure:
            raise NoAnswerError(f"{name}: the generator did not answer", result, spec.function)
        held = result / spec.scale if spec.scale != 1 else result
        if result != wire:
            raise RefusedError(f"{name}: {value} {spec.unit} was not applied; it stays {held} {spec.unit}", result,
                               spec.function, held)
        return held

    def step(self, name: str, by: int) -> float:
        """Steps an operator value: -2, -1, +1, +2 (two: five steps); returns the new value."""
        if by not in (-2, -1, 1, 2):
            raise ValueError("step by -2, -1, +1 or +2")
        spec = VALUES[name]
        result: int = getattr(self.lib, spec.function)(1, by)
        if result == spec.failure:
            raise NoAnswerError(f"{name}: the generator did not answer", result, spec.function)
        return result / spec.scale if spec.scale != 1 else result

    @property
    def kv(self) -> int:
        """Radiography kV."""
        return int(self.get("kv"))

    @kv.setter
    def kv(self, value: int) -> None:
        self.set("kv", value)

    @property
    def ma(self) -> float:
        """Radiography tube current, mA (0.1 mA steps)."""
        return self.get("ma")

    @ma.setter
    def ma(self, value: float) -> None:
        self.set("ma", value)

    @property
    def ms(self) -> float:
        """Radiography exposure time, ms (0.1 ms steps)."""
        return self.get("ms")

    @ms.setter
    def ms(self, value: float) -> None:
        self.set("ms", value)

    @property
    def mas(self) -> float:
        """Radiography mAs (0.1 mAs steps)."""
        return self.get("mas")

    @mas.setter
    def mas(self, value: float) -> None:
        self.set("mas", value)

    @property
    def density(self) -> int:
        """AEC density, -8..8."""
        return int(self.get("density"))

    @density.setter
    def density(self, value: int) -> None:
        self.set("density", value)

    @property
    def fluoro_kv(self) -> int:
        """Fluoroscopy kV."""
        return int(self.get("fluoro_kv"))

    @fluoro_kv.setter
    def fluoro_kv(self, value: int) -> None:
        self.set("fluoro_kv", value)

    @property
    def fluoro_ma(self) -> float:
        """Fluoroscopy mA (0.1 mA steps)."""
        return self.get("fluoro_ma")

    @fluoro_ma.setter
    def fluoro_ma(self, value: float) -> None:
        self.set("fluoro_ma", value)

    @property
    def fluoro_pps(self) -> float:
        """Fluoroscopy pulse rate, pulses per second (0.1 steps)."""
        return self.get("fluoro_pps")

    @fluoro_pps.setter
    def fluoro_pps(self, value: float) -> None:
        self.set("fluoro_pps", value)

    @property
    def state(self) -> int:
        """The generator state ("ST"); STATE_MEANINGS has the known ones."""
        return self.lib.IO_GetSTValue()

    @property
    def anode_heat(self) -> int:
        """Anode heat, percent (queried)."""
        return self.lib.IO_GetAnodeTubeHeat(1)

    @property
    def housing_heat(self) -> int:
        """Housing heat, percent."""
        return self.lib.IO_GetHousingTubeHeat()

    @property
    def last_exposure(self) -> Tuple[float, float]:
        """(mAs, ms) of the last exposure."""
        return self.lib.IO_GetPostMASValue() / 10, self.lib.IO_GetPostTIMEValue() / 10

    def status(self) -> Status:
        state = self.state
        return Status(state, STATE_MEANINGS.get(state, "generator state"), self.lib.IO_GetCommState() != 0,
                      self.anode_heat, self.housing_heat, self.lib.IO_GetGenKW())

    def error_text(self, code: int) -> str:
        """The text of an error number from the host directory's error-message file."""
        number = ctypes.c_int(0)
        text = self.lib.GIGetGenErrorInformation(code, ctypes.byref(number))
        return (text or b"").decode("latin-1")

    def link_statistics(self) -> _types.KestroLinkStatistics:
        stats = _types.KestroLinkStatistics()
        if self.lib.KestroGetLinkStatistics(ctypes.byref(stats)) != 1:
            raise KestroError("no link", 0, "KestroGetLinkStatistics")
        return stats

    # ---- Data packets, export and import ------------------------------------------------

    def packet(self, number: int) -> Packet:
        return Packet(self, number)

    def transfer_progress(self) -> Progress:
        p = _types.KestroTransferProgress()
        self.lib.KestroGetTransferProgress(ctypes.byref(p))
        return Progress(p.operation, bool(p.running), p.recordsDone, p.recordsTotal,
                        p.section.decode("latin-1"), p.sectionNumber, p.sectionCount, p.elapsedMs / 1000, p.result)

    def export_data(self, path: PathLike, progress: Optional[Callable[[Progress], None]] = None,
                    interval: float = 0.1) -> None:
        """Exports everything the generator stores to the file `path` (a minute or more).
        `progress` is called in this thread with each change of the transfer's progress."""
        self._transfer("IO_ExportGenData", path, progress, interval)

    def import_data(self, path: PathLike, part: Optional[str] = None,
                    progress: Optional[Callable[[Progress], None]] = None, interval: float = 0.1) -> None:
        """Imports a generator data file: all of it, or one part ("tube", "dap", "aec", "other")."""
        if part not in IMPORTS:
            raise ValueError(f"part: one of {', '.join(str(k) for k in IMPORTS)}")
        self._transfer(IMPORTS[part], path, progress, interval)

    def _transfer(self, function: str, path: PathLike, progress: Optional[Callable[[Progress], None]],
                  interval: float) -> None:
        call = getattr(self.lib, function)
        encoded = os.fsencode(path)
        outcome: Dict[str, int] = {}

        def run() -> None:
            outcome["result"] = call(encoded)

        worker = threading.Thread(target=run, name=function, daemon=True)
        worker.start()
        last: Optional[Progress] = None
        while worker.is_alive():
            worker.join(interval)
            if progress is not None:
                now = self.transfer_progress()
                if now.running and now != last:
                    progress(now)
                    last = now
        if progress is not None:
            final = self.transfer_progress()
            if final != last:
                progress(final)
        result = outcome.get("result", 0)
        if result != 1:
            raise TransferError(f"{function} failed ({result}); the trace file {self.trace_file} says why", result,
                                function)

    # ---- Notifications ------------------------------------------------------------------

    def fileno(self) -> int:
        """The message window's file descriptor: readable while a notification waits."""
        fd = self.lib.KestroGetMessageFd(self.window)
        if fd < 0:
            raise KestroError("the message window has no descriptor", fd, "KestroGetMessageFd")
        return fd

    def _take(self, timeout_ms: int) -> Optional[Notification]:
        m = _types.KestroMessage()
        got = self.lib.KestroGetMessage(self.window, ctypes.byref(m), timeout_ms)
        if got == 0:
            return None
        if got != 1:
            raise KestroError("the message window is gone", got, "KestroGetMessage")
        text = ""
        if m.message == _types.WM_GEN_NOTIFY and m.wParam in (5, 6):
            text = self.error_text(m.lParam)
        n = Notification(m.message, m.wParam, m.lParam, text)
        self.history.append(n)
        return n

    def next_notification(self, timeout: Optional[float] = None) -> Optional[Notification]:
        """The next notification, waiting up to `timeout` seconds (None: without limit);
        None when none came."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            # Short waits, so that a KeyboardInterrupt gets through.
            left = 200 if deadline is None else max(0, min(200, int((deadline - time.monotonic()) * 1000)))
            n = self._take(left)
            if n is not None or (deadline is not None and time.monotonic() >= deadline):
                return n

    def notifications(self, timeout: Optional[float] = 1.0) -> Iterator[Notification]:
        """Yields notifications as they arrive; ends once none has come for `timeout`
        seconds (None: never ends)."""
        while True:
            n = self.next_notification(timeout)
            if n is None:
                return
            yield n

    def wait_for(self, what: Match, timeout: float = 10.0) -> Notification:
        """Reads notifications until one matches `what` (an Event, a Kind or a (wParam,
        lParam) pair) and returns it; TimeoutError after `timeout` seconds. The ones read
        on the way are in `history`."""
        deadline = time.monotonic() + timeout
        while True:
            n = self.next_notification(max(0.0, deadline - time.monotonic()))
            if n is not None and n.matches(what):
                return n
            if time.monotonic() >= deadline:
                seen = ", ".join(str(h) for h in list(self.history)[-10:]) or "nothing"
                raise TimeoutError(f"no {what} within {timeout} s (last read: {seen})")

    async def anext_notification(self, timeout: Optional[float] = None) -> Optional[Notification]:
        """The next notification without blocking the event loop: waits on fileno()."""
        loop = asyncio.get_running_loop()
        deadline = None if timeout is None else loop.time() + timeout
        fd = self.fileno()
        while True:
            n = self._take(0)
            if n is not None:
                return n
            ready: asyncio.Future[None] = loop.create_future()

            def wake() -> None:
                if not ready.done():
                    ready.set_result(None)

            loop.add_reader(fd, wake)
            try:
                await asyncio.wait_for(ready, None if deadline is None else max(0.0, deadline - loop.time()))
            except asyncio.TimeoutError:
                return self._take(0)
            finally:
                loop.remove_reader(fd)

    async def anotifications(self, timeout: Optional[float] = None) -> AsyncIterator[Notification]:
        """`async for n in gen.anotifications():` notifications as they arrive; ends once
        none has come for `timeout` seconds (None: never ends)."""
        while True:
            n = await self.anext_notification(timeout)
            if n is None:
                return
            yield n

    async def await_for(self, what: Match, timeout: float = 10.0) -> Notification:
        """wait_for on the event loop."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            n = await self.anext_notification(max(0.0, deadline - loop.time()))
            if n is not None and n.matches(what):
                return n
            if loop.time() >= deadline:
                raise TimeoutError(f"no {what} within {timeout} s")
