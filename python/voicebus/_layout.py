"""The C header's constants and structs' layouts, generated from voicebus.h by generate_layout.py: do not edit."""

import ctypes

# The constants, for the package to export.
__all__ = ["RING_SAMPLES", "OK", "ERR_ARGUMENT", "ERR_MEMORY", "ERR_UNAVAILABLE", "ERR_FOREIGN", "ERR_TIMEOUT",
           "ERR_THREAD", "ERR_INTERRUPTED", "ERR_PERMISSION", "ERR_NO_SPACE", "ERR_NOT_REGULAR", "CLOCK_KNOWN",
           "CLOCK_NO_SENDER", "CLOCK_UNKNOWN_RATE", "CLOCK_TOO_SHORT", "CLOCK_UNEVEN", "CLOCK_OUT_OF_RANGE",
           "FORMAT_OK", "FORMAT_UNINITIALISED", "FORMAT_FOREIGN", "OPEN_EXISTING", "OPEN_PASSIVE",
           "OPEN_EVERY_BLOCK_TIMED"]

RING_SAMPLES = 32768
OK = 0
ERR_ARGUMENT = -1
ERR_MEMORY = -2
ERR_UNAVAILABLE = -3
ERR_FOREIGN = -4
ERR_TIMEOUT = -5
ERR_THREAD = -6
ERR_INTERRUPTED = -7
ERR_PERMISSION = -8
ERR_NO_SPACE = -9
ERR_NOT_REGULAR = -10
CLOCK_KNOWN = 0
CLOCK_NO_SENDER = 1
CLOCK_UNKNOWN_RATE = 2
CLOCK_TOO_SHORT = 3
CLOCK_UNEVEN = 4
CLOCK_OUT_OF_RANGE = 5
FORMAT_OK = 0
FORMAT_UNINITIALISED = 1
FORMAT_FOREIGN = 2
OPEN_EXISTING = 1
OPEN_PASSIVE = 2
OPEN_EVERY_BLOCK_TIMED = 4


class VoicebusStats(ctypes.Structure):
    _fields_ = [("sample_rate", ctypes.c_double),
                ("received", ctypes.c_uint64),
                ("lost", ctypes.c_uint64),
                ("drift_ppm", ctypes.c_double),
                ("sender_active", ctypes.c_int),
                ("sender_id", ctypes.c_uint64),
                ("block_size", ctypes.c_long),
                ("reopened", ctypes.c_uint64),
                ("looks", ctypes.c_uint64),
                ("heartbeat_wakes", ctypes.c_uint64),
                ("blocks", ctypes.c_uint64),
                ("wakeups", ctypes.c_uint64),
                ("drift_uncertainty_ppm", ctypes.c_double),
                ("clock_state", ctypes.c_int)]


class VoicebusBusInfo(ctypes.Structure):
    _fields_ = [("exists", ctypes.c_int),
                ("format", ctypes.c_int),
                ("sample_rate", ctypes.c_double),
                ("sender_id", ctypes.c_uint64),
                ("write_index", ctypes.c_uint32),
                ("block_counter", ctypes.c_uint64),
                ("heartbeat", ctypes.c_uint64)]


class VoicebusClock(ctypes.Structure):
    _fields_ = [("state", ctypes.c_int),
                ("samples_per_second", ctypes.c_double),
                ("drift_ppm", ctypes.c_double),
                ("uncertainty_ppm", ctypes.c_double),
                ("anchor_index", ctypes.c_uint32),
                ("anchor_ns", ctypes.c_int64),
                ("phase_uncertainty_ns", ctypes.c_double),
                ("span_seconds", ctypes.c_double),
                ("stretches", ctypes.c_uint64)]
