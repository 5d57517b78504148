"""Read a Vellumtone voice bus from Python.

Only ctypes and the standard library: it loads libvoicebus (the C library this project
builds) and wraps its reader. numpy is used if it is there, never required.

    import voicebus
    with voicebus.Reader("A") as bus:
        while True:
            bus.wait(4800, timeout=0.2)
            samples = bus.read()            # array('f'), oldest first
            print(max(map(abs, samples), default=0.0), bus.stats().drift_ppm)
"""

import ctypes
import ctypes.util
import math
import os
from array import array
from typing import NamedTuple, Optional

__all__ = ["Reader", "Stats", "VoicebusError", "RING_SIZE", "level_dbfs"]

RING_SIZE = 32768

OK, ERR_ARGUMENT, ERR_MEMORY, ERR_UNAVAILABLE, ERR_FOREIGN, ERR_TIMEOUT, ERR_THREAD = 0, -1, -2, -3, -4, -5, -6
OPEN_EXISTING, OPEN_PASSIVE = 1, 2


class VoicebusError(OSError):
    """A libvoicebus call failed; code is its negative error code."""

    def __init__(self, code: int, what: str):
        self.code = code
        super().__init__(f"{what}: {_lib.voicebus_strerror(code).decode()}")


class Stats(NamedTuple):
    sample_rate: float    # the header's rate; 0 before anything was sent
    received: int         # samples delivered since open
    lost: int             # samples overwritten before they could be delivered
    drift_ppm: float      # the sender's clock against sample_rate; nan until known
    sender_active: bool   # the sender wrote within the last 150 ms


class _Stats(ctypes.Structure):
    _fields_ = [("sample_rate", ctypes.c_double), ("received", ctypes.c_uint64), ("lost", ctypes.c_uint64),
                ("drift_ppm", ctypes.c_double), ("sender_active", ctypes.c_int)]


def _load_library() -> ctypes.CDLL:
    # VOICEBUS_LIBRARY names the file outright (a build tree, tests); otherwise the system's.
    candidates = [os.environ.get("VOICEBUS_LIBRARY"), ctypes.util.find_library("voicebus"),
                  "libvoicebus.so.1", "libvoicebus.dll"]
    errors = []
    for candidate in filter(None, candidates):
        try:
            return ctypes.CDLL(candidate)
        except OSError as e:
            errors.append(str(e))
    raise ImportError("libvoicebus not found (install it, or set VOICEBUS_LIBRARY): " + "; ".join(errors))


_lib = _load_library()
_reader_p = ctypes.c_void_p
_lib.voicebus_open_named.argtypes = [ctypes.c_char_p, ctypes.c_uint, ctypes.POINTER(_reader_p)]
_lib.voicebus_open_named.restype = ctypes.c_int
_lib.voicebus_read.argtypes = [_reader_p, ctypes.POINTER(ctypes.c_float), ctypes.c_long]
_lib.voicebus_read.restype = ctypes.c_long
_lib.voicebus_wait.argtypes = [_reader_p, ctypes.c_long, ctypes.c_int]
_lib.voicebus_wait.restype = ctypes.c_long
_lib.voicebus_get_stats.argtypes = [_reader_p, ctypes.POINTER(_Stats)]
_lib.voicebus_get_stats.restype = ctypes.c_int
_lib.voicebus_close.argtypes = [_reader_p]
_lib.voicebus_close.restype = None
_lib.voicebus_strerror.argtypes = [ctypes.c_int]
_lib.voicebus_strerror.restype = ctypes.c_char_p

try:
    import numpy as _np
except ImportError:   # numpy is optional
    _np = None


class Reader:
    """The receiver of one voice bus: joins at the current write position and keeps the bus's
    heartbeat moving until closed, so the plug-in shows "Connected".

    bus is a letter "A".."H"; segment_name names a segment outright instead. existing=True never
    creates the segment; passive=True only watches (no heartbeat)."""

    def __init__(self, bus: str = "A", *, segment_name: Optional[str] = None,
                 existing: bool = False, passive: bool = False):
        if segment_name is None:
            if not (isinstance(bus, str) and len(bus) == 1 and bus.upper() in "ABCDEFGH"):
                raise VoicebusError(ERR_ARGUMENT, f"bus {bus!r}")
            segment_name = "VellumtoneVoiceBus_" + bus.upper()
        flags = (OPEN_EXISTING if existing else 0) | (OPEN_PASSIVE if passive else 0)
        handle = _reader_p()
        code = _lib.voicebus_open_named(segment_name.encode(), flags, ctypes.byref(handle))
        if code != OK:
            raise VoicebusError(code, f"opening {segment_name}")
        self._handle = handle
        self._buffer = (ctypes.c_float * RING_SIZE)()

    def _live(self) -> _reader_p:
        if self._handle is None:
            raise ValueError("the reader is closed")
        return self._handle

    def read(self, max_samples: int = RING_SIZE) -> array:
        """The samples that arrived since the last read (at most max_samples), as array('f')."""
        n = self._read_into_buffer(max_samples)
        out = array("f")
        out.frombytes(memoryview(self._buffer).cast("B")[: 4 * n])
        return out

    def read_numpy(self, max_samples: int = RING_SIZE):
        """Like read(), as a new numpy float32 array (needs numpy)."""
        if _np is None:
            raise ImportError("numpy is not installed")
        n = self._read_into_buffer(max_samples)
        return _np.ctypeslib.as_array(self._buffer)[:n].copy()

    def _read_into_buffer(self, max_samples: int) -> int:
        n = _lib.voicebus_read(self._live(), self._buffer, min(max(int(max_samples), 0), RING_SIZE))
        if n < 0:
            raise VoicebusError(n, "reading")
        return n

    def wait(self, min_samples: int = 1, timeout: float = 1.0) -> int:
        """Waits until at least min_samples can be read; returns how many, or 0 on timeout."""
        n = _lib.voicebus_wait(self._live(), max(int(min_samples), 0), max(int(timeout * 1000), 0))
        if n == ERR_TIMEOUT:
            return 0
        if n < 0:
            raise VoicebusError(n, "waiting")
        return n

    def stats(self) -> Stats:
        s = _Stats()
        code = _lib.voicebus_get_stats(self._live(), ctypes.byref(s))
        if code != OK:
            raise VoicebusError(code, "statistics")
        return Stats(s.sample_rate, s.received, s.lost, s.drift_ppm, bool(s.sender_active))

    def close(self) -> None:
        if getattr(self, "_handle", None) is not None:
            _lib.voicebus_close(self._handle)
            self._handle = None

    def __enter__(self) -> "Reader":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self):
        self.close()


def level_dbfs(samples) -> float:
    """Peak level of samples in dB relative to full scale (-inf for silence)."""
    peak = max((abs(x) for x in samples), default=0.0)
    return 20.0 * math.log10(peak) if peak > 0.0 else -math.inf
