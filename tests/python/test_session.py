"""A session with the simulator through the fixtures: values, steps, exposures, errors,
faults, packets, a transfer's progress, and notifications by iteration, by file
descriptor and on asyncio. Run over serial, and over CAN with --kestro-can."""

from __future__ import annotations

import asyncio
import select
from pathlib import Path
from typing import List

import pytest

import kestro
from kestro import Event, Generator, Kind, Simulator

EXPOSURE = [Event.PREPARING, Event.READY_TO_EXPOSE, Event.EXPOSURE_STARTED, Event.EXPOSURE_ENDED,
            Event.PREPARE_RELEASED]


@pytest.mark.parametrize("name, value, sim_name, wire", [
    ("kv", 80, "kv", 80),
    ("ma", 20.0, "ma", 200),
    ("ms", 100.0, "ms", 1000),
    ("mas", 12.5, "mas", 125),
    ("density", -3, "density", -3),
    ("fluoro_kv", 90, "fluoro-kv", 90),
    ("fluoro_ma", 2.5, "fluoro-ma", 25),
])
def test_values_in_their_units(generator: Generator, kestro_sim: Simulator, name: str, value: float,
                               sim_name: str, wire: int) -> None:
    setattr(generator, name, value)
    assert kestro_sim.get(sim_name) == wire
    assert getattr(generator, name) == value
    # The generator's own change is what a query reads.
    kestro_sim.set(sim_name, wire + 1)
    assert generator.get(name) == value + 1 / kestro.VALUES[name].scale


def test_steps_follow_the_generator(generator: Generator, kestro_sim: Simulator) -> None:
    generator.kv = 80
    assert generator.step("kv", +1) == 81
    assert generator.step("kv", -2) == 76
    generator.ma = 20.0
    assert generator.step("ma", +1) == 25.0  # the next entry of the mA ladder
    assert kestro_sim.get("ma") == 250
    with pytest.raises(ValueError):
        generator.step("kv", 3)


def test_a_silent_generator_raises_with_the_result_code(generator: Generator, kestro_sim: Simulator) -> None:
    kestro_sim.fault("silence")
    with pytest.raises(kestro.NoAnswerError) as e:
        generator.kv = 90
    assert e.value.code == -1 and e.value.function == "IO_RadKVValue"
    kestro_sim.fault("silence", on=False)
    generator.kv = 90
    assert generator.kv == 90


def test_start_up_against_a_silent_generator_fails_with_its_code(kestro_sim: Simulator, tmp_path: Path) -> None:
    kestro_sim.fault("silence")
    host = kestro.write_host_directory(tmp_path / "host", serial=not kestro_sim.can)
    with pytest.raises(kestro.StartupError) as e:
        Generator(host, port=kestro_sim.port, can=kestro_sim.can_bus).open()
    assert e.value.code == -2
    assert "did not answer" in str(e.value)


def test_an_exposure_as_the_host_sees_it(generator: Generator, kestro_sim: Simulator) -> None:
    generator.kv, generator.ma, generator.ms = 80, 20.0, 100.0
    kestro_sim.expose(100)
    seen = [generator.wait_for(event, timeout=10).event for event in EXPOSURE]
    assert seen == EXPOSURE
    assert "completed" in kestro_sim.wait()
    assert generator.last_exposure == (2.0, 100.0)  # 20.0 mA for 100 ms
    status = generator.status()
    assert status.communication and status.state == 2 and status.meaning == "standby"


def test_errors_and_log_entries_carry_code_and_text(generator: Generator, kestro_sim: Simulator) -> None:
    kestro_sim.error(220)
    kestro_sim.warning(12)
    got = [n for n in generator.notifications(timeout=2) if n.kind in (Kind.ERROR, Kind.ERROR_LOG)]
    assert [(n.kind, n.code) for n in got[:2]] == [(Kind.ERROR, 220), (Kind.ERROR_LOG, 12)]
    assert got[0].text == "Thermal warning: wait for the tube to cool"
    with pytest.raises(TimeoutError):
        generator.wait_for(Event.FLUORO_ON, timeout=0.3)


def test_fluoroscopy_notifications(generator: Generator, kestro_sim: Simulator) -> None:
    kestro_sim.fluoro(True)
    generator.wait_for(Event.FLUORO_PREPARE_ON)
    generator.wait_for(Event.FLUORO_ON)
    kestro_sim.fluoro(False)
    generator.wait_for(Event.FLUORO_OFF)
    generator.wait_for(Event.FLUORO_PREPARE_OFF)


def test_the_descriptor_is_readable_while_notifications_wait(generator: Generator, kestro_sim: Simulator) -> None:
    fd = generator.fileno()
    while generator.next_notification(0.2):  # whatever start-up posted
        pass
    assert select.select([fd], [], [], 0)[0] == []
    kestro_sim.error(203)
    assert select.select([fd], [], [], 10)[0] == [fd]
    n = generator.next_notification(0)
    assert n is not None and (n.kind, n.code) == (Kind.ERROR, 203)
    assert select.select([fd], [], [], 0)[0] == []


def test_async_for_reads_an_exposure_without_blocking_the_loop(generator: Generator, kestro_sim: Simulator) -> None:
    while generator.next_notification(0) is not None:  # whatever start-up posted
        pass

    async def session() -> List[Event]:
        async def operator() -> None:
            await asyncio.sleep(0.05)
            kestro_sim.expose(200)

        # The exposure starts only once the loop runs the operator: an iteration that
        # blocked the loop while waiting would see nothing until its time-out.
        task = asyncio.create_task(operator())
        events = []
        async for n in generator.anotifications(timeout=10):
            if n.event is not None:
                events.append(n.event)
            if n.event is Event.PREPARE_RELEASED:
                break
        await task
        return events

    assert asyncio.run(session()) == EXPOSURE
    # Nothing more within the time-out: a single wait says None.
    assert asyncio.run(generator.anext_notification(0.2)) is None


def test_packets_as_bytes_and_writable_views(generator: Generator, kestro_sim: Simulator) -> None:
    cable = generator.packet(15)
    assert (cable.name, cable.length) == ("Cable Tank", 6)
    data = cable.read()
    assert data == bytes.fromhex(kestro_sim.control("bag get 16"))
    cable.view[0:2] = b"\x0a\x0b"
    cable.write(b"\x0c", offset=2)
    assert bytes.fromhex(kestro_sim.control("bag get 16"))[:3] == b"\x0a\x0b\x0c"
    assert bytes(cable)[:3] == b"\x0a\x0b\x0c"
    with pytest.raises(ValueError):
        cable.write(b"1234567")
    with pytest.raises(ValueError):
        generator.packet(26)


def test_export_reports_progress_and_raises_when_the_generator_goes_silent(
        generator: Generator, kestro_sim: Simulator, tmp_path: Path) -> None:
    seen: List[kestro.Progress] = []

    def progress(p: kestro.Progress) -> None:
        seen.append(p)
        if p.done >= 3:
            kestro_sim.fault("silence")  # the generator stops answering half-way

    target = tmp_path / "gen.dat"
    with pytest.raises(kestro.TransferError) as e:
        generator.export_data(target, progress)
    assert e.value.code != 1 and e.value.function == "IO_ExportGenData"
    running = [p for p in seen if p.running]
    assert running and running[0].total > 3 and running[0].section
    assert [p.done for p in running] == sorted(p.done for p in running)
    assert not seen[-1].running and seen[-1].result == e.value.code
    assert not target.exists()  # a failed export leaves no file
