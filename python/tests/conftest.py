"""Shared fixtures: the package under test and a second ctypes view of the
same shared objects for calling the C functions directly. Every status the
library returns is a result: nothing here turns one into a skip."""

import ctypes
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from vok_native import _loader  # noqa: E402


def _raw(lib):
    # A separate CDLL object over the same loaded library: its function
    # objects carry their own prototypes, independent of the binding's.
    return ctypes.CDLL(lib._name)


@pytest.fixture(scope="session")
def raw_native():
    return _raw(_loader.native())


@pytest.fixture(scope="session")
def raw_formats():
    return _raw(_loader.formats())


def p(a):
    """Address of an array for raw ctypes calls (None for None)."""
    return None if a is None else ctypes.c_void_p(a.ctypes.data)


def u64(v):
    return ctypes.c_uint64(v)


def same_bits(a, b):
    a = np.ascontiguousarray(a)
    b = np.ascontiguousarray(b)
    assert a.shape == b.shape and a.dtype == b.dtype, (a.shape, b.shape, a.dtype, b.dtype)
    view = {4: np.uint32, 2: np.uint16, 1: np.uint8, 8: np.uint64}[a.dtype.itemsize]
    diff = np.flatnonzero(a.view(view).reshape(-1) != b.view(view).reshape(-1))
    assert diff.size == 0, f"first difference at flat index {diff[0]}: {a.reshape(-1)[diff[0]]!r} vs {b.reshape(-1)[diff[0]]!r}"
