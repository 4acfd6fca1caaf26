#!/usr/bin/env python3
"""Plays a raw file with pacat, as the tests' player does, and prints on the
monotonic clock which frame pacat says it plays (pacat prints its stream's
time on SIGUSR1), in the play probe's format: P <ns> <frame> 0.

    pacat_clock.py <device> <file> <seconds>"""
import os
import select
import signal
import subprocess
import sys
import time

device, path, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
player = subprocess.Popen(["pacat", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                           f"--device={device}", path], stderr=subprocess.PIPE)
end = time.monotonic() + seconds
pending = b""
asked = None
next_ask = time.monotonic() + 0.3
while time.monotonic() < end and player.poll() is None:
    now = time.monotonic()
    if now >= next_ask:
        asked = time.monotonic_ns()
        player.send_signal(signal.SIGUSR1)
        next_ask = now + 0.05
    ready, _, _ = select.select([player.stderr], [], [], 0.01)
    if not ready:
        continue
    pending += os.read(player.stderr.fileno(), 4096)
    while b"\r" in pending:
        line, pending = pending.split(b"\r", 1)
        text = line.decode(errors="replace")
        if "Time:" in text and asked is not None:
            played = float(text.split("Time:")[1].split("sec")[0])
            print(f"P {time.monotonic_ns()} {int(played * 48000)} 0", flush=True)
player.terminate()
