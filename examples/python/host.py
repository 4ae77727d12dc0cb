#!/usr/bin/env python3
"""A minimal Kestro host with the kestro package: start-up, set kV, mA and ms, wait for one
exposure's notifications, close cleanly (the `with` block does the closing).

The library reads its settings below the host directory KESTRO_HOST_DIR (`kestro init DIR`
writes an example to edit); serial port N is the device named by KESTRO_COM<N>.
KESTRO_LIBRARY names the library (default: the installed libkestro.so.0).

usage: host.py [KV [MA [MS [SECONDS]]]]   (default 80 kV, 20.0 mA, 100.0 ms, 60 s)"""

import sys
import time

import kestro


def set_value(gen: kestro.Generator, name: str, value: float) -> float:
    try:
        return gen.set(name, value)
    except kestro.RefusedError as refused:  # the value stays what the generator holds
        print(f"{name}: {refused}", file=sys.stderr)
        return refused.held


def main(argv: "list[str]") -> int:
    kv, ma, ms, seconds = (float(a) for a in (argv + ["80", "20", "100", "60"][len(argv) :])[:4])
    try:
        gen = kestro.Generator().open()  # host directory from KESTRO_HOST_DIR
    except kestro.StartupError as failed:
        print(failed, file=sys.stderr)
        return 1
    with gen:
        print("generator ready" + (" (demonstration mode)" if gen.demo_mode else ""))
        print(f"set: {set_value(gen, 'kv', kv):.0f} kV, {set_value(gen, 'ma', ma):.1f} mA, "
              f"{set_value(gen, 'ms', ms):.1f} ms")
        print("waiting for an exposure", flush=True)
        started = ended = False
        deadline = time.monotonic() + seconds
        while not ended and time.monotonic() < deadline:
            n = gen.next_notification(deadline - time.monotonic())
            if n is None or n.is_console:
                continue
            text = n.event.name.lower().replace("_", " ") if n.event else n.meaning
            print(f"notification ({n.wparam}, {n.lparam}): {text}", flush=True)
            started = started or n.event is kestro.Event.EXPOSURE_STARTED
            ended = started and n.event is kestro.Event.PREPARE_RELEASED  # hand switch released
        if ended:
            mas, time_ms = gen.last_exposure
            print(f"exposure done: {mas:.1f} mAs in {time_ms:.1f} ms")
        else:
            print(f"no exposure within {seconds:.0f} s")
    return 0 if ended else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
