"""Argument preparation shared by the wrappers: numpy arrays of the exact
element type, C-contiguous, aligned, non-empty, and their addresses for
ctypes; scalars checked against the rules the library applies, so a refused
argument is named with the rule it broke before any call is made."""

import ctypes
import math
import numbers

import numpy as np

from ._errors import invalid, null

MAX_THREADS = 1024
U64_LIMIT = 1 << 64


def array(fn, value, name, dtype, ndim=None, out=False):
    """`value` as a C-contiguous, aligned array of `dtype`.

    Inputs of another layout are copied; their element type must already be
    `dtype` (no silent float64 -> float32 or float -> bf16 conversion).
    Arrays the library writes in place (`out`) are never copied: they must be
    writable, C-contiguous and aligned already."""
    if value is None:
        raise null(fn, f"{name} is None, but the array is required")
    if out and not isinstance(value, np.ndarray):
        # A list or other sequence would be converted to a new array, and
        # the library's writes would go to that copy, not to the caller's data.
        raise invalid(fn, f"{name} is updated in place and must be a numpy array, not "
                          f"{type(value).__name__}")
    a = value if isinstance(value, np.ndarray) else np.asarray(value)
    want = np.dtype(dtype)
    if a.dtype != want:
        hint = " (make bf16 words with vok_native.f32_to_bf16)" if want == np.uint16 else ""
        raise invalid(fn, f"{name} must have dtype {want.name}, not {a.dtype.name}: convert it "
                          f"explicitly{hint}")
    if ndim is not None and a.ndim not in (ndim if isinstance(ndim, tuple) else (ndim,)):
        want_ndim = " or ".join(str(n) for n in (ndim if isinstance(ndim, tuple) else (ndim,)))
        raise invalid(fn, f"{name} must have {want_ndim} dimension(s), not {a.ndim} "
                          f"(shape {a.shape})")
    if a.size == 0:
        raise invalid(fn, f"{name} is empty (shape {a.shape}): every size must be at least 1")
    if out:
        if not (a.flags.c_contiguous and a.flags.writeable and a.flags.aligned):
            raise invalid(fn, f"{name} is updated in place and must be a writable, C-contiguous, "
                              f"aligned array")
        return a
    return np.require(a, requirements=("C", "A"))


def ptr(a):
    """Address of an array's first element (None for None)."""
    return None if a is None else a.ctypes.data


def _is_int(value):
    return isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_))


def threads_arg(fn, threads):
    if not _is_int(threads):
        raise invalid(fn, f"threads must be an integer, not {type(threads).__name__}")
    if threads < 0 or threads > MAX_THREADS:
        raise invalid(fn, f"threads must be 0 (the pool the caller runs in) to {MAX_THREADS}, "
                          f"got {threads}")
    return int(threads)


def size_arg(fn, value, name, positive=True):
    """An unsigned 64-bit size; never wrapped."""
    if not _is_int(value):
        raise invalid(fn, f"{name} must be an integer, not {type(value).__name__}")
    if value < 0 or value >= U64_LIMIT:
        raise invalid(fn, f"{name} must be an unsigned 64-bit integer, got {value}")
    if positive and value == 0:
        raise invalid(fn, f"{name} must be at least 1, got 0")
    return int(value)


def handle_arg(fn, handle):
    """A handle as open() returns it: an integer of 1 or more that fits 64
    bits signed. Larger values are refused, never wrapped onto a real handle."""
    if not _is_int(handle):
        raise invalid(fn, f"handle must be an integer returned by open(), not "
                          f"{type(handle).__name__}")
    if handle < 1 or handle >= 1 << 63:
        raise invalid(fn, f"handle {handle} cannot be open: handles are 1 to 2**63 - 1")
    return int(handle)


def f32_arg(fn, value, name):
    """A real number as the library's float sees it."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Real, np.floating,
                                                                     np.integer)):
        raise invalid(fn, f"{name} must be a real number, not {type(value).__name__}")
    return ctypes.c_float(_as_double(value)).value


def _as_double(value):
    """The value as a double; an integer beyond the double range (which
    float() refuses) is the infinity of its sign, as it is beyond float32's."""
    try:
        return float(value)
    except OverflowError:
        return math.inf if value > 0 else -math.inf


def finite_arg(fn, value, name, meaning=""):
    v = f32_arg(fn, value, name)
    if not math.isfinite(v):
        d = _as_double(value)
        shown = repr(d) if math.isfinite(d) or not isinstance(value, numbers.Integral) else \
            f"an integer of {int(value).bit_length()} bits"
        if math.isfinite(d):
            shown += ", which float32 cannot hold"
        raise invalid(fn, f"{name} must be finite{meaning}, got {shown}")
    return v


def expect(fn, cond, detail):
    if not cond:
        raise invalid(fn, detail)


def first_index(mask):
    """The index tuple of the first True in `mask`."""
    flat = int(np.flatnonzero(mask.reshape(-1))[0])
    return tuple(int(i) for i in np.unravel_index(flat, mask.shape))
