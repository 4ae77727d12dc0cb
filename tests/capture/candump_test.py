"""A CAN session of the tool against the simulator, captured to a candump log, read back
with python-can: its reader and its player take the file, and the frames are the link's
(identifier 0x550 sent, 8 received) with the bytes of the command that was set. can-utils'
log2asc reads it too, where it is installed. A serial session asked for a log is warned.

Usage: /usr/bin/python3 candump_test.py CLI SIM WORKDIR
"""

import os
import shutil
import subprocess
import sys
import time

SKIP = 77

try:
    import can
except ImportError:
    print("python-can is not installed (Debian's python3-can)")
    sys.exit(SKIP)


def command_frame(text):
    body = text.encode() + b"\x03"
    return body + bytes([sum(body) & 0xFF])


def main():
    cli, sim, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    log = os.path.join(work, "can.log")
    if os.path.exists(log):
        os.remove(log)
    env = dict(os.environ, XDG_STATE_HOME=os.path.join(work, "state-candump"))
    began = time.time()
    tool = subprocess.run([cli, "--sim", sim, "--can", "--capture", log, "set", "kv", "80"],
                          env=env, capture_output=True, text=True, timeout=120)
    ended = time.time()
    if tool.returncode != 0:
        print("the tool failed:", tool.stdout, tool.stderr)
        return 1

    frames = list(can.LogReader(log))
    problems = []
    if len(frames) < 10:
        problems.append(f"only {len(frames)} frames in the log")
    for f in frames:
        if f.arbitration_id not in (0x550, 8) or f.is_extended_id or f.is_remote_frame:
            problems.append(f"unexpected frame {f}")
        elif f.is_rx != (f.arbitration_id == 8):
            problems.append(f"wrong direction: {f}")
        if not began - 1 <= f.timestamp <= ended + 1:
            problems.append(f"time stamp outside the run: {f}")
    kv = command_frame("KV080")
    sent = [bytes(f.data) for f in frames if f.arbitration_id == 0x550]
    received = [bytes(f.data) for f in frames if f.arbitration_id == 8]
    if kv not in sent:
        problems.append(f"no frame 0x550 with {kv!r}")
    # Received frames are logged as the adapter hands them over: 8 bytes, padded.
    if not any(d.startswith(kv) and len(d) == 8 for d in received):
        problems.append(f"no frame 8 with the answer {kv!r}")
    if b"ST" not in b"".join(sent):
        problems.append("the start-up's ST is missing from the frames sent")

    # The player takes it too (onto python-can's in-process virtual bus).
    player = subprocess.run([sys.executable, "-m", "can.player", "-i", "virtual", "--ignore-timestamps", log],
                            capture_output=True, text=True, timeout=60)
    if player.returncode != 0:
        problems.append(f"can.player failed: {player.stdout}{player.stderr}")

    # can-utils reads it: log2asc turns the lines into Vector ASC, keeping the direction.
    if shutil.which("log2asc"):
        asc = subprocess.run(["log2asc", "-I", log, "can0"], capture_output=True, text=True, timeout=60)
        rows = [line.split() for line in asc.stdout.splitlines()]
        tx = [r for r in rows if len(r) > 3 and r[2] == "550" and r[3] == "Tx"]
        rx = [r for r in rows if len(r) > 3 and r[2] == "8" and r[3] == "Rx"]
        if asc.returncode != 0 or len(tx) != len(sent) or len(rx) != len(received):
            problems.append(f"log2asc: exit {asc.returncode}, {len(tx)} Tx of 550, {len(rx)} Rx of 8\n{asc.stdout[:2000]}")
    else:
        print("log2asc not installed (can-utils): not checked with can-utils")

    # The CAN session said nothing about its log; a serial session warns that a log stays
    # empty (it holds CAN frames only) and still does its work.
    if "candump log" in tool.stderr:
        problems.append(f"a warning on the CAN session: {tool.stderr}")
    serial = subprocess.run([cli, "--sim", sim, "--capture", os.path.join(work, "serial.log"), "set", "kv", "81"],
                            env=env, capture_output=True, text=True, timeout=120)
    if serial.returncode != 0 or "is a candump log, which holds CAN frames only" not in serial.stderr:
        problems.append(f"serial session with a .log capture: exit {serial.returncode}, stderr {serial.stderr!r}")

    if problems:
        print("\n".join(problems[:20]))
        with open(log) as f:
            print("--- log\n" + "".join(f.readlines()[:40]))
        return 1
    print(f"{len(frames)} frames: {len(sent)} sent, {len(received)} received")
    return 0


if __name__ == "__main__":
    sys.exit(main())
