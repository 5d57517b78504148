"""Read a Vellumtone voice bus from Python.

Only ctypes and the standard library: it loads libvoicebus (the C library this project
builds) and wraps its reader. numpy is used if it is there, never required.

    import voicebus
    with voicebus.Reader("A") as bus:
        while True:
            bus.wait(4800, timeout=0.2)     # TimeoutError if nothing came
            samples = bus.read()            # array('f'), oldest first
            print(voicebus.level_dbfs(samples), bus.stats().drift_ppm)

Reader.clock() tells the sender's clock: its rate, and a line from sample index to time
(CLOCK_MONOTONIC, as time.monotonic_ns() reads it on Linux). Its state is CLOCK_KNOWN, or says
why the figures are nan (CLOCK_NO_SENDER, CLOCK_TOO_SHORT, ...; state_text in words).

For an event loop, Reader.fileno() is readable while samples wait (see examples/async_blocks.py).
"""

from __future__ import annotations

import ctypes
import ctypes.util
import math
import os
import threading
from array import array
from typing import Any, Iterable, NamedTuple, Optional

from . import _layout
from ._layout import *  # noqa: F401,F403 (the header's constants: OK, ERR_..., CLOCK_..., OPEN_..., FORMAT_...)
from ._layout import RING_SAMPLES
from ._layout import VoicebusBusInfo as _BusInfo
from ._layout import VoicebusClock as _Clock
from ._layout import VoicebusStats as _Stats

__all__ = ["Reader", "Stats", "Clock", "BusInfo", "VoicebusError", "RING_SIZE", "probe", "level_dbfs",
           "library_version", "clock_state_text"] + _layout.__all__

RING_SIZE = RING_SAMPLES


class VoicebusError(OSError):
    """A libvoicebus call failed; code is its negative error code."""

    def __init__(self, code: int, what: str):
        self.code = code
        super().__init__(f"{what}: {_lib.voicebus_strerror(code).decode()}")


class Stats(NamedTuple):
    sample_rate: float    # the header's rate; 0 while unknown (nothing sent yet, or not 1 kHz..1 MHz)
    received: int         # samples delivered since open
    lost: int             # samples overwritten before they could be delivered
    drift_ppm: float      # the sender's clock against sample_rate; nan until known
    sender_active: bool   # the sender wrote within the last 150 ms
    sender_id: int        # the current sender's id; 0 before anything was sent
    block_size: int       # the sender's usual block; 0 until known
    reopened: int         # times the segment was replaced under the reader and re-opened
    looks: int            # times the reader's watcher looked at the bus, whatever woke it
    heartbeat_wakes: int  # of those, the ones it woke for only to move the heartbeat
    blocks: int           # blocks it saw land (looks / blocks: the looks per block)
    wakeups: int          # times it woke, or could wake, a thread waiting on the reader or its fileno()
    drift_uncertainty_ppm: float  # how far drift_ppm may be off; nan while drift_ppm is nan
    clock_state: Optional[int]    # CLOCK_KNOWN, or why drift_ppm is nan; None from a library older than 1.1
    clock_state_text: str         # clock_state in words (voicebus_clock_state_text)


class Clock(NamedTuple):
    """The sender's clock, measured from when its blocks arrive (Reader.clock()).

    Its figures are nan unless state is CLOCK_KNOWN. The line holds for the current stretch of
    arrivals: a stall of the sender's host, or a restart of its stream, begins a new one."""
    state: int                   # CLOCK_KNOWN, or why the figures are nan
    state_text: str              # state in words
    samples_per_second: float    # the sender's real rate
    drift_ppm: float             # that against the header's rate
    uncertainty_ppm: float       # how far the rate may be off
    anchor_index: int            # a write index (the header's 32-bit count) ...
    anchor_ns: int               # ... and when the block starting there was published (CLOCK_MONOTONIC)
    phase_uncertainty_ns: float  # how late the line may run against the sender
    span_seconds: float          # how much time of arrivals the rate rests on
    stretches: int               # stretches begun since the sender was first seen

    def time_ns(self, index: int) -> float:
        """When the block starting at write index `index` (the header's 32-bit count, within
        2**31 of anchor_index) was, or will be, published: never before this time. nan unless
        the clock is known."""
        offset = (int(index) - self.anchor_index) % 2**32
        if offset >= 2**31:
            offset -= 2**32
        return self.anchor_ns + offset * 1e9 / self.samples_per_second


class BusInfo(NamedTuple):
    exists: bool
    format: int           # FORMAT_OK, FORMAT_UNINITIALISED or FORMAT_FOREIGN
    sample_rate: float
    sender_id: int
    write_index: int
    block_counter: int
    heartbeat: int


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
_float_p = ctypes.POINTER(ctypes.c_float)
for _name, _restype, _argtypes in [
    ("voicebus_version", ctypes.c_char_p, []),
    ("voicebus_open_named", ctypes.c_int, [ctypes.c_char_p, ctypes.c_uint, ctypes.POINTER(_reader_p)]),
    ("voicebus_read", ctypes.c_long, [_reader_p, _float_p, ctypes.c_long]),
    ("voicebus_wait", ctypes.c_long, [_reader_p, ctypes.c_long, ctypes.c_int]),
    ("voicebus_interrupt", None, [_reader_p]),
    ("voicebus_get_fd", ctypes.c_int, [_reader_p]),
    ("voicebus_get_stats", ctypes.c_int, [_reader_p, ctypes.POINTER(_Stats), ctypes.c_size_t]),
    ("voicebus_probe", ctypes.c_int, [ctypes.c_char, ctypes.POINTER(_BusInfo), ctypes.c_size_t]),
    ("voicebus_close", None, [_reader_p]),
    ("voicebus_strerror", ctypes.c_char_p, [ctypes.c_int]),
]:
    _function = getattr(_lib, _name)
    _function.restype, _function.argtypes = _restype, _argtypes

# Since 1.1. An older library has no clock to tell: Reader.clock() then raises ImportError, and
# stats() gives its drift_ppm with no state (None) and no uncertainty (nan).
_has_clock = hasattr(_lib, "voicebus_get_clock") and hasattr(_lib, "voicebus_clock_state_text")
if _has_clock:
    _lib.voicebus_get_clock.restype = ctypes.c_int
    _lib.voicebus_get_clock.argtypes = [_reader_p, ctypes.POINTER(_Clock), ctypes.c_size_t]
    _lib.voicebus_clock_state_text.restype = ctypes.c_char_p
    _lib.voicebus_clock_state_text.argtypes = [ctypes.c_int]

try:
    import numpy as _np
except ImportError:   # numpy is optional
    _np = None


def library_version() -> str:
    """The version of the libvoicebus loaded ("MAJOR.MINOR.PATCH")."""
    return _lib.voicebus_version().decode()


def clock_state_text(state: int) -> str:
    """A clock state (CLOCK_KNOWN, CLOCK_NO_SENDER, ...) in words, as the library names it."""
    _need_clock()
    return _lib.voicebus_clock_state_text(int(state)).decode()


def _need_clock() -> None:
    if not _has_clock:
        raise ImportError(f"libvoicebus {library_version()} has no voicebus_get_clock (1.1 or later has)")


def _bus_letter(bus: str) -> str:
    if not (isinstance(bus, str) and len(bus) == 1 and bus.upper() in "ABCDEFGH"):
        raise VoicebusError(ERR_ARGUMENT, f"bus {bus!r}")
    return bus.upper()


def probe(bus: str) -> BusInfo:
    """One look at a bus: never creates it, never writes to it."""
    info = _BusInfo()
    code = _lib.voicebus_probe(_bus_letter(bus).encode(), ctypes.byref(info), ctypes.sizeof(info))
    if code != OK:
        raise VoicebusError(code, f"probing bus {bus}")
    return BusInfo(bool(info.exists), info.format, info.sample_rate, info.sender_id, info.write_index,
                   info.block_counter, info.heartbeat)


class Reader:
    """The receiver of one voice bus: joins at the current write position and keeps the bus's
    heartbeat moving while it is read, so the plug-in shows "Connected".

    bus is a letter "A".."H"; segment_name names a segment outright instead. existing=True never
    creates the segment; passive=True only watches (no heartbeat).

    One thread reads (read, read_into, wait, async iteration); stats(), clock(), fileno(), interrupt()
    and close() may be called from any thread at any time. close() makes a wait in progress on
    another thread raise InterruptedError, lets the other calls in progress finish, and frees
    the reader only then; every call after it raises ValueError."""

    def __init__(self, bus: str = "A", *, segment_name: Optional[str] = None,
                 existing: bool = False, passive: bool = False):
        # The library's reader is freed by close(): every call holds it through _call, and
        # close() lets it go only once no call is in the library or on its way there.
        self._gate = threading.Condition()
        self._calls = 0
        self._handle: Optional[_reader_p] = None
        if segment_name is None:
            segment_name = "VellumtoneVoiceBus_" + _bus_letter(bus)
        flags = (OPEN_EXISTING if existing else 0) | (OPEN_PASSIVE if passive else 0)
        handle = _reader_p()
        code = _lib.voicebus_open_named(segment_name.encode(), flags, ctypes.byref(handle))
        if code != OK:
            raise VoicebusError(code, f"opening {segment_name}")
        self._handle = handle
        self._buffer = (ctypes.c_float * RING_SIZE)()

    def _call(self, function: Any, *args: Any) -> Any:
        """function(the reader, *args), counted in for as long as it runs."""
        with self._gate:
            handle = self._handle
            if handle is None:
                raise ValueError("the reader is closed")
            self._calls += 1
        try:
            return function(handle, *args)
        finally:
            with self._gate:
                self._calls -= 1
                if self._calls == 0:
                    self._gate.notify_all()

    def read(self, max_samples: int = RING_SIZE) -> array:
        """The samples that arrived since the last read (at most max_samples), as array('f')."""
        n = self._read(self._buffer, min(max(int(max_samples), 0), RING_SIZE))
        out = array("f")
        out.frombytes(memoryview(self._buffer).cast("B")[: 4 * n])
        return out

    def read_into(self, buffer: Any) -> int:
        """Fills a writable buffer of float32 samples (array('f'), a numpy float32 array, a
        memoryview) from its start, without allocating; returns how many were written."""
        view = memoryview(buffer)
        if view.readonly or view.format != "f" or not view.c_contiguous:
            raise TypeError("read_into needs a writable, contiguous buffer of float32 ('f')")
        count = view.nbytes // 4
        target = (ctypes.c_float * count).from_buffer(view.cast("B")) if count else self._buffer
        return self._read(target, count)

    def read_numpy(self, max_samples: int = RING_SIZE):
        """Like read(), as a new numpy float32 array (needs numpy)."""
        if _np is None:
            raise ImportError("numpy is not installed")
        n = self._read(self._buffer, min(max(int(max_samples), 0), RING_SIZE))
        return _np.ctypeslib.as_array(self._buffer)[:n].copy()

    def _read(self, target: Any, count: int) -> int:
        n = self._call(_lib.voicebus_read, ctypes.cast(target, _float_p), count)
        if n < 0:
            raise VoicebusError(n, "reading")
        return n

    def wait(self, min_samples: int = 1, timeout: Optional[float] = 1.0) -> int:
        """Waits until at least min_samples (at most RING_SIZE // 2) can be read; returns how
        many. timeout in seconds, None for no limit. Raises TimeoutError when the time runs
        out, InterruptedError after interrupt() or a close() from another thread."""
        timeout_ms = -1 if timeout is None else max(int(math.ceil(timeout * 1000)), 0)
        n = self._call(_lib.voicebus_wait, int(min_samples), timeout_ms)
        if n == ERR_TIMEOUT:
            raise TimeoutError(f"fewer than {min_samples} samples within {timeout} s")
        if n == ERR_INTERRUPTED:
            raise InterruptedError("the wait was interrupted")
        if n < 0:
            raise VoicebusError(n, "waiting")
        return n

    def interrupt(self) -> None:
        """Makes a wait in progress on another thread (or the next one) raise InterruptedError."""
        try:
            self._call(_lib.voicebus_interrupt)
        except ValueError:
            pass   # closed: nothing waits

    def fileno(self) -> int:
        """A descriptor that polls readable while samples wait (for select, selectors, asyncio's
        add_reader). Owned by the reader: do not read or close it. Linux only."""
        fd = self._call(_lib.voicebus_get_fd)
        if fd < 0:
            raise VoicebusError(fd, "the reader's descriptor")
        return fd

    def stats(self) -> Stats:
        """What the reader counted and measured since open (see Stats); the drift and its state
        are the clock's, as clock() tells it."""
        s = _Stats()
        code = self._call(_lib.voicebus_get_stats, ctypes.byref(s), ctypes.sizeof(s))
        if code != OK:
            raise VoicebusError(code, "statistics")
        if _has_clock:
            state, uncertainty, text = s.clock_state, s.drift_uncertainty_ppm, clock_state_text(s.clock_state)
        else:
            state, uncertainty, text = None, math.nan, f"libvoicebus {library_version()} does not tell the clock's state"
        return Stats(s.sample_rate, s.received, s.lost, s.drift_ppm, bool(s.sender_active), s.sender_id,
                     s.block_size, s.reopened, s.looks, s.heartbeat_wakes, s.blocks, s.wakeups, uncertainty,
                     state, text)

    def clock(self) -> Clock:
        """The sender's clock as the reader's watcher measured it last (renewed about twice a
        second). Raises ImportError with a library older than 1.1, which has none."""
        _need_clock()
        c = _Clock()
        code = self._call(_lib.voicebus_get_clock, ctypes.byref(c), ctypes.sizeof(c))
        if code != OK:
            raise VoicebusError(code, "the sender's clock")
        return Clock(c.state, clock_state_text(c.state), c.samples_per_second, c.drift_ppm, c.uncertainty_ppm,
                     c.anchor_index, c.anchor_ns, c.phase_uncertainty_ns, c.span_seconds, c.stretches)

    def __aiter__(self) -> "Reader":
        return self

    async def __anext__(self) -> array:
        """The next samples, as array('f'), when the event loop sees them waiting."""
        import asyncio
        loop = asyncio.get_running_loop()
        while True:
            samples = self.read()
            if samples:
                return samples
            ready = loop.create_future()
            fd = self.fileno()
            loop.add_reader(fd, lambda: ready.done() or ready.set_result(None))
            try:
                await ready
            finally:
                loop.remove_reader(fd)

    def close(self) -> None:
        """Frees the reader; any thread, any time, and more than once."""
        gate = getattr(self, "_gate", None)   # None: __init__ ended before it was made
        if gate is None:
            return
        with gate:
            handle, self._handle = self._handle, None
            if handle is None:
                return
            # No call starts from here on. A wait in progress ends at an interrupt (one that
            # has not reached the library yet finds it there); the other calls just finish.
            while self._calls > 0:
                _lib.voicebus_interrupt(handle)
                gate.wait(0.01)
        _lib.voicebus_close(handle)

    def __enter__(self) -> "Reader":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()


def level_dbfs(samples: Iterable[float]) -> float:
    """Peak level of samples in dB relative to full scale (-inf for silence)."""
    peak = max((abs(x) for x in samples), default=0.0)
    return 20.0 * math.log10(peak) if peak > 0.0 else -math.inf
