"""A first test against the simulated generator, with the kestro pytest plugin.

    python3 -m pytest test_first.py                # over the serial line
    python3 -m pytest test_first.py --kestro-can   # over CAN (socketcand on 127.0.0.1)
"""

import kestro
from kestro import Event


def test_values_reach_the_generator(generator, kestro_sim):
    generator.kv = 80        # kV
    generator.ma = 20.0      # mA
    assert kestro_sim.get("kv") == 80
    assert kestro_sim.get("ma") == 200   # the simulator speaks the wire's tenths


def test_one_exposure(generator, kestro_sim):
    generator.ms = 100.0
    kestro_sim.expose(100)                          # the operator presses the hand switch
    generator.wait_for(Event.EXPOSURE_STARTED, timeout=10)
    generator.wait_for(Event.PREPARE_RELEASED, timeout=10)
    mas, ms = generator.last_exposure
    assert ms == 100.0


def test_a_generator_error_arrives_with_its_text(generator, kestro_sim):
    kestro_sim.error(220)
    n = generator.wait_for(kestro.Kind.ERROR)
    assert n.code == 220
    print(n.meaning)                                # generator error 220: <its text>
