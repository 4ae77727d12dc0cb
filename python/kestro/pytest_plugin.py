"""The kestro pytest plugin (entry point pytest11 "kestro").

Fixtures:
    kestro_sim   a kestro.Simulator started for the test (serial: a pseudo-terminal;
                 with --kestro-can: its CAN face, a socketcand server on 127.0.0.1)
    generator    a kestro.Generator connected to kestro_sim (an open session)
    kestro_transport   "serial" or "can"
Options:
    --kestro-can       run the fixtures over CAN instead of the serial line
    --kestro-sim PATH  the kestro-sim program (else KESTRO_SIM, the install's, or PATH)
The library is KESTRO_LIBRARY's, else the installed libkestro.so.0."""

from __future__ import annotations

from pathlib import Path
from typing import Iterator, Optional

import pytest

from .generator import Generator
from .host import write_host_directory
from .simulator import Simulator


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("kestro", "Kestro generator simulator")
    group.addoption("--kestro-can", action="store_true", default=False,
                    help="connect the generator fixture over the simulator's CAN face (socketcand on 127.0.0.1)")
    group.addoption("--kestro-sim", metavar="PATH", default=None, help="the kestro-sim program")


@pytest.fixture
def kestro_transport(request: pytest.FixtureRequest) -> str:
    return "can" if request.config.getoption("--kestro-can") else "serial"


@pytest.fixture
def kestro_sim(request: pytest.FixtureRequest, kestro_transport: str, tmp_path: Path) -> Iterator[Simulator]:
    executable: Optional[str] = request.config.getoption("--kestro-sim")
    directory = tmp_path / "sim"
    directory.mkdir()
    with Simulator(executable, can=kestro_transport == "can", directory=str(directory)) as sim:
        yield sim


@pytest.fixture
def generator(kestro_sim: Simulator, tmp_path: Path) -> Iterator[Generator]:
    host = write_host_directory(tmp_path / "host", serial=not kestro_sim.can)
    with Generator(host, port=kestro_sim.port, can=kestro_sim.can_bus) as gen:
        yield gen
