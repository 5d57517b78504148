#!/usr/bin/env python3
"""Reads a voice bus inside an asyncio program: the reader's descriptor wakes the event loop
when samples wait, so nothing polls and nothing blocks the loop.

    python3 async_blocks.py [BUS] [SECONDS]      (default: bus A, 10 s)
"""

import asyncio
import sys

import voicebus


async def main(bus: str, seconds: float) -> None:
    with voicebus.Reader(bus) as reader:
        async def report() -> None:
            async for samples in reader:   # each step: the samples that arrived since the last
                print(f"bus {bus}: {len(samples)} samples, peak {voicebus.level_dbfs(samples):6.1f} dBFS", flush=True)
        try:
            await asyncio.wait_for(report(), seconds)
        except asyncio.TimeoutError:
            pass


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else "A", float(sys.argv[2]) if len(sys.argv) > 2 else 10.0))
