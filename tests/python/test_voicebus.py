"""The Python module reading real audio sent through the plug-in (hosted by voicesend).

Run by ctest inside a /dev/shm of its own, with VOICEBUS_LIBRARY, VT_VOICESEND and
VT_VST3_BUNDLE set; never near a user's real buses."""

import math
import os
import subprocess
import sys
import unittest
from array import array

import voicebus

VOICESEND = os.environ.get("VT_VOICESEND")
BUNDLE = os.environ.get("VT_VST3_BUNDLE")
EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "python", "examples", "bus_level.py")


def tone(i: int) -> float:
    # voicesend's tone, as the plug-in receives it: 0.5 sin(2 pi 1000 i / 44100) in double,
    # then rounded to single precision.
    return array("f", [0.5 * math.sin(2 * math.pi * 1000.0 * i / 44100.0)])[0]


@unittest.skipUnless(VOICESEND and BUNDLE, "needs voicesend and the built plug-in")
class ReadsWhatThePluginSends(unittest.TestCase):
    def test_a_second_of_tone_arrives_bit_exact_with_its_statistics(self):
        with voicebus.Reader("F") as reader:
            sender = subprocess.Popen([VOICESEND, "--plugin", BUNDLE, "--bus", "F", "--tone", "1000", "--seconds", "1",
                                       "--rate", "44100", "--block", "441", "--channels", "1"],
                                      stdout=subprocess.DEVNULL)
            received = array("f")
            while sender.poll() is None:
                reader.wait(441, timeout=0.05)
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

    def test_wait_times_out_with_zero(self):
        with voicebus.Reader(segment_name="VtPyQuiet") as reader:
            self.assertEqual(reader.wait(1, timeout=0.05), 0)
            self.assertEqual(len(reader.read()), 0)
            self.assertFalse(reader.stats().sender_active)
            self.assertTrue(math.isnan(reader.stats().drift_ppm))


@unittest.skipUnless(VOICESEND and BUNDLE, "needs voicesend and the built plug-in")
class Example(unittest.TestCase):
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


if __name__ == "__main__":
    unittest.main()
