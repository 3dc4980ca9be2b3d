"""The fifteen exports of libvok_native, one function each.

Arrays go in and come out as numpy arrays of the library's element types
(float32, uint16 for bf16, uint8 for packed weights). The binding checks
types and shapes before calling, so the library never reads or writes past
an array; what it refuses raises VokArgumentError (a ValueError) with the
status the library gives for it. `threads` is keyword-only: 0 means the size
of the pool the caller runs in, 1 to 1024 are used as given.
"""

import ctypes
import os

import numpy as np

from . import _loader
from ._arrays import array, expect, ptr, size_arg, threads_arg
from ._errors import check, error_for, invalid, null
from .formats import P12, _mx_ggml, _mx_separate

_u64, _i64, _u32, _f32, _p = (ctypes.c_uint64, ctypes.c_int64, ctypes.c_uint32, ctypes.c_float,
                              ctypes.c_void_p)

_SIGNATURES = {
    "vok_gemv_bf16_rows": (ctypes.c_int32, [_p, _u64, _u64, _p, _u64, _p, _u64]),
    "vok_gemv_bf16_group": (ctypes.c_int32, [_u64, _p, _p, _p, _p, _p, _p, _u64]),
    "vok_gemv_mxfp4_rows": (ctypes.c_int32, [_p, _p, _u64, _u64, _p, _u64, _p, _u64]),
    "vok_gemv_mxfp4_ggml_rows": (ctypes.c_int32, [_p, _u64, _u64, _p, _u64, _p, _u64]),
    "vok_gemv_mxfp4_group": (ctypes.c_int32, [_u64, _p, _p, _p, _p, _p, _p, _p, _u64]),
    "vok_gemv_mxfp4_ggml_group": (ctypes.c_int32, [_u64, _p, _p, _p, _p, _p, _p, _u64]),
    "vok_gemv_p12_rows": (ctypes.c_int32,
                          [_p, _p, _p, _p, _p, _u64, _u64, _u64, _p, _u64, _p, _u64]),
    "vok_attn_decode_f32": (ctypes.c_int32,
                            [_p, _p, _p, _u64, _u64, _u64, _u64, _u64, _u64, _f32, _p, _u64]),
    "vok_attn_decode_bf16": (ctypes.c_int32,
                             [_p, _p, _p, _u64, _u64, _u64, _u64, _u64, _u64, _f32, _p, _u64]),
    "vok_delta_step": (ctypes.c_int32, [_p, _p, _p, _p, _u64, _u64, _f32, _p, _p, _p, _p, _p, _p,
                                        _u64, _u64, _u64, _u64, _p, _p, _u64]),
    "vok_sample_pick": (ctypes.c_int32, [_p, _u64, _u64, _p, _u32, _p, _f32, _f32, _u64]),
    "vok_open": (ctypes.c_int64, [_p]),
    "vok_close": (ctypes.c_int32, [_i64]),
    "vok_read_at": (ctypes.c_int32, [_i64, _u64, _u64, _p, _u64, _u64]),
    "vok_read_direct": (ctypes.c_int32, [_p, _u64, _u64, _p, _u64]),
}


def _fn(name):
    f = getattr(_loader.native(), name)
    restype, argtypes = _SIGNATURES[name]
    if f.restype is not restype or f.argtypes is None:
        f.argtypes = argtypes
        f.restype = restype
    return f


def _call(name, *args):
    return check(_fn(name)(*args), name)


def _vectors(fn, x, cols, name="x"):
    """x as (batch, cols) float32 and whether it was a single vector."""
    x = array(fn, x, name, np.float32, ndim=(1, 2))
    single = x.ndim == 1
    x2 = x.reshape(1, -1) if single else x
    expect(fn, x2.shape[1] == cols, f"{name} must have {cols} columns, not {x2.shape[1]}")
    return x2, single


def _result(y, single):
    return y[0] if single else y


# ---------------------------------------------------------------- matrix-vector

def gemv_bf16_rows(weights, x, *, threads=0):
    """y = W x for a bf16 matrix W (uint16, rows x cols) and x of shape (cols,)
    or (batch, cols); y has shape (rows,) or (batch, rows)."""
    fn = "vok_gemv_bf16_rows"
    w = array(fn, weights, "weights", np.uint16, ndim=2)
    rows, cols = w.shape
    x2, single = _vectors(fn, x, cols)
    t = threads_arg(fn, threads)
    y = np.empty((x2.shape[0], rows), np.float32)
    _call(fn, ptr(w), rows, cols, ptr(x2), x2.shape[0], ptr(y), t)
    return _result(y, single)


def _pointer_array(values):
    return (ctypes.c_void_p * len(values))(*values)


def _size_array(values):
    return (ctypes.c_uint64 * len(values))(*values)


def _group(fn, mats, xs, threads):
    """Shared tail of the grouped calls: mats is a list of (pointers..., rows,
    cols); returns (x arrays, outputs, singles) plus the ctypes arrays."""
    xs = list(xs) if xs is not None else None
    if xs is None:
        raise null(fn, "x is None")
    expect(fn, len(mats) == len(xs), f"{len(mats)} matrices but {len(xs)} inputs")
    expect(fn, len(mats) > 0, "no matrices")
    t = threads_arg(fn, threads)
    x2s, ys, singles = [], [], []
    for i, (m, xi) in enumerate(zip(mats, xs)):
        x2, single = _vectors(fn, xi, m[-1], f"x[{i}]")
        x2s.append(x2)
        singles.append(single)
        ys.append(np.empty((x2.shape[0], m[-2]), np.float32))
    return x2s, ys, singles, t


def gemv_bf16_group(weights, x, *, threads=0):
    """gemv_bf16_rows for several matrices in one call; returns a list of y."""
    fn = "vok_gemv_bf16_group"
    if weights is None:
        raise null(fn, "weights is None")
    ws = [array(fn, w, f"weights[{i}]", np.uint16, ndim=2) for i, w in enumerate(weights)]
    mats = [(w, w.shape[0], w.shape[1]) for w in ws]
    x2s, ys, singles, t = _group(fn, mats, x, threads)
    _call(fn, len(ws), _pointer_array([ptr(w) for w in ws]),
          _size_array([w.shape[0] for w in ws]), _size_array([w.shape[1] for w in ws]),
          _pointer_array([ptr(a) for a in x2s]), _size_array([a.shape[0] for a in x2s]),
          _pointer_array([ptr(y) for y in ys]), t)
    return [_result(y, s) for y, s in zip(ys, singles)]


def gemv_mxfp4_rows(weights, scales, x, *, threads=0):
    """y = W x for an MXFP4 matrix in the separate layout: codes (rows, cols/2)
    and scales (rows, cols/32), as vok_native.f32_to_mxfp4 returns them."""
    fn = "vok_gemv_mxfp4_rows"
    w, s, rows, cols = _mx_separate(fn, weights, scales)
    x2, single = _vectors(fn, x, cols)
    t = threads_arg(fn, threads)
    y = np.empty((x2.shape[0], rows), np.float32)
    _call(fn, ptr(w), ptr(s), rows, cols, ptr(x2), x2.shape[0], ptr(y), t)
    return _result(y, single)


def gemv_mxfp4_ggml_rows(blocks, x, *, threads=0):
    """y = W x for an MXFP4 matrix in the ggml layout: blocks (rows, cols/32, 17)."""
    fn = "vok_gemv_mxfp4_ggml_rows"
    b, rows, cols = _mx_ggml(fn, blocks)
    x2, single = _vectors(fn, x, cols)
    t = threads_arg(fn, threads)
    y = np.empty((x2.shape[0], rows), np.float32)
    _call(fn, ptr(b), rows, cols, ptr(x2), x2.shape[0], ptr(y), t)
    return _result(y, single)


def gemv_mxfp4_group(matrices, x, *, threads=0):
    """Several separate-layout MXFP4 matrices, given as (codes, scales) pairs."""
    fn = "vok_gemv_mxfp4_group"
    if matrices is None:
        raise null(fn, "matrices is None")
    mats = []
    for m in matrices:
        expect(fn, len(m) == 2, "each matrix is a (codes, scales) pair")
        mats.append(_mx_separate(fn, m[0], m[1]))
    x2s, ys, singles, t = _group(fn, mats, x, threads)
    _call(fn, len(mats), _pointer_array([ptr(m[0]) for m in mats]),
          _pointer_array([ptr(m[1]) for m in mats]), _size_array([m[2] for m in mats]),
          _size_array([m[3] for m in mats]), _pointer_array([ptr(a) for a in x2s]),
          _size_array([a.shape[0] for a in x2s]), _pointer_array([ptr(y) for y in ys]), t)
    return [_result(y, s) for y, s in zip(ys, singles)]


def gemv_mxfp4_ggml_group(blocks, x, *, threads=0):
    """Several ggml-layout MXFP4 matrices."""
    fn = "vok_gemv_mxfp4_ggml_group"
    if blocks is None:
        raise null(fn, "blocks is None")
    mats = [_mx_ggml(fn, b) for b in blocks]
    x2s, ys, singles, t = _group(fn, mats, x, threads)
    _call(fn, len(mats), _pointer_array([ptr(m[0]) for m in mats]),
          _size_array([m[1] for m in mats]), _size_array([m[2] for m in mats]),
          _pointer_array([ptr(a) for a in x2s]), _size_array([a.shape[0] for a in x2s]),
          _pointer_array([ptr(y) for y in ys]), t)
    return [_result(y, s) for y, s in zip(ys, singles)]


def gemv_p12_rows(p12, x, *, threads=0):
    """y = W x for a P12 matrix (a vok_native.P12, as p12_encode returns)."""
    fn = "vok_gemv_p12_rows"
    if p12 is None:
        raise null(fn, "p12 is None")
    if not isinstance(p12, P12):
        p12 = P12(*p12)
    rows = size_arg(fn, p12.rows, "rows")
    cols = size_arg(fn, p12.cols, "cols")
    n = rows * cols
    lo = array(fn, p12.lo, "lo", np.uint8).reshape(-1)
    codes = array(fn, p12.codes, "codes", np.uint8).reshape(-1)
    table = array(fn, p12.hi_table, "hi_table", np.uint8).reshape(-1)
    expect(fn, lo.size == n, f"lo must hold {n} bytes, not {lo.size}")
    expect(fn, codes.size == (n + 1) // 2, f"codes must hold {(n + 1) // 2} bytes, not {codes.size}")
    expect(fn, table.size == 16, f"hi_table must hold 16 bytes, not {table.size}")
    esc = 0 if p12.esc_pos is None else np.asarray(p12.esc_pos).size
    pos = hi = None
    if esc:
        pos = array(fn, p12.esc_pos, "esc_pos", np.int32).reshape(-1)
        hi = array(fn, p12.esc_hi, "esc_hi", np.uint8).reshape(-1)
        expect(fn, hi.size == esc, f"esc_hi must hold {esc} bytes like esc_pos, not {hi.size}")
    x2, single = _vectors(fn, x, cols)
    t = threads_arg(fn, threads)
    y = np.empty((x2.shape[0], rows), np.float32)
    _call(fn, ptr(lo), ptr(codes), ptr(table), ptr(pos), ptr(hi), esc, rows, cols, ptr(x2),
          x2.shape[0], ptr(y), t)
    return _result(y, single)


# ---------------------------------------------------------------- attention

def _attn(fn, cache_type, query, keys, values, scale, seq_len, threads):
    q = array(fn, query, "query", np.float32, ndim=2)
    k = array(fn, keys, "keys", cache_type, ndim=3)
    v = array(fn, values, "values", cache_type, ndim=3)
    n_heads, head_dim = q.shape
    n_kv = k.shape[0]
    expect(fn, k.shape[2] == head_dim and v.shape[2] == head_dim,
           "keys and values must have shape (n_kv_heads, capacity, head_dim)")
    expect(fn, v.shape[0] == n_kv, "keys and values must have the same number of heads")
    seq = k.shape[1] if seq_len is None else size_arg(fn, seq_len, "seq_len")
    expect(fn, seq <= k.shape[1] and seq <= v.shape[1],
           f"seq_len {seq} exceeds the cache capacity ({k.shape[1]}, {v.shape[1]})")
    t = threads_arg(fn, threads)
    out = np.empty((n_heads, head_dim), np.float32)
    _call(fn, ptr(q), ptr(k), ptr(v), seq, n_heads, n_kv, head_dim, k.shape[1] * head_dim,
          v.shape[1] * head_dim, float(scale), ptr(out), t)
    return out


def attn_decode_f32(query, keys, values, *, scale, seq_len=None, threads=0):
    """Attention of the newest token: query (n_heads, head_dim), keys and
    values float32 (n_kv_heads, capacity, head_dim); positions 0 to seq_len-1
    (default: the capacity) are attended. Returns (n_heads, head_dim)."""
    return _attn("vok_attn_decode_f32", np.float32, query, keys, values, scale, seq_len, threads)


def attn_decode_bf16(query, keys, values, *, scale, seq_len=None, threads=0):
    """attn_decode_f32 with a bf16 (uint16) key/value cache."""
    return _attn("vok_attn_decode_bf16", np.uint16, query, keys, values, scale, seq_len, threads)


# ---------------------------------------------------------------- delta rule

def delta_step(qkv, conv_state, conv_weight, conv_bias, out_gate, alpha, beta, a_log, dt_bias,
               state, norm_weight, *, key_heads, value_heads, key_dim, value_dim, eps,
               threads=0):
    """One token of a gated delta-rule layer. qkv (channels), conv_state
    (channels x kernel) and state (value_heads x key_dim x value_dim) are
    float32 arrays updated in place; conv_bias may be None. Returns the
    output (value_heads, value_dim)."""
    fn = "vok_delta_step"
    qkv = array(fn, qkv, "qkv", np.float32, out=True)
    conv_state = array(fn, conv_state, "conv_state", np.float32, out=True)
    state = array(fn, state, "state", np.float32, out=True)
    kh = size_arg(fn, key_heads, "key_heads")
    vh = size_arg(fn, value_heads, "value_heads")
    kd = size_arg(fn, key_dim, "key_dim")
    vd = size_arg(fn, value_dim, "value_dim")
    channels = qkv.size
    expect(fn, channels == 2 * kh * kd + vh * vd,
           f"qkv holds {channels} channels, expected 2*key_heads*key_dim + value_heads*value_dim "
           f"= {2 * kh * kd + vh * vd}")
    expect(fn, conv_state.size % channels == 0, "conv_state must hold channels x kernel values")
    kernel = conv_state.size // channels

    def sized(a, name, n):
        a = array(fn, a, name, np.float32)
        expect(fn, a.size == n, f"{name} must hold {n} values, not {a.size}")
        return a

    conv_weight = sized(conv_weight, "conv_weight", channels * kernel)
    bias = None if conv_bias is None else sized(conv_bias, "conv_bias", channels)
    out_gate = sized(out_gate, "out_gate", vh * vd)
    alpha = sized(alpha, "alpha", vh)
    beta = sized(beta, "beta", vh)
    a_log = sized(a_log, "a_log", vh)
    dt_bias = sized(dt_bias, "dt_bias", vh)
    norm_weight = sized(norm_weight, "norm_weight", vd)
    expect(fn, state.size == vh * kd * vd, f"state must hold {vh * kd * vd} values, not {state.size}")
    t = threads_arg(fn, threads)
    out = np.empty((vh, vd), np.float32)
    _call(fn, ptr(qkv), ptr(conv_state), ptr(conv_weight), ptr(bias), channels, kernel,
          float(eps), ptr(out_gate), ptr(alpha), ptr(beta), ptr(a_log), ptr(dt_bias), ptr(state),
          kh, vh, kd, vd, ptr(norm_weight), ptr(out), t)
    return out


# ---------------------------------------------------------------- sampling

def sample_pick(logits, *, seeds=0, top_k=0, temperature=0.0, top_p=1.0, threads=0):
    """One token per row of logits (float32, (vocab,) or (rows, vocab)):
    greedy when temperature <= 0, else a seeded draw under temperature, top_k
    (0 = off) and top_p (>= 1 = off). seeds: one uint64 per row, or one int
    for every row. Returns an int for one row, else a uint32 array."""
    fn = "vok_sample_pick"
    lg = array(fn, logits, "logits", np.float32, ndim=(1, 2))
    single = lg.ndim == 1
    lg2 = lg.reshape(1, -1) if single else lg
    rows, vocab = lg2.shape
    if seeds is None:
        raise null(fn, "seeds is None")
    if np.isscalar(seeds):
        sd = np.full(rows, size_arg(fn, seeds, "seeds", positive=False), np.uint64)
    else:
        sd = array(fn, seeds, "seeds", np.uint64).reshape(-1)
        expect(fn, sd.size == rows, f"seeds must hold one value per row ({rows}), not {sd.size}")
    k = size_arg(fn, top_k, "top_k", positive=False)
    expect(fn, k < 1 << 32, "top_k must fit 32 bits")
    t = threads_arg(fn, threads)
    tokens = np.empty(rows, np.uint32)
    _call(fn, ptr(lg2), rows, vocab, ptr(sd), k, ptr(tokens), float(temperature), float(top_p), t)
    return int(tokens[0]) if single else tokens


# ---------------------------------------------------------------- direct reading

def _path16(fn, path):
    if path is None:
        raise null(fn, "path is None")
    p = os.fsdecode(os.fspath(path))
    try:
        raw = p.encode("utf-16-le") + b"\0\0"
    except UnicodeEncodeError as e:
        raise invalid(fn, f"path cannot be encoded as UTF-16: {e}") from None
    return np.frombuffer(raw, np.uint16).copy()


def open(path):
    """Opens a file for direct reading; returns a handle (an int >= 1)."""
    fn = "vok_open"
    p = _path16(fn, path)
    h = _fn(fn)(ptr(p))
    if h < 1:
        raise error_for(int(h), fn, os.fspath(path))
    return int(h)


def close(handle):
    """Gives up a handle returned by open()."""
    return _call("vok_close", int(handle))


def _destination(fn, length, out):
    n = size_arg(fn, length, "length", positive=False)
    if out is None:
        return n, np.empty(n, np.uint8)
    expect(fn, isinstance(out, np.ndarray) and out.flags.c_contiguous and out.flags.writeable,
           "out must be a writable C-contiguous numpy array")
    expect(fn, out.nbytes >= n, f"out holds {out.nbytes} bytes, fewer than length {n}")
    return n, out


def read_at(handle, offset, length, *, out=None, piece_bytes=0, threads=0):
    """Reads length bytes at offset through a handle into out (or a new uint8
    array, returned). threads: readers, 0 = 4, capped at 32 by the library."""
    fn = "vok_read_at"
    n, dst = _destination(fn, length, out)
    off = size_arg(fn, offset, "offset", positive=False)
    pb = size_arg(fn, piece_bytes, "piece_bytes", positive=False)
    t = size_arg(fn, threads, "threads", positive=False)
    _call(fn, int(handle), off, n, ptr(dst) if n else None, pb, t)
    return dst


def read_direct(path, offset, length, *, out=None, piece_bytes=0):
    """Opens path, reads length bytes at offset, closes it; returns the bytes
    (a uint8 array) or out."""
    fn = "vok_read_direct"
    n, dst = _destination(fn, length, out)
    off = size_arg(fn, offset, "offset", positive=False)
    pb = size_arg(fn, piece_bytes, "piece_bytes", positive=False)
    _call(fn, ptr(_path16(fn, path)), off, n, ptr(dst) if n else None, pb)
    return dst


__all__ = [
    "gemv_bf16_rows", "gemv_bf16_group", "gemv_mxfp4_rows", "gemv_mxfp4_ggml_rows",
    "gemv_mxfp4_group", "gemv_mxfp4_ggml_group", "gemv_p12_rows", "attn_decode_f32",
    "attn_decode_bf16", "delta_step", "sample_pick", "open", "close", "read_at", "read_direct",
]
