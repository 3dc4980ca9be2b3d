"""The fifteen exports of libvok_native, one function each, and the two
queries beyond them (version, isa).

Arrays go in and come out as numpy arrays of the library's element types
(float32, uint16 for bf16, uint8 for packed weights). The binding checks
types, shapes and values before calling, so the library never reads or
writes past an array and a refused argument is named with the rule it broke;
what it refuses raises VokArgumentError (a ValueError) with the status the
library gives for it. `threads` is keyword-only: 0 means the size of the
pool the caller runs in, 1 to 1024 are used as given.
"""

import ctypes
import errno
import os
import stat

import numpy as np

from . import _loader
from ._arrays import (U64_LIMIT, array, expect, finite_arg, f32_arg, handle_arg, ptr, size_arg,
                      threads_arg)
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
    "vok_native_version": (ctypes.c_char_p, []),
    "vok_native_isa": (ctypes.c_int32, []),
}

# Names of the instruction-set levels isa() reports.
ISA_NAMES = {0: "avx512", 1: "avx2", 3: "scalar"}

# Largest end (offset + length) of a direct read.
MAX_READ_END = 0xFFFFFFFFFFFFF000


def _fn(name):
    f = getattr(_loader.native(), name)
    restype, argtypes = _SIGNATURES[name]
    if f.restype is not restype or f.argtypes is None:
        f.argtypes = argtypes
        f.restype = restype
    return f


def _call(name, *args, explain=None):
    return check(_fn(name)(*args), name, explain)


# ---------------------------------------------------------------- queries

def version():
    """The version of the loaded libvok_native, "MAJOR.MINOR.PATCH"."""
    return _fn("vok_native_version")().decode("ascii")


def isa():
    """The instruction-set level the kernels use in this process: 0 AVX-512,
    1 AVX2, 3 portable (ISA_NAMES names them). Chosen once per process from
    the processor and VOK_NATIVE_ISA ("avx2" or "scalar" lower it)."""
    return int(_fn("vok_native_isa")())


def _vectors(fn, x, cols, name="x"):
    """x as (batch, cols) float32 and whether it was a single vector."""
    x = array(fn, x, name, np.float32, ndim=(1, 2))
    single = x.ndim == 1
    x2 = x.reshape(1, -1) if single else x
    expect(fn, x2.shape[1] == cols,
           f"{name} must have {cols} columns (the weights' cols), not {x2.shape[1]}")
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


def _sequence(fn, value, name):
    if value is None:
        raise null(fn, f"{name} is None, but a list of arrays is required")
    if not hasattr(value, "__len__") or (isinstance(value, np.ndarray) and value.ndim == 0):
        raise invalid(fn, f"{name} must be a list with one entry per matrix, not "
                          f"{type(value).__name__}")
    return list(value)


def _group(fn, mats, xs, threads):
    """Shared tail of the grouped calls: mats is a list of (arrays..., rows,
    cols); returns the x arrays, the outputs, which inputs were single
    vectors, and the thread count."""
    xs = _sequence(fn, xs, "x")
    expect(fn, len(mats) > 0, "the list of matrices is empty: give at least one matrix")
    expect(fn, len(mats) == len(xs),
           f"x must hold one input per matrix: {len(mats)} matrices but {len(xs)} inputs")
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
    ws = [array(fn, w, f"weights[{i}]", np.uint16, ndim=2)
          for i, w in enumerate(_sequence(fn, weights, "weights"))]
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
    mats = []
    for i, m in enumerate(_sequence(fn, matrices, "matrices")):
        expect(fn, isinstance(m, (tuple, list)) and len(m) == 2,
               f"matrices[{i}] must be a (codes, scales) pair")
        mats.append(_mx_separate(fn, m[0], m[1], f"matrices[{i}]"))
    x2s, ys, singles, t = _group(fn, mats, x, threads)
    _call(fn, len(mats), _pointer_array([ptr(m[0]) for m in mats]),
          _pointer_array([ptr(m[1]) for m in mats]), _size_array([m[2] for m in mats]),
          _size_array([m[3] for m in mats]), _pointer_array([ptr(a) for a in x2s]),
          _size_array([a.shape[0] for a in x2s]), _pointer_array([ptr(y) for y in ys]), t)
    return [_result(y, s) for y, s in zip(ys, singles)]


def gemv_mxfp4_ggml_group(blocks, x, *, threads=0):
    """Several ggml-layout MXFP4 matrices."""
    fn = "vok_gemv_mxfp4_ggml_group"
    mats = [_mx_ggml(fn, b, f"blocks[{i}]")
            for i, b in enumerate(_sequence(fn, blocks, "blocks"))]
    x2s, ys, singles, t = _group(fn, mats, x, threads)
    _call(fn, len(mats), _pointer_array([ptr(m[0]) for m in mats]),
          _size_array([m[1] for m in mats]), _size_array([m[2] for m in mats]),
          _pointer_array([ptr(a) for a in x2s]), _size_array([a.shape[0] for a in x2s]),
          _pointer_array([ptr(y) for y in ys]), t)
    return [_result(y, s) for y, s in zip(ys, singles)]


def _escapes(fn, pos, n):
    """Refuses an escape list the library would refuse, naming the entry."""
    expect(fn, pos.size <= n, f"esc_pos holds {pos.size} escapes, more than the {n} weights")
    p = pos.astype(np.int64)
    bad = (p < 0) | (p >= n)
    bad[1:] |= p[1:] <= p[:-1]
    if bad.any():
        j = int(np.flatnonzero(bad)[0])
        if p[j] < 0 or p[j] >= n:
            rule = f"is outside [0, {n}) (rows * cols weights)"
        else:
            rule = f"is not above esc_pos[{j - 1}] = {int(p[j - 1])}"
        raise invalid(fn, f"esc_pos must hold strictly increasing flat indices: esc_pos[{j}] = "
                          f"{int(p[j])} {rule}")


def gemv_p12_rows(p12, x, *, threads=0):
    """y = W x for a P12 matrix (a vok_native.P12, as p12_encode returns)."""
    fn = "vok_gemv_p12_rows"
    if p12 is None:
        raise null(fn, "p12 is None")
    if not isinstance(p12, P12):
        expect(fn, isinstance(p12, (tuple, list)) and len(p12) == len(P12._fields),
               f"p12 must be a vok_native.P12 or a tuple of its {len(P12._fields)} fields "
               f"{P12._fields}")
        p12 = P12(*p12)
    rows = size_arg(fn, p12.rows, "rows")
    cols = size_arg(fn, p12.cols, "cols")
    n = rows * cols
    lo = array(fn, p12.lo, "lo", np.uint8).reshape(-1)
    codes = array(fn, p12.codes, "codes", np.uint8).reshape(-1)
    table = array(fn, p12.hi_table, "hi_table", np.uint8).reshape(-1)
    expect(fn, lo.size == n, f"lo must hold rows * cols = {n} bytes, not {lo.size}")
    expect(fn, codes.size == (n + 1) // 2,
           f"codes must hold (rows * cols + 1) // 2 = {(n + 1) // 2} bytes, not {codes.size}")
    expect(fn, table.size == 16, f"hi_table must hold 16 bytes, not {table.size}")
    esc = 0 if p12.esc_pos is None else np.asarray(p12.esc_pos).size
    pos = hi = None
    if esc:
        pos = array(fn, p12.esc_pos, "esc_pos", np.int32).reshape(-1)
        if p12.esc_hi is None:
            raise null(fn, f"esc_hi is None, but esc_pos holds {esc} escapes")
        hi = array(fn, p12.esc_hi, "esc_hi", np.uint8).reshape(-1)
        expect(fn, hi.size == esc, f"esc_hi must hold one byte per escape ({esc}), not {hi.size}")
        _escapes(fn, pos, n)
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
    expect(fn, v.shape[0] == n_kv,
           f"keys and values must have the same number of key/value heads, not {n_kv} and "
           f"{v.shape[0]}")
    expect(fn, k.shape[2] == head_dim and v.shape[2] == head_dim,
           f"keys and values must have shape (n_kv_heads, capacity, head_dim) with the query's "
           f"head_dim {head_dim}, not {k.shape} and {v.shape}")
    expect(fn, n_heads % n_kv == 0,
           f"the {n_kv} key/value heads of keys must divide the {n_heads} query heads of query "
           f"(n_kv_heads must divide n_heads; query head h reads key/value head "
           f"h // (n_heads // n_kv_heads))")
    s = finite_arg(fn, scale, "scale", " (usually 1 / sqrt(head_dim))")
    if seq_len is None:
        seq = min(k.shape[1], v.shape[1])
    else:
        seq = size_arg(fn, seq_len, "seq_len")
    expect(fn, seq <= k.shape[1] and seq <= v.shape[1],
           f"seq_len {seq} exceeds the cache capacity (keys {k.shape[1]}, values {v.shape[1]} "
           f"positions)")
    t = threads_arg(fn, threads)
    out = np.empty((n_heads, head_dim), np.float32)
    _call(fn, ptr(q), ptr(k), ptr(v), seq, n_heads, n_kv, head_dim, k.shape[1] * head_dim,
          v.shape[1] * head_dim, s, ptr(out), t)
    return out


def attn_decode_f32(query, keys, values, *, scale, seq_len=None, threads=0):
    """Attention of the newest token: query (n_heads, head_dim), keys and
    values float32 (n_kv_heads, capacity, head_dim); query head h reads
    key/value head h // (n_heads // n_kv_heads). Positions 0 to seq_len-1
    (default: the capacity) are attended. Returns (n_heads, head_dim)."""
    return _attn("vok_attn_decode_f32", np.float32, query, keys, values, scale, seq_len, threads)


def attn_decode_bf16(query, keys, values, *, scale, seq_len=None, threads=0):
    """attn_decode_f32 with a bf16 (uint16) key/value cache."""
    return _attn("vok_attn_decode_bf16", np.uint16, query, keys, values, scale, seq_len, threads)


# ---------------------------------------------------------------- delta rule

MAX_HEAD_DIM = 256


def delta_step(qkv, conv_state, conv_weight, conv_bias, out_gate, alpha, beta, a_log, dt_bias,
               state, norm_weight, *, key_heads, value_heads, key_dim, value_dim, eps,
               threads=0):
    """One token of a gated delta-rule layer. qkv (channels), conv_state
    (channels x kernel) and state (value_heads x key_dim x value_dim, value
    dimension contiguous) are float32 arrays updated in place; conv_bias may
    be None. Returns the output (value_heads, value_dim). Layouts and the
    formula of the step: vok_delta_step in vok_native.h."""
    fn = "vok_delta_step"
    qkv = array(fn, qkv, "qkv", np.float32, out=True)
    conv_state = array(fn, conv_state, "conv_state", np.float32, out=True)
    state = array(fn, state, "state", np.float32, out=True)
    kh = size_arg(fn, key_heads, "key_heads")
    vh = size_arg(fn, value_heads, "value_heads")
    kd = size_arg(fn, key_dim, "key_dim")
    vd = size_arg(fn, value_dim, "value_dim")
    expect(fn, kd <= MAX_HEAD_DIM, f"key_dim must be 1 to {MAX_HEAD_DIM}, got {kd}")
    expect(fn, vd <= MAX_HEAD_DIM, f"value_dim must be 1 to {MAX_HEAD_DIM}, got {vd}")
    expect(fn, vh % kh == 0,
           f"value_heads ({vh}) must be a multiple of key_heads ({kh}): value head e reads key "
           f"head e // (value_heads // key_heads)")
    e = f32_arg(fn, eps, "eps")
    expect(fn, e >= 0, f"eps must be 0 or positive, got {float(eps)!r}")
    channels = qkv.size
    expect(fn, channels == 2 * kh * kd + vh * vd,
           f"qkv holds {channels} channels, expected 2*key_heads*key_dim + value_heads*value_dim "
           f"= {2 * kh * kd + vh * vd}")
    expect(fn, conv_state.size % channels == 0,
           f"conv_state must hold channels x kernel values, a multiple of {channels}, not "
           f"{conv_state.size}")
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
    expect(fn, state.size == vh * kd * vd,
           f"state must hold value_heads*key_dim*value_dim = {vh * kd * vd} values, not "
           f"{state.size}")
    # The arrays updated in place are read and written by the same call: one
    # that shares memory with any other argument would read its own writes.
    inputs = {"qkv": qkv, "conv_state": conv_state, "state": state, "conv_weight": conv_weight,
              "conv_bias": bias, "out_gate": out_gate, "alpha": alpha, "beta": beta,
              "a_log": a_log, "dt_bias": dt_bias, "norm_weight": norm_weight}
    names = list(inputs)
    for i, a_name in enumerate(names[:3]):
        for b_name in names[i + 1:]:
            b = inputs[b_name]
            expect(fn, b is None or not np.may_share_memory(inputs[a_name], b),
                   f"{a_name} is updated in place and must not share memory with {b_name}")
    t = threads_arg(fn, threads)
    out = np.empty((vh, vd), np.float32)
    _call(fn, ptr(qkv), ptr(conv_state), ptr(conv_weight), ptr(bias), channels, kernel,
          e, ptr(out_gate), ptr(alpha), ptr(beta), ptr(a_log), ptr(dt_bias), ptr(state),
          kh, vh, kd, vd, ptr(norm_weight), ptr(out), t)
    return out


# ---------------------------------------------------------------- sampling

def _seeds(fn, seeds, rows):
    """One uint64 seed per row from an int, a sequence of ints or an integer
    array; every value must lie in [0, 2**64)."""
    if seeds is None:
        raise null(fn, "seeds is None")
    if np.ndim(seeds) == 0:
        return np.full(rows, size_arg(fn, seeds, "seeds", positive=False), np.uint64)
    if isinstance(seeds, np.ndarray):
        expect(fn, seeds.dtype.kind in "ui",
               f"seeds must hold integers, not {seeds.dtype.name}")
        flat = seeds.reshape(-1)
        if flat.dtype.kind == "i" and flat.size and flat.min() < 0:
            j = int(np.flatnonzero(flat < 0)[0])
            raise invalid(fn, f"seeds[{j}] = {int(flat[j])}: seeds must be 0 to 2**64 - 1")
        sd = flat.astype(np.uint64)
    else:
        values = list(seeds)
        for j, v in enumerate(values):
            if isinstance(v, (bool, np.bool_)) or not isinstance(v, (int, np.integer)):
                raise invalid(fn, f"seeds[{j}] must be an integer, not {type(v).__name__}")
            if not 0 <= v < U64_LIMIT:
                raise invalid(fn, f"seeds[{j}] = {v}: seeds must be 0 to 2**64 - 1")
        sd = np.array([int(v) for v in values], np.uint64)
    expect(fn, sd.size == rows, f"seeds must hold one value per row ({rows}), not {sd.size}")
    return sd


MAX_VOCAB = (1 << 32) - 1


def sample_pick(logits, *, seeds=0, top_k=0, temperature=0.0, top_p=1.0, threads=0):
    """One token per row of logits (float32, (vocab,) or (rows, vocab)):
    greedy when temperature <= 0, else a seeded draw under temperature, top_k
    (0 = off) and top_p (>= 1 = off). seeds: one per row (a list of ints or
    an integer array), or one int for every row. Returns an int for one row,
    else a uint32 array."""
    fn = "vok_sample_pick"
    lg = array(fn, logits, "logits", np.float32, ndim=(1, 2))
    single = lg.ndim == 1
    lg2 = lg.reshape(1, -1) if single else lg
    rows, vocab = lg2.shape
    expect(fn, vocab <= MAX_VOCAB, f"logits rows hold {vocab} values; at most 2**32 - 1 are "
                                   f"allowed (tokens are 32-bit)")
    sd = _seeds(fn, seeds, rows)
    k = size_arg(fn, top_k, "top_k", positive=False)
    expect(fn, k < 1 << 32, f"top_k must be 0 (off) to 2**32 - 1, got {k}")
    temp = finite_arg(fn, temperature, "temperature", " (0 or below chooses greedily)")
    tp = finite_arg(fn, top_p, "top_p", " (1 or above turns top-p off)")
    t = threads_arg(fn, threads)
    tokens = np.empty(rows, np.uint32)
    _call(fn, ptr(lg2), rows, vocab, ptr(sd), k, ptr(tokens), temp, tp, t)
    return int(tokens[0]) if single else tokens


# ---------------------------------------------------------------- direct reading

MAX_PATH_UNITS = 1 << 20


def _path_text(fn, path):
    if path is None:
        raise null(fn, "path is None")
    try:
        p = os.fsdecode(os.fspath(path))
    except TypeError:
        raise invalid(fn, f"path must be a str, bytes or os.PathLike, not "
                          f"{type(path).__name__}") from None
    if "\0" in p:
        raise invalid(fn, f"path {p!r} contains an embedded null character")
    return p


def _path16(fn, p):
    try:
        raw = p.encode("utf-16-le") + b"\0\0"
    except UnicodeEncodeError:
        raise invalid(fn, f"path {p!r} is not valid Unicode (the library takes UTF-16 names, "
                          f"so a name that is not valid UTF-8 on disk cannot be opened)") from None
    return np.frombuffer(raw, np.uint16).copy()


def _why_unopenable(p):
    """(errno, reason) for a path that cannot be opened for reading, found by
    the same open without direct I/O (which never blocks), or None."""
    try:
        fd = os.open(p, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        return e.errno, e.strerror
    try:
        mode = os.fstat(fd).st_mode
    finally:
        os.close(fd)
    if stat.S_ISDIR(mode):
        return errno.EISDIR, os.strerror(errno.EISDIR)
    if not (stat.S_ISREG(mode) or stat.S_ISBLK(mode)):
        return errno.EINVAL, "not a regular file"
    return None


def _io_failure(fn, status, p, otherwise):
    """The exception for -8 on a path: the system's reason when the file
    cannot be opened, else `otherwise`."""
    why = _why_unopenable(p)
    if why is None:
        return error_for(status, fn, otherwise)
    code, reason = why
    e = error_for(status, fn, f"cannot open {p!r}: {reason}")
    e.errno, e.strerror, e.filename = code, reason, p
    return e


def open(path):
    """Opens a file for direct reading; returns a handle (an int >= 1).
    Takes a shared advisory lock (flock) on the file until close()."""
    fn = "vok_open"
    p = _path_text(fn, path)
    units = _path16(fn, p)
    h = _fn(fn)(ptr(units))
    if h == -8:
        raise _io_failure(fn, -8, p, f"cannot open {p!r}")
    if h < 1:
        raise error_for(int(h), fn, repr(p))
    return int(h)


def _not_open(handle):
    def explain(status):
        if status == -6:
            return f"handle {handle} is not open (never returned by open(), or already closed)"
        return None
    return explain


def close(handle):
    """Gives up a handle returned by open()."""
    fn = "vok_close"
    h = handle_arg(fn, handle)
    return _call(fn, h, explain=_not_open(h))


def _destination(fn, length, out):
    n = size_arg(fn, length, "length", positive=False)
    if out is None:
        return n, np.empty(n, np.uint8)
    expect(fn, isinstance(out, np.ndarray) and out.flags.c_contiguous and out.flags.writeable,
           "out must be a writable C-contiguous numpy array")
    # File bytes over Python object references would crash the interpreter.
    expect(fn, not out.dtype.hasobject,
           f"out must hold plain data, not Python objects (dtype {out.dtype})")
    expect(fn, out.nbytes >= n, f"out holds {out.nbytes} bytes, fewer than length {n}")
    return n, out


def _range(fn, offset, n):
    off = size_arg(fn, offset, "offset", positive=False)
    expect(fn, n == 0 or off + n <= MAX_READ_END,
           f"offset + length = {off + n} is beyond the largest readable end "
           f"{MAX_READ_END:#x}")
    return off


def _read_failure(handle_text, off, n, status):
    if status == -9:
        return (f"bytes [{off}, {off + n}) reach beyond the end of {handle_text} (its size when "
                f"it was opened)")
    if status == -8:
        return f"reading {handle_text} failed (an I/O error)"
    return None


def read_at(handle, offset, length, *, out=None, piece_bytes=0, threads=0):
    """Reads length bytes at offset through a handle into out (or a new uint8
    array, returned). threads: readers, 0 = 4, capped at 32 by the library."""
    fn = "vok_read_at"
    h = handle_arg(fn, handle)
    # The range first: an impossible length must be refused, not allocated.
    off = _range(fn, offset, size_arg(fn, length, "length", positive=False))
    n, dst = _destination(fn, length, out)
    pb = size_arg(fn, piece_bytes, "piece_bytes", positive=False)
    t = size_arg(fn, threads, "threads", positive=False)

    def explain(status):
        return _not_open(h)(status) or _read_failure(f"the file of handle {h}", off, n, status)

    _call(fn, h, off, n, ptr(dst) if n else None, pb, t, explain=explain)
    return dst


def read_direct(path, offset, length, *, out=None, piece_bytes=0):
    """Opens path, reads length bytes at offset, closes it; returns the bytes
    (a uint8 array) or out."""
    fn = "vok_read_direct"
    p = _path_text(fn, path)
    units = _path16(fn, p)
    off = _range(fn, offset, size_arg(fn, length, "length", positive=False))
    n, dst = _destination(fn, length, out)
    pb = size_arg(fn, piece_bytes, "piece_bytes", positive=False)
    status = _fn(fn)(ptr(units), off, n, ptr(dst) if n else None, pb)
    if status == -8:
        raise _io_failure(fn, status, p, _read_failure(repr(p), off, n, status))
    check(status, fn, lambda s: _read_failure(repr(p), off, n, s))
    return dst


# `open` stays out of __all__: `from vok_native import *` must not shadow the
# builtin. It is vok_native.open.
__all__ = [
    "gemv_bf16_rows", "gemv_bf16_group", "gemv_mxfp4_rows", "gemv_mxfp4_ggml_rows",
    "gemv_mxfp4_group", "gemv_mxfp4_ggml_group", "gemv_p12_rows", "attn_decode_f32",
    "attn_decode_bf16", "delta_step", "sample_pick", "close", "read_at", "read_direct",
    "version", "isa", "ISA_NAMES",
]
