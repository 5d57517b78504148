#!/usr/bin/env python3
"""Prints the level and the sender's clock drift of a voice bus once a second.

    python3 bus_level.py [BUS] [SECONDS]      (default: bus A, until Ctrl-C)
"""

import sys
import time

import voicebus


def main() -> int:
    bus = sys.argv[1] if len(sys.argv) > 1 else "A"
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else float("inf")
    started = time.monotonic()

    with voicebus.Reader(bus) as reader:
        while time.monotonic() - started < seconds:
            peak_db = -float("inf")
            second_ends = time.monotonic() + 1.0
            while time.monotonic() < second_ends:
                try:
                    reader.wait(4800, timeout=0.2)
                except TimeoutError:
                    pass   # less than 100 ms of audio came: show what there is
                peak_db = max(peak_db, voicebus.level_dbfs(reader.read()))
            s = reader.stats()
            if s.clock_state == voicebus.CLOCK_KNOWN:
                drift = f"{s.drift_ppm:+7.1f} ppm \u00b1{s.drift_uncertainty_ppm:.1f}"
            else:
                drift = f"unknown ({s.clock_state_text})"
            print(f"bus {bus}: peak {peak_db:6.1f} dBFS  {s.sample_rate:5.0f} Hz  drift {drift}  "
                  f"received {s.received}  lost {s.lost}", flush=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(0)
