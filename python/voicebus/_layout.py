"""The C structs' layouts, generated from voicebus.h by generate_layout.py: do not edit."""

import ctypes


class VoicebusStats(ctypes.Structure):
    _fields_ = [("sample_rate", ctypes.c_double),
                ("received", ctypes.c_uint64),
                ("lost", ctypes.c_uint64),
                ("drift_ppm", ctypes.c_double),
                ("sender_active", ctypes.c_int),
                ("sender_id", ctypes.c_uint64),
                ("block_size", ctypes.c_long),
                ("reopened", ctypes.c_uint64)]


class VoicebusBusInfo(ctypes.Structure):
    _fields_ = [("exists", ctypes.c_int),
                ("format", ctypes.c_int),
                ("sample_rate", ctypes.c_double),
                ("sender_id", ctypes.c_uint64),
                ("write_index", ctypes.c_uint32),
                ("block_counter", ctypes.c_uint64),
                ("heartbeat", ctypes.c_uint64)]
