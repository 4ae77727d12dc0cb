"""Kestro for Python: drive an X-ray generator through libkestro.so.

    import kestro
    with kestro.Generator("/path/to/host-dir", port="/dev/ttyUSB0") as gen:
        gen.kv, gen.ma, gen.ms = 80, 20.0, 100.0
        for n in gen.notifications(timeout=30):
            print(n)

kestro.lib() is the ctypes binding of every export (generated from the export table);
the pytest plugin (kestro.pytest_plugin) brings the simulator fixtures."""

from __future__ import annotations

from ._binding import Binding
from ._library import library_path, load
from ._types import WM_CONSOLE_NOTIFY, WM_GEN_NOTIFY
from .errors import (
    KestroError,
    LibraryError,
    NoAnswerError,
    RefusedError,
    StartupError,
    TransferError,
)
from .generator import PACKETS, STATE_MEANINGS, VALUES, Generator, Packet, Progress, Status
from .host import write_host_directory
from .notifications import Event, Kind, Notification
from .simulator import Simulator, SimulatorError, simulator_path

__version__ = "0.1.0"


def lib() -> Binding:
    """The binding of every export (loads the library on first use)."""
    return load()


__all__ = [
    "Binding",
    "Event",
    "Generator",
    "KestroError",
    "Kind",
    "LibraryError",
    "NoAnswerError",
    "Notification",
    "PACKETS",
    "Packet",
    "Progress",
    "RefusedError",
    "STATE_MEANINGS",
    "Simulator",
    "SimulatorError",
    "StartupError",
    "Status",
    "TransferError",
    "VALUES",
    "WM_CONSOLE_NOTIFY",
    "WM_GEN_NOTIFY",
    "lib",
    "library_path",
    "simulator_path",
    "write_host_directory",
]
