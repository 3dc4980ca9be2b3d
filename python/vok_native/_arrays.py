"""Argument preparation shared by the wrappers: numpy arrays of the exact
element type, C-contiguous, non-empty, and their addresses for ctypes."""

import numpy as np

from ._errors import invalid, null

MAX_THREADS = 1024


def array(fn, value, name, dtype, ndim=None, out=False):
    """`value` as a C-contiguous array of `dtype`.

    Inputs of another layout are copied; their element type must already be
    `dtype` (no silent float64 -> float32 or float -> bf16 conversion).
    Arrays the library writes in place (`out`) are never copied: they must be
    writable and C-contiguous already."""
    if value is None:
        raise null(fn, f"{name} is None")
    a = value if isinstance(value, np.ndarray) else np.asarray(value)
    if a.dtype != np.dtype(dtype):
        raise invalid(fn, f"{name} must have dtype {np.dtype(dtype).name}, not {a.dtype.name}")
    if ndim is not None and a.ndim not in (ndim if isinstance(ndim, tuple) else (ndim,)):
        raise invalid(fn, f"{name} must have {ndim} dimension(s), not {a.ndim}")
    if a.size == 0:
        raise invalid(fn, f"{name} is empty")
    if out:
        if not (a.flags.c_contiguous and a.flags.writeable):
            raise invalid(fn, f"{name} is updated in place and must be a writable C-contiguous array")
        return a
    return np.ascontiguousarray(a)


def ptr(a):
    """Address of an array's first element (None for None)."""
    return None if a is None else a.ctypes.data


def threads_arg(fn, threads):
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)):
        raise invalid(fn, f"threads must be an integer, not {type(threads).__name__}")
    if threads < 0 or threads > MAX_THREADS:
        raise invalid(fn, f"threads must be 0 (the pool the caller runs in) to {MAX_THREADS}, got {threads}")
    return int(threads)


def size_arg(fn, value, name, positive=True):
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise invalid(fn, f"{name} must be an integer")
    if value < 0 or (positive and value == 0) or value >= 1 << 64:
        raise invalid(fn, f"{name} must be {'positive' if positive else 'non-negative'}, got {value}")
    return int(value)


def expect(fn, cond, detail):
    if not cond:
        raise invalid(fn, detail)
