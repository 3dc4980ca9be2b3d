"""Weight-format tools over libvok_formats, and readers of vok-convert files."""

import ctypes
import struct
from typing import NamedTuple

import numpy as np

from . import _loader
from ._arrays import array, expect, first_index, ptr
from ._errors import check, invalid

_u64, _p = ctypes.c_uint64, ctypes.c_void_p

_SIGNATURES = {
    "vok_fmt_f32_to_bf16": [_p, _u64, _p],
    "vok_fmt_bf16_to_f32": [_p, _u64, _p],
    "vok_fmt_p12_sizes": [_p, _u64, _u64, _p, _p, _p],
    "vok_fmt_p12_encode": [_p, _u64, _u64, _p, _p, _p, _p, _p, _u64, _p],
    "vok_fmt_f32_to_mxfp4": [_p, _u64, _u64, _p, _p],
    "vok_fmt_f32_to_mxfp4_ggml": [_p, _u64, _u64, _p],
    "vok_fmt_mxfp4_to_f32": [_p, _p, _u64, _u64, _p],
    "vok_fmt_mxfp4_to_ggml": [_p, _p, _u64, _u64, _p],
    "vok_fmt_mxfp4_from_ggml": [_p, _u64, _u64, _p, _p],
}

P12_MAX_ELEMENTS = 2**31 - 1


def _fn(name):
    f = getattr(_loader.formats(), name)
    if f.argtypes is None:
        f.argtypes = _SIGNATURES[name]
        f.restype = ctypes.c_int32
    return f


def _call(name, *args):
    return check(_fn(name)(*args), name)


class P12(NamedTuple):
    """A P12 matrix: the arrays vok_native.gemv_p12_rows reads, and its shape."""

    lo: np.ndarray  # uint8, rows*cols
    codes: np.ndarray  # uint8, (rows*cols + 1) // 2
    hi_table: np.ndarray  # uint8, 16
    esc_pos: np.ndarray  # int32, escape count, strictly increasing
    esc_hi: np.ndarray  # uint8, escape count
    rows: int
    cols: int


def f32_to_bf16(x):
    """bf16 words (uint16, same shape) of float32 values, rounded to nearest even;
    NaN stays a quiet NaN."""
    name = "vok_fmt_f32_to_bf16"
    x = array(name, x, "x", np.float32)
    out = np.empty(x.shape, np.uint16)
    _call(name, ptr(x), x.size, ptr(out))
    return out


def bf16_to_f32(w):
    """float32 values of bf16 words (exact)."""
    name = "vok_fmt_bf16_to_f32"
    w = array(name, w, "w", np.uint16)
    out = np.empty(w.shape, np.float32)
    _call(name, ptr(w), w.size, ptr(out))
    return out


def _matrix(name, m, dtype):
    m = array(name, m, "weights", dtype, ndim=2)
    return m, m.shape[0], m.shape[1]


def p12_sizes(weights):
    """(lo bytes, codes bytes, escape count) of a 2-D bf16 matrix."""
    name = "vok_fmt_p12_sizes"
    w, rows, cols = _matrix(name, weights, np.uint16)
    expect(name, rows * cols <= P12_MAX_ELEMENTS, "P12 holds at most 2**31 - 1 weights")
    out = (ctypes.c_uint64 * 3)()
    a = ctypes.addressof(out)
    _call(name, ptr(w), rows, cols, a, a + 8, a + 16)
    return int(out[0]), int(out[1]), int(out[2])


def p12_encode(weights):
    """P12 encoding of a 2-D bf16 (uint16) matrix."""
    name = "vok_fmt_p12_encode"
    w, rows, cols = _matrix(name, weights, np.uint16)
    lo_bytes, code_bytes, esc = p12_sizes(w)
    lo = np.empty(lo_bytes, np.uint8)
    codes = np.empty(code_bytes, np.uint8)
    table = np.empty(16, np.uint8)
    pos = np.empty(max(esc, 1), np.int32)
    hi = np.empty(max(esc, 1), np.uint8)
    count = ctypes.c_uint64(0)
    _call(name, ptr(w), rows, cols, ptr(lo), ptr(codes), ptr(table), ptr(pos), ptr(hi), esc,
          ctypes.addressof(count))
    n = count.value
    return P12(lo, codes, table, pos[:n].copy(), hi[:n].copy(), rows, cols)


def _mx_source(name, x):
    x = array(name, x, "x", np.float32, ndim=2)
    rows, cols = x.shape
    expect(name, cols % 32 == 0, f"x must have a multiple of 32 columns (the MXFP4 block), "
                                 f"not {cols}")
    bad = ~np.isfinite(x)
    if bad.any():
        r, c = first_index(bad)
        raise invalid(name, f"x[{r}, {c}] is {float(x[r, c])!r}: MXFP4 cannot hold a NaN or an "
                            f"infinity; replace non-finite weights before quantising")
    return x, rows, cols


def f32_to_mxfp4(x):
    """MXFP4, separate layout, of a 2-D float32 matrix: (codes, scales) as uint8
    arrays of shapes (rows, cols // 2) and (rows, cols // 32). NaN or infinity
    in x raises ValueError (status -6)."""
    name = "vok_fmt_f32_to_mxfp4"
    x, rows, cols = _mx_source(name, x)
    w = np.empty((rows, cols // 2), np.uint8)
    s = np.empty((rows, cols // 32), np.uint8)
    _call(name, ptr(x), rows, cols, ptr(w), ptr(s))
    return w, s


def f32_to_mxfp4_ggml(x):
    """MXFP4, ggml layout: uint8 blocks of shape (rows, cols // 32, 17)."""
    name = "vok_fmt_f32_to_mxfp4_ggml"
    x, rows, cols = _mx_source(name, x)
    b = np.empty((rows, cols // 32, 17), np.uint8)
    _call(name, ptr(x), rows, cols, ptr(b))
    return b


def _mx_separate(name, weights, scales, label=""):
    where = f"{label} " if label else ""
    w = array(name, weights, f"{where}weights", np.uint8, ndim=2)
    s = array(name, scales, f"{where}scales", np.uint8, ndim=2)
    rows, cols = w.shape[0], 2 * w.shape[1]
    expect(name, cols % 32 == 0,
           f"{where}weights must have a multiple of 16 bytes per row (cols a multiple of 32), "
           f"got {w.shape[1]}")
    expect(name, s.shape == (rows, cols // 32),
           f"{where}scales must have shape (rows, cols // 32) = {(rows, cols // 32)}, not {s.shape}")
    return w, s, rows, cols


def _mx_ggml(name, blocks, label="blocks"):
    b = array(name, blocks, label, np.uint8, ndim=3)
    expect(name, b.shape[2] == 17,
           f"{label} must have shape (rows, cols // 32, 17), not {b.shape}")
    return b, b.shape[0], 32 * b.shape[1]


def mxfp4_to_f32(weights, scales):
    """float32 matrix of an MXFP4 matrix in the separate layout."""
    name = "vok_fmt_mxfp4_to_f32"
    w, s, rows, cols = _mx_separate(name, weights, scales)
    out = np.empty((rows, cols), np.float32)
    _call(name, ptr(w), ptr(s), rows, cols, ptr(out))
    return out


def mxfp4_to_ggml(weights, scales):
    """Separate layout -> ggml blocks (lossless)."""
    name = "vok_fmt_mxfp4_to_ggml"
    w, s, rows, cols = _mx_separate(name, weights, scales)
    out = np.empty((rows, cols // 32, 17), np.uint8)
    _call(name, ptr(w), ptr(s), rows, cols, ptr(out))
    return out


def mxfp4_from_ggml(blocks):
    """ggml blocks -> (codes, scales) of the separate layout (lossless)."""
    name = "vok_fmt_mxfp4_from_ggml"
    b, rows, cols = _mx_ggml(name, blocks)
    w = np.empty((rows, cols // 2), np.uint8)
    s = np.empty((rows, cols // 32), np.uint8)
    _call(name, ptr(b), rows, cols, ptr(w), ptr(s))
    return w, s


# ---------------------------------------------------------------- vok-convert files

_MAGIC_P12 = b"VOKP12\0\0"
_MAGIC_MX4 = b"VOKMX4S\0"
_MAGIC_MX4G = b"VOKMX4G\0"


def _read(path, magic, header_words):
    with open(path, "rb") as f:
        data = f.read()
    size = 8 + 8 * header_words
    if len(data) < size:
        raise invalid("read", f"{path}: too short for its header ({len(data)} bytes)")
    if data[:8] != magic:
        raise invalid("read", f"{path}: bad magic {data[:8]!r}, expected {magic!r}")
    return data, struct.unpack_from(f"<{header_words}Q", data, 8)


def _expect_size(path, data, want):
    if len(data) != want:
        raise invalid("read", f"{path}: {len(data)} bytes, expected {want} for its header")


def read_p12_file(path):
    """A P12 file written by vok-convert, as a P12 tuple."""
    data, (rows, cols, esc) = _read(path, _MAGIC_P12, 3)
    n = rows * cols
    if rows == 0 or cols == 0 or n > P12_MAX_ELEMENTS or esc > n:
        raise invalid("read", f"{path}: malformed header ({rows} x {cols}, {esc} escapes)")
    _expect_size(path, data, 48 + 5 * esc + n + (n + 1) // 2)
    buf = np.frombuffer(data, np.uint8)
    o = 32
    table = buf[o:o + 16].copy()
    o += 16
    pos = np.frombuffer(data, "<i4", esc, o).astype(np.int32)
    o += 4 * esc
    hi = buf[o:o + esc].copy()
    o += esc
    lo = buf[o:o + n].copy()
    o += n
    codes = buf[o:].copy()
    return P12(lo, codes, table, pos, hi, rows, cols)


def _mx_header(path, magic):
    data, (rows, cols) = _read(path, magic, 2)
    if rows == 0 or cols == 0 or cols % 32:
        raise invalid("read", f"{path}: malformed header ({rows} x {cols})")
    return data, rows, cols


def read_mxfp4_file(path):
    """An MXFP4 file (separate layout) written by vok-convert: (codes, scales)."""
    data, rows, cols = _mx_header(path, _MAGIC_MX4)
    n = rows * cols
    _expect_size(path, data, 24 + n // 2 + n // 32)
    buf = np.frombuffer(data, np.uint8, offset=24)
    return buf[:n // 2].reshape(rows, cols // 2).copy(), buf[n // 2:].reshape(rows, cols // 32).copy()


def read_mxfp4_ggml_file(path):
    """An MXFP4 file (ggml layout) written by vok-convert: blocks (rows, cols // 32, 17)."""
    data, rows, cols = _mx_header(path, _MAGIC_MX4G)
    _expect_size(path, data, 24 + rows * cols // 32 * 17)
    return np.frombuffer(data, np.uint8, offset=24).reshape(rows, cols // 32, 17).copy()


__all__ = [
    "P12", "P12_MAX_ELEMENTS", "f32_to_bf16", "bf16_to_f32", "p12_sizes", "p12_encode",
    "f32_to_mxfp4", "f32_to_mxfp4_ggml", "mxfp4_to_f32", "mxfp4_to_ggml", "mxfp4_from_ggml",
    "read_p12_file", "read_mxfp4_file", "read_mxfp4_ggml_file",
]
