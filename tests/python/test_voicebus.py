"""The Python module reading real audio sent through the plug-in (hosted by voicesend).

Run by ctest inside a /dev/shm of its own, with VOICEBUS_LIBRARY, VT_VOICESEND and
VT_VST3_BUNDLE set; never near a user's real buses."""

import asyncio
import math
import os
import random
import re
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest
from array import array

import voicebus

VOICESEND = os.environ.get("VT_VOICESEND")
BUNDLE = os.environ.get("VT_VST3_BUNDLE")
PYTHON_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "python")
HEADER = os.path.join(PYTHON_DIR, "..", "lib", "include", "voicebus.h.in")
EXAMPLE = os.path.join(PYTHON_DIR, "examples", "bus_level.py")
ASYNC_EXAMPLE = os.path.join(PYTHON_DIR, "examples", "async_blocks.py")


def send_tone(bus: str, seconds: str = "0.05") -> None:
    subprocess.run([VOICESEND, "--plugin", BUNDLE, "--bus", bus, "--tone", "1000", "--seconds", seconds,
                    "--rate", "44100", "--block", "441", "--channels", "1", "--fast"],
                   stdout=subprocess.DEVNULL, check=True)


def wait_for_receiver(bus: str, seconds: float = 20.0) -> bool:
    """Until a reader keeps the bus's heartbeat moving (a program just started may take a while
    under load before it reads)."""
    deadline = time.monotonic() + seconds
    before = None
    while time.monotonic() < deadline:
        info = voicebus.probe(bus)
        if info.exists and before is not None and info.heartbeat != before:
            return True
        before = info.heartbeat if info.exists else None
        time.sleep(0.05)
    return False


def tone(i: int) -> float:
    # voicesend's tone, as the plug-in receives it: 0.5 sin(2 pi 1000 i / 44100) in double,
    # then rounded to single precision.
    return array("f", [0.5 * math.sin(2 * math.pi * 1000.0 * i / 44100.0)])[0]


CLOCK_STATES = {name: getattr(voicebus, name) for name in voicebus._layout.__all__ if name.startswith("CLOCK_")}


def same(a: float, b: float) -> bool:
    return a == b or (math.isnan(a) and math.isnan(b))


class ClockChecks:
    """What holds of the sender's clock whatever the arrivals could tell: every state is named,
    the figures are nan exactly while the clock is not known, and stats() and clock() agree."""

    def check_clock(self, clock: "voicebus.Clock", opened_ns: int) -> None:
        self.assertIn(clock.state, CLOCK_STATES.values())
        self.assertEqual(clock.state_text, voicebus.clock_state_text(clock.state))
        self.assertTrue(clock.state_text)
        figures = (clock.samples_per_second, clock.drift_ppm, clock.uncertainty_ppm, clock.phase_uncertainty_ns)
        if clock.state != voicebus.CLOCK_KNOWN:
            self.assertTrue(all(math.isnan(f) for f in figures), clock)
            return
        # Known: the figures, and a line through a publish time the reader saw.
        self.assertTrue(all(math.isfinite(f) for f in figures), clock)
        self.assertGreaterEqual(clock.uncertainty_ppm, 0.0)
        self.assertGreaterEqual(clock.phase_uncertainty_ns, 0.0)
        self.assertGreater(clock.span_seconds, 0.0)
        self.assertGreaterEqual(clock.stretches, 1)
        self.assertEqual(clock.time_ns(clock.anchor_index), clock.anchor_ns)
        self.assertLess(opened_ns - 10**9, clock.anchor_ns)
        self.assertLessEqual(clock.anchor_ns, time.monotonic_ns())

    def check_stats(self, stats: "voicebus.Stats") -> None:
        self.assertIn(stats.clock_state, CLOCK_STATES.values())
        self.assertEqual(stats.clock_state_text, voicebus.clock_state_text(stats.clock_state))
        self.assertEqual(math.isnan(stats.drift_ppm), stats.clock_state != voicebus.CLOCK_KNOWN, stats)
        self.assertEqual(math.isnan(stats.drift_uncertainty_ppm), math.isnan(stats.drift_ppm), stats)

    def check_stats_and_clock_agree(self, reader: "voicebus.Reader", opened_ns: int) -> "voicebus.Clock":
        # The figures are renewed about twice a second: a clock() between two stats() that
        # agree was taken from the same figures.
        for _ in range(20):
            before, clock, after = reader.stats(), reader.clock(), reader.stats()
            if before.clock_state == after.clock_state and same(before.drift_ppm, after.drift_ppm) \
                    and same(before.drift_uncertainty_ppm, after.drift_uncertainty_ppm):
                break
        else:
            self.fail("the clock's figures changed between every two looks")
        self.check_stats(before)
        self.check_clock(clock, opened_ns)
        self.assertEqual(clock.state, before.clock_state)
        self.assertTrue(same(clock.drift_ppm, before.drift_ppm), (clock, before))
        self.assertTrue(same(clock.uncertainty_ppm, before.drift_uncertainty_ppm), (clock, before))
        if clock.state == voicebus.CLOCK_KNOWN:
            self.assertAlmostEqual(clock.samples_per_second, before.sample_rate * (1 + clock.drift_ppm * 1e-6),
                                   delta=before.sample_rate * 1e-9)
        return clock


@unittest.skipUnless(VOICESEND and BUNDLE, "needs voicesend and the built plug-in")
class ReadsWhatThePluginSends(ClockChecks, unittest.TestCase):
    def test_a_second_of_tone_arrives_bit_exact_with_its_statistics(self):
        with voicebus.Reader("F") as reader:
            sender = subprocess.Popen([VOICESEND, "--plugin", BUNDLE, "--bus", "F", "--tone", "1000", "--seconds", "1",
                                       "--rate", "44100", "--block", "441", "--channels", "1"],
                                      stdout=subprocess.DEVNULL)
            received = array("f")
            while sender.poll() is None:
                try:
                    reader.wait(441, timeout=0.05)
                except TimeoutError:
                    pass
                received.extend(reader.read())
            received.extend(reader.read())
            stats = reader.stats()

        self.assertEqual(sender.returncode, 0, "voicesend's pass-through verdict")
        self.assertEqual(len(received), 44100)
        wrong = [i for i in range(len(received)) if received[i] != tone(i)]
        self.assertEqual(wrong[:5], [], f"{len(wrong)} samples differ")
        self.assertEqual(stats.sample_rate, 44100.0)
        self.assertEqual(stats.received, 44100)
        self.assertEqual(stats.lost, 0)
        self.assertIsInstance(stats.drift_ppm, float)
        # The watcher's counts come through the struct's grown tail.
        self.assertGreater(stats.blocks, 0)
        self.assertLessEqual(stats.blocks, 100, "more blocks than voicesend sent")
        self.assertGreaterEqual(stats.looks, stats.blocks)
        self.assertLessEqual(stats.heartbeat_wakes, stats.looks)
        self.assertEqual(stats.wakeups, 0, "wait() makes the looks itself: no doorbell rang for it")

    def test_the_senders_clock_as_stats_and_clock_tell_it(self):
        # Five seconds of a real sender, looked at while it sends and after it stopped. What
        # the clock can tell that soon is the library's to say; what is told must hold together.
        opened_ns = time.monotonic_ns()
        with voicebus.Reader("A") as reader:
            self.check_stats_and_clock_agree(reader, opened_ns)
            self.assertEqual(reader.clock().state, voicebus.CLOCK_NO_SENDER, "before anything was sent")
            sender = subprocess.Popen([VOICESEND, "--plugin", BUNDLE, "--bus", "A", "--tone", "1000", "--seconds", "5",
                                       "--rate", "48000", "--block", "512", "--channels", "1"],
                                      stdout=subprocess.DEVNULL)
            seen = set()
            while sender.poll() is None:
                try:
                    reader.wait(512, timeout=0.25)
                except TimeoutError:
                    pass
                reader.read()
                seen.add(self.check_stats_and_clock_agree(reader, opened_ns).state)
            self.assertEqual(sender.returncode, 0, "voicesend's pass-through verdict")
            reader.read()
            last = self.check_stats_and_clock_agree(reader, opened_ns)
            stats = reader.stats()
        self.assertGreater(stats.received, 0)
        self.assertEqual(stats.sample_rate, 48000.0)
        seen.add(last.state)
        self.assertNotIn(voicebus.CLOCK_UNKNOWN_RATE, seen, "48 kHz is a rate hosts run at")
        if last.state == voicebus.CLOCK_KNOWN:
            self.assertGreaterEqual(last.stretches, 1)

    def test_read_into_fills_the_callers_buffer(self):
        with voicebus.Reader("E") as reader:
            send_tone("E")
            buffer = array("f", [7.0]) * 3000
            n = reader.read_into(buffer)
            stats = reader.stats()
        self.assertEqual(n, 2205)
        self.assertEqual(buffer[100], tone(100))
        self.assertEqual(buffer[n], 7.0, "written past what was read")
        self.assertNotEqual(stats.sender_id, 0)
        self.assertEqual(stats.reopened, 0)
        with self.assertRaises(TypeError):
            reader_again = voicebus.Reader("E")
            try:
                reader_again.read_into(bytes(16))
            finally:
                reader_again.close()

    def test_async_iteration_over_blocks(self):
        async def collect() -> int:
            got = 0
            with voicebus.Reader("D") as reader:
                sender = await asyncio.create_subprocess_exec(
                    VOICESEND, "--plugin", BUNDLE, "--bus", "D", "--tone", "1000", "--seconds", "0.3",
                    "--rate", "44100", "--block", "441", "--channels", "1", stdout=asyncio.subprocess.DEVNULL)
                async for samples in reader:
                    got += len(samples)
                    if got >= 4410:
                        break
                await sender.wait()
            return got
        self.assertGreaterEqual(asyncio.run(asyncio.wait_for(collect(), 20)), 4410)

    def test_numpy_view_when_numpy_is_there(self):
        try:
            import numpy  # noqa: F401
        except ImportError:
            self.skipTest("numpy is not installed")
        with voicebus.Reader("G") as reader:
            subprocess.run([VOICESEND, "--plugin", BUNDLE, "--bus", "G", "--tone", "1000", "--seconds", "0.05",
                            "--rate", "44100", "--block", "441", "--channels", "1", "--fast"],
                           stdout=subprocess.DEVNULL, check=True)
            samples = reader.read_numpy()
        self.assertEqual(str(samples.dtype), "float32")
        self.assertEqual(len(samples), 2205)
        self.assertEqual(float(samples[100]), tone(100))


class Errors(unittest.TestCase):
    def test_bad_bus_and_closed_reader(self):
        with self.assertRaises(voicebus.VoicebusError) as raised:
            voicebus.Reader("Q")
        self.assertEqual(raised.exception.code, -1)

        with self.assertRaises(voicebus.VoicebusError) as raised:
            voicebus.Reader(segment_name="VtPyMissing", existing=True)
        self.assertEqual(raised.exception.code, -3)

        reader = voicebus.Reader(segment_name="VtPyClosed")
        reader.close()
        reader.close()   # twice is fine
        with self.assertRaises(ValueError):
            reader.read()

    def test_wait_raises_timeout_error(self):
        with voicebus.Reader(segment_name="VtPyQuiet") as reader:
            with self.assertRaises(TimeoutError):
                reader.wait(1, timeout=0.05)
            self.assertEqual(len(reader.read()), 0)
            self.assertFalse(reader.stats().sender_active)
            self.assertTrue(math.isnan(reader.stats().drift_ppm))
            with self.assertRaises(voicebus.VoicebusError):
                reader.wait(voicebus.RING_SIZE)   # more than a wait can promise

    def test_a_wait_without_limit_ends_on_interrupt_and_on_close(self):
        for end in ("interrupt", "close"):
            reader = voicebus.Reader(segment_name="VtPyWaiting")
            outcome = []

            def wait() -> None:
                try:
                    reader.wait(1, timeout=None)
                    outcome.append("returned")
                except InterruptedError:
                    outcome.append("interrupted")

            waiter = threading.Thread(target=wait)
            waiter.start()
            time.sleep(0.1)
            self.assertEqual(outcome, [], "a wait without limit ended by itself")
            reader.interrupt() if end == "interrupt" else reader.close()
            waiter.join(5)
            self.assertFalse(waiter.is_alive(), end)
            self.assertEqual(outcome, ["interrupted"], end)
            reader.close()

    def test_probe_and_version(self):
        self.assertFalse(voicebus.probe("C").exists)
        with voicebus.Reader("C"):
            info = voicebus.probe("c")
        self.assertTrue(info.exists)
        self.assertEqual(info.format, voicebus.FORMAT_OK)
        self.assertRegex(voicebus.library_version(), r"^\d+\.\d+\.\d+$")

    def test_probe_refuses_a_fifo_under_the_bus_name_at_once(self):
        # Run apart, so that a probe which waits on the FIFO fails the test instead of hanging it.
        path = "/dev/shm/VellumtoneVoiceBus_E"
        os.mkfifo(path, 0o600)
        try:
            look = "import voicebus\ntry:\n    voicebus.probe('E')\nexcept voicebus.VoicebusError as e:\n    print(e.code, e)\n"
            done = subprocess.run([sys.executable, "-c", look], capture_output=True, text=True, timeout=20)
        finally:
            os.unlink(path)
        self.assertEqual(done.stdout.split(" ")[0], str(voicebus.ERR_NOT_REGULAR), done.stdout + done.stderr)
        self.assertIn("not a regular file", done.stdout)


class CloseFromAnotherThread(unittest.TestCase):
    """Every call is held up for a moment on its way into the library, as a thread preempted
    there would be, while close() runs on another thread. Also run against the AddressSanitizer
    build of the library (python_reader_threads there), where a call that reaches the library
    after close() freed the reader is reported; elsewhere it reads an unmapped segment."""

    CALLS = ("voicebus_read", "voicebus_wait", "voicebus_get_stats", "voicebus_get_clock", "voicebus_get_fd",
             "voicebus_interrupt")

    def setUp(self):
        self.library = {name: getattr(voicebus._lib, name) for name in self.CALLS}
        for name, function in self.library.items():
            setattr(voicebus._lib, name, self.held_up(function))

    def tearDown(self):
        for name, function in self.library.items():
            setattr(voicebus._lib, name, function)

    @staticmethod
    def held_up(function):
        def call(*args):
            time.sleep(random.random() * 0.02)   # up to twice as long as a close takes
            return function(*args)
        return call

    def test_close_while_other_threads_read_wait_and_ask(self):
        for round_ in range(50):
            self.close_during_calls(round_)

    def close_during_calls(self, round_: int) -> None:
        reader = voicebus.Reader(segment_name="VtPyClosing")
        kinds = ["read and wait"] + ["stats"] * 6 + ["clock"] * 2 + ["fileno", "interrupt"]
        start = threading.Barrier(len(kinds) + 1)
        endings = []

        def call(kind: str) -> None:
            start.wait()
            while True:
                try:
                    if kind == "stats":
                        reader.stats()
                    elif kind == "clock":
                        reader.clock()
                    elif kind == "fileno":
                        reader.fileno()
                    elif kind == "interrupt":
                        reader.interrupt()   # quiet once closed: the statistics then say so
                        reader.stats()
                    else:
                        reader.read()
                        reader.wait(1, timeout=None)
                except InterruptedError:
                    pass
                except ValueError:   # closed
                    endings.append("closed")
                    return
                except Exception as e:
                    endings.append(repr(e))
                    return

        threads = [threading.Thread(target=call, args=(kind,)) for kind in kinds]
        for t in threads:
            t.start()
        start.wait()
        time.sleep(0.001 * (round_ % 4))
        reader.close()
        for t in threads:
            t.join(10)
        self.assertFalse(any(t.is_alive() for t in threads), f"round {round_}: a call outlived close()")
        self.assertEqual(endings, ["closed"] * len(kinds), f"round {round_}")
        with self.assertRaises(ValueError):
            reader.stats()


class Package(unittest.TestCase):
    def test_layouts_are_generated_from_the_header(self):
        generated = subprocess.run([sys.executable, os.path.join(PYTHON_DIR, "generate_layout.py")],
                                   capture_output=True, text=True, check=True).stdout
        with open(os.path.join(PYTHON_DIR, "voicebus", "_layout.py"), encoding="utf-8") as f:
            self.assertEqual(f.read(), generated, "voicebus/_layout.py is stale: run generate_layout.py --write")

    def test_error_codes_are_the_headers_and_the_librarys(self):
        with open(HEADER, encoding="utf-8") as f:
            codes = {name: int(value) for name, value in re.findall(r"VOICEBUS_(OK|ERR_\w+)\s*=\s*(-?\d+)", f.read())}
        self.assertIn("ERR_NO_SPACE", codes)
        for name, value in codes.items():
            self.assertEqual(getattr(voicebus._layout, name, None), value, f"{name}: not generated from the header")
            self.assertEqual(getattr(voicebus, name, None), value, name)
        # The library built from that header names each of them, and none beyond.
        texts = {name: voicebus._lib.voicebus_strerror(value).decode() for name, value in codes.items()}
        self.assertEqual(len(set(texts.values())), len(codes), texts)
        self.assertNotIn("unknown error", texts.values())
        self.assertEqual(voicebus._lib.voicebus_strerror(min(codes.values()) - 1).decode(), "unknown error")

    def test_clock_states_are_the_headers_and_the_librarys(self):
        with open(HEADER, encoding="utf-8") as f:
            states = {name: int(value) for name, value in re.findall(r"VOICEBUS_(CLOCK_\w+)\s*=\s*(\d+)", f.read())}
        self.assertIn("CLOCK_KNOWN", states)
        self.assertEqual(states, CLOCK_STATES, "the module's states are the header's")
        self.assertEqual(voicebus.CLOCK_KNOWN, 0)
        texts = {name: voicebus.clock_state_text(value) for name, value in states.items()}
        self.assertEqual(len(set(texts.values())), len(states), texts)
        self.assertNotIn("unknown clock state", texts.values())
        self.assertTrue(all(texts.values()), texts)
        self.assertEqual(voicebus.clock_state_text(max(states.values()) + 1), "unknown clock state")
        self.assertEqual(voicebus.clock_state_text(-1), "unknown clock state")

    def test_a_library_without_the_clock_loads_and_says_so(self):
        # libvoicebus before 1.1 has neither voicebus_get_clock nor voicebus_clock_state_text:
        # the module loads it, its stats() tell no clock state, and clock() says what is missing.
        older = textwrap.dedent("""
            import ctypes, math
            real = ctypes.CDLL
            class Older:
                def __init__(self, *args, **kwargs):
                    self.__dict__["real"] = real(*args, **kwargs)
                def __getattr__(self, name):
                    if name in ("voicebus_get_clock", "voicebus_clock_state_text"):
                        raise AttributeError(name)
                    return getattr(self.real, name)
            ctypes.CDLL = Older
            import voicebus
            with voicebus.Reader(segment_name="VtPyOlder") as reader:
                s = reader.stats()
                print(s.clock_state, math.isnan(s.drift_uncertainty_ppm), s.clock_state_text)
                try:
                    reader.clock()
                except ImportError as e:
                    print("ImportError:", e)
            """)
        done = subprocess.run([sys.executable, "-c", older], capture_output=True, text=True, timeout=20)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        version = voicebus.library_version()
        self.assertEqual(lines, [f"None True libvoicebus {version} does not tell the clock's state",
                                 f"ImportError: libvoicebus {version} has no voicebus_get_clock (1.1 or later has)"],
                         done.stdout + done.stderr)

    def test_pip_installs_it_from_the_source_tree(self):
        probe = subprocess.run([sys.executable, "-c", "import pip, setuptools"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("pip or setuptools missing for " + sys.executable)
        with tempfile.TemporaryDirectory() as target, tempfile.TemporaryDirectory() as scratch:
            subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--no-build-isolation", "--no-deps",
                            "--no-index", "--target", target, PYTHON_DIR],
                           check=True, cwd=scratch, env=dict(os.environ, PIP_NO_CACHE_DIR="1", TMPDIR=scratch))
            self.assertTrue(os.path.exists(os.path.join(target, "voicebus", "py.typed")))
            found = subprocess.run([sys.executable, "-c", "import voicebus; print(voicebus.__file__)"],
                                   capture_output=True, text=True, check=True,
                                   env=dict(os.environ, PYTHONPATH=target)).stdout
            self.assertTrue(found.startswith(target), found)


@unittest.skipUnless(VOICESEND and BUNDLE, "needs voicesend and the built plug-in")
class Examples(unittest.TestCase):
    def test_level_and_drift_script_prints_a_line_a_second(self):
        script = subprocess.Popen([sys.executable, EXAMPLE, "H", "2.5"], stdout=subprocess.PIPE, text=True)
        subprocess.run([VOICESEND, "--plugin", BUNDLE, "--bus", "H", "--tone", "440", "--seconds", "2"],
                       stdout=subprocess.DEVNULL, check=True)
        out, _ = script.communicate(timeout=30)
        self.assertEqual(script.returncode, 0)
        lines = out.strip().splitlines()
        self.assertGreaterEqual(len(lines), 2, out)
        self.assertIn("peak   -6.0 dBFS", lines[0])
        self.assertIn("48000 Hz", lines[0])

    def test_async_example_prints_blocks(self):
        script = subprocess.Popen([sys.executable, ASYNC_EXAMPLE, "B", "5"], stdout=subprocess.PIPE, text=True)
        self.assertTrue(wait_for_receiver("B"), "the example reads the bus")
        send_tone("B", "0.5")
        out, _ = script.communicate(timeout=30)
        self.assertEqual(script.returncode, 0)
        self.assertIn("samples", out)


if __name__ == "__main__":
    unittest.main()
