"""The C structures of the Kestro interface (include/kestro/kestro_types.h, kestro.h)."""

from __future__ import annotations

import ctypes

WM_GEN_NOTIFY = 0x7E8
WM_CONSOLE_NOTIFY = 0x7EA
RTT_BUCKETS = 12


class KestroString(ctypes.Structure):
    _fields_ = [("text", ctypes.c_char_p)]


class KestroUIntArray(ctypes.Structure):
    _fields_ = [("items", ctypes.POINTER(ctypes.c_uint32)), ("count", ctypes.c_int), ("capacity", ctypes.c_int)]


class KestroMessage(ctypes.Structure):
    _fields_ = [("message", ctypes.c_uint32), ("wParam", ctypes.c_size_t), ("lParam", ctypes.c_ssize_t)]


class KestroLinkStatistics(ctypes.Structure):
    _fields_ = [
        ("framesSent", ctypes.c_uint64),
        ("acknowledged", ctypes.c_uint64),
        ("timedOut", ctypes.c_uint64),
        ("retried", ctypes.c_uint64),
        ("naks", ctypes.c_uint64),
        ("checksumErrors", ctypes.c_uint64),
        ("resyncs", ctypes.c_uint64),
        ("droppedUnits", ctypes.c_uint64),
        ("lateAnswers", ctypes.c_uint64),
        ("reconnections", ctypes.c_uint64),
        ("roundTripUs", ctypes.c_uint64 * RTT_BUCKETS),
    ]


class KestroTransferProgress(ctypes.Structure):
    _fields_ = [
        ("operation", ctypes.c_int32),
        ("running", ctypes.c_int32),
        ("recordsDone", ctypes.c_int32),
        ("recordsTotal", ctypes.c_int32),
        ("elapsedMs", ctypes.c_int64),
        ("result", ctypes.c_int32),
        ("sectionNumber", ctypes.c_int32),
        ("sectionCount", ctypes.c_int32),
        ("section", ctypes.c_char * 64),
    ]


class APRDataInfo(ctypes.Structure):
    """An APR technique in generator units (mA, ms, mAs in tenths)."""

    _fields_ = [
        (name, ctypes.c_int32)
        for name in ("kV", "mA", "ms", "mAs", "workstation", "focus", "technique", "field", "film", "density")
    ]


class APRSourceData(ctypes.Structure):
    """An APR technique in physical units."""

    _fields_ = [
        ("kV", ctypes.c_int32),
        ("mA", ctypes.c_float),
        ("ms", ctypes.c_float),
        ("mAs", ctypes.c_float),
        ("workstation", ctypes.c_int32),
        ("focus", ctypes.c_int32),
        ("technique", ctypes.c_int32),
        ("field", ctypes.c_int32),
        ("film", ctypes.c_int32),
        ("density", ctypes.c_int32),
    ]
