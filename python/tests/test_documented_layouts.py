"""Every export against the reference in include/vok_native.h: the arrays are
built flat, element by element, from the index formulas written there, the
C functions are called directly, and the results are compared with the
formulas of the header computed here.

The matrix-vector fixtures keep every product exact in f32 (weights of at
most 8 significant bits, inputs of at most 16), so a fused multiply-add
rounds exactly like an f32 addition of the product and the documented
16-lane order can be followed bit for bit with numpy."""

import ctypes
import math
import os

import numpy as np
import pytest

import vok_native as vn
from conftest import p, same_bits, u64

RNG = np.random.default_rng(20)
F = ctypes.c_float
THREADS = (1, 2, 3)


def short_floats(n, bits=16, scale=1.0):
    """f32 values with at most `bits` significant bits."""
    x = (RNG.standard_normal(n) * scale).astype(np.float32)
    return (x.view(np.uint32) & np.uint32(~((1 << (24 - bits)) - 1) & 0xFFFFFFFF)).view(np.float32)


def lanes_and_tree(w, x, rows, cols, batch):
    """The documented result of every matrix-vector product: W(r, c) read
    through w(r, c), x[b*cols + c], 16 lanes by column mod 16, fixed tree."""
    y = np.zeros(batch * rows, np.float32)
    for b in range(batch):
        for r in range(rows):
            lane = np.zeros(16, np.float32)
            for c in range(cols):
                lane[c % 16] = np.float32(lane[c % 16] + np.float32(w(r, c) * x[b * cols + c]))
            t = [np.float32(lane[i] + lane[i + 1]) for i in range(0, 16, 2)]
            t = [np.float32(t[i] + t[i + 1]) for i in range(0, 8, 2)]
            t = [np.float32(t[0] + t[1]), np.float32(t[2] + t[3])]
            y[b * rows + r] = np.float32(t[0] + t[1])
    return y


def widen(words):
    """bf16 words to f32: a 16-bit left shift."""
    a = (np.atleast_1d(np.asarray(words, np.uint32)) << 16).view(np.float32)
    return a[0] if np.ndim(words) == 0 else a


def bf16_words(n):
    """bf16 weights with 8 significant bits and modest exponents, zeros and
    both signs included."""
    w = vn.f32_to_bf16(short_floats(n, bits=8))
    w[::11] = 0
    return w


# ---------------------------------------------------------------- bf16

@pytest.mark.parametrize("rows,cols,batch", [(5, 37, 3), (9, 16, 1), (1, 520, 2)])
def test_gemv_bf16_rows_layout(raw_native, rows, cols, batch):
    weights = bf16_words(rows * cols)          # weights[r*cols + c]
    x = short_floats(batch * cols)              # x[b*cols + c]
    want = lanes_and_tree(lambda r, c: widen(weights[r * cols + c]), x, rows, cols, batch)
    for t in THREADS:
        y = np.full(batch * rows, np.nan, np.float32)   # y[b*rows + r]
        assert raw_native.vok_gemv_bf16_rows(p(weights), u64(rows), u64(cols), p(x),
                                             u64(batch), p(y), u64(t)) == 0
        same_bits(y, want)


def pointers(arrays):
    return (ctypes.c_void_p * len(arrays))(*[a.ctypes.data for a in arrays])


def sizes(values):
    return (ctypes.c_uint64 * len(values))(*values)


def test_gemv_bf16_group_layout(raw_native):
    shapes = [(6, 20, 2), (3, 33, 1), (1, 7, 3)]  # rows[i], cols[i], batch[i]
    ws = [bf16_words(r * c) for r, c, _ in shapes]
    xs = [short_floats(b * c) for _, c, b in shapes]
    ys = [np.full(b * r, np.nan, np.float32) for r, _, b in shapes]
    assert raw_native.vok_gemv_bf16_group(
        u64(len(shapes)), pointers(ws), sizes([s[0] for s in shapes]),
        sizes([s[1] for s in shapes]), pointers(xs), sizes([s[2] for s in shapes]),
        pointers(ys), u64(2)) == 0
    for (r, c, b), w, x, y in zip(shapes, ws, xs, ys):
        same_bits(y, lanes_and_tree(lambda i, j, w=w, c=c: widen(w[i * c + j]), x, r, c, b))


# ---------------------------------------------------------------- MXFP4

E2M1 = np.array([0, .5, 1, 1.5, 2, 3, 4, 6, -0.0, -.5, -1, -1.5, -2, -3, -4, -6], np.float32)


def mx_fixture(rows, cols):
    """Random codes and scale bytes near 127, with every code present."""
    n = rows * cols
    codes = RNG.integers(0, 16, n).astype(np.uint8)
    codes[:16] = np.arange(16)
    scales = RNG.integers(123, 131, n // 32).astype(np.uint8)
    return codes, scales


def mx_weight(codes, scales, cols):
    """W(r, c) = value(code of k) * 2^(scale byte of block k/32 - 127)."""
    def w(r, c):
        k = r * cols + c
        return np.float32(E2M1[codes[k]] * np.float32(2.0 ** (int(scales[k // 32]) - 127)))
    return w


def separate(codes, scales):
    """weights[k/2]: low nibble for even k, high nibble for odd k."""
    return (codes[0::2] | (codes[1::2] << 4)).astype(np.uint8), scales.copy()


def ggml(codes, scales):
    """blocks[17*b]: scale; byte 1+i: weight 32b+i low, weight 32b+16+i high."""
    nb = scales.size
    blocks = np.zeros((nb, 17), np.uint8)
    blocks[:, 0] = scales
    c = codes.reshape(nb, 32)
    blocks[:, 1:] = c[:, :16] | (c[:, 16:] << 4)
    return blocks.reshape(-1)


@pytest.mark.parametrize("rows,cols,batch", [(5, 64, 2), (4, 544, 1)])
def test_gemv_mxfp4_layouts(raw_native, rows, cols, batch):
    codes, scales = mx_fixture(rows, cols)
    x = short_floats(batch * cols)
    want = lanes_and_tree(mx_weight(codes, scales, cols), x, rows, cols, batch)
    w, s = separate(codes, scales)
    blocks = ggml(codes, scales)
    for t in THREADS:
        y = np.full(batch * rows, np.nan, np.float32)
        assert raw_native.vok_gemv_mxfp4_rows(p(w), p(s), u64(rows), u64(cols), p(x), u64(batch),
                                              p(y), u64(t)) == 0
        same_bits(y, want)
        y[:] = np.nan
        assert raw_native.vok_gemv_mxfp4_ggml_rows(p(blocks), u64(rows), u64(cols), p(x),
                                                   u64(batch), p(y), u64(t)) == 0
        same_bits(y, want)


def test_gemv_mxfp4_groups_layouts(raw_native):
    shapes = [(3, 32, 2), (5, 96, 1)]
    fx = [mx_fixture(r, c) for r, c, _ in shapes]
    xs = [short_floats(b * c) for _, c, b in shapes]
    wants = [lanes_and_tree(mx_weight(cd, sc, c), x, r, c, b)
             for (r, c, b), (cd, sc), x in zip(shapes, fx, xs)]
    seps = [separate(cd, sc) for cd, sc in fx]
    blocks = [ggml(cd, sc) for cd, sc in fx]
    args = (sizes([s[0] for s in shapes]), sizes([s[1] for s in shapes]), pointers(xs),
            sizes([s[2] for s in shapes]))
    ys = [np.full(b * r, np.nan, np.float32) for r, _, b in shapes]
    assert raw_native.vok_gemv_mxfp4_group(u64(2), pointers([s[0] for s in seps]),
                                           pointers([s[1] for s in seps]), *args, pointers(ys),
                                           u64(2)) == 0
    for y, want in zip(ys, wants):
        same_bits(y, want)
    ys = [np.full(b * r, np.nan, np.float32) for r, _, b in shapes]
    assert raw_native.vok_gemv_mxfp4_ggml_group(u64(2), pointers(blocks), *args, pointers(ys),
                                                u64(2)) == 0
    for y, want in zip(ys, wants):
        same_bits(y, want)


# ---------------------------------------------------------------- P12

@pytest.mark.parametrize("rows,cols", [(3, 5), (4, 33)])
def test_gemv_p12_layout(raw_native, rows, cols):
    n = rows * cols
    words = bf16_words(n)
    hi = (words >> 8).astype(np.uint8)
    lo = (words & 0xFF).astype(np.uint8)                  # lo[k]
    # Half of the high bytes that occur go into the table, the rest escape.
    present = np.unique(hi)
    others = np.setdiff1d(np.arange(256), present)
    hi_table = np.concatenate([present[::2], RNG.permutation(others)])[:16].astype(np.uint8)
    code = RNG.integers(0, 16, n).astype(np.uint8)
    in_table = np.isin(hi, hi_table)
    code[in_table] = [int(np.flatnonzero(hi_table == h)[0]) for h in hi[in_table]]
    # Increasing flat indices; the first and last weights escape as well,
    # with a wrong code that the escape must override.
    esc_pos = np.union1d(np.flatnonzero(~in_table), [0, n - 1]).astype(np.int32)
    code[esc_pos] = (code[esc_pos] + 1) % 16
    esc_hi = hi[esc_pos].copy()
    assert 2 < esc_pos.size < n
    padded = np.append(code, 0) if n % 2 else code
    codes = (padded[0::2] | (padded[1::2] << 4)).astype(np.uint8)  # codes[k/2], low nibble even k
    assert codes.size == (n + 1) // 2
    batch = 2
    x = short_floats(batch * cols)
    want = lanes_and_tree(lambda r, c: widen(words[r * cols + c]), x, rows, cols, batch)
    for t in THREADS:
        y = np.full(batch * rows, np.nan, np.float32)
        assert raw_native.vok_gemv_p12_rows(p(lo), p(codes), p(hi_table), p(esc_pos), p(esc_hi),
                                            u64(esc_pos.size), u64(rows), u64(cols), p(x),
                                            u64(batch), p(y), u64(t)) == 0
        same_bits(y, want)


# ---------------------------------------------------------------- attention

@pytest.mark.parametrize("kind", ["f32", "bf16"])
@pytest.mark.parametrize("n_heads,n_kv", [(8, 2), (6, 3), (4, 4), (3, 1)])
def test_attention_layout_and_head_mapping(raw_native, kind, n_heads, n_kv):
    head_dim, seq_len = 12, 70
    key_cap, value_cap = 75, 90      # strides beyond seq_len*head_dim, different per cache
    key_stride, value_stride = key_cap * head_dim, value_cap * head_dim
    query = RNG.standard_normal(n_heads * head_dim).astype(np.float32)
    keys = RNG.standard_normal(n_kv * key_stride).astype(np.float32)
    values = RNG.standard_normal(n_kv * value_stride).astype(np.float32)
    if kind == "bf16":
        keys, values = vn.f32_to_bf16(keys), vn.f32_to_bf16(values)
    k_f = widen(keys) if kind == "bf16" else keys
    v_f = widen(values) if kind == "bf16" else values
    scale = 1 / math.sqrt(head_dim)
    group = n_heads // n_kv
    want = np.zeros(n_heads * head_dim)
    for h in range(n_heads):
        g = h // group
        q = query[h * head_dim:(h + 1) * head_dim].astype(np.float64)
        s = np.array([scale * q @ k_f[g * key_stride + pos * head_dim:][:head_dim]
                      for pos in range(seq_len)])
        w = np.exp(s - s.max())
        v = np.stack([v_f[g * value_stride + pos * head_dim:][:head_dim]
                      for pos in range(seq_len)]).astype(np.float64)
        want[h * head_dim:(h + 1) * head_dim] = w @ v / w.sum()
    fn = getattr(raw_native, f"vok_attn_decode_{kind}")
    for t in THREADS:
        out = np.full(n_heads * head_dim, np.nan, np.float32)
        assert fn(p(query), p(keys), p(values), u64(seq_len), u64(n_heads), u64(n_kv),
                  u64(head_dim), u64(key_stride), u64(value_stride), F(scale), p(out),
                  u64(t)) == 0
        np.testing.assert_allclose(out, want, rtol=2e-5, atol=2e-6)


# ---------------------------------------------------------------- delta step

def silu(x):
    return np.where(x < -88, 0.0, x / (1 + np.exp(-np.clip(x, -88, 88))))


def delta_reference(a, KH, VH, KD, VD, K, eps):
    """The step as written in the header, in float64."""
    C = 2 * KH * KD + VH * VD
    R = VH // KH
    qkv = a["qkv"].astype(np.float64)
    win = a["conv_state"].astype(np.float64).reshape(C, K)       # conv_state[c*K + j]
    win = np.concatenate([win[:, 1:], qkv[:, None]], axis=1)      # oldest first, newest last
    w = a["conv_weight"].astype(np.float64).reshape(C, K)         # conv_weight[c*K + j]
    qkv = silu(a["conv_bias"] + (w * win).sum(axis=1))
    S = a["state"].astype(np.float64).reshape(VH, KD, VD).copy()  # state[(e*KD + d)*VD + l]
    out = np.zeros(VH * VD)
    for e in range(VH):
        h = e // R
        q = qkv[h * KD:(h + 1) * KD]
        k = qkv[KH * KD + h * KD:KH * KD + (h + 1) * KD]
        v = qkv[2 * KH * KD + e * VD:2 * KH * KD + (e + 1) * VD]
        qh = q / math.sqrt((q * q).sum() + 1e-6) / math.sqrt(KD)
        kh = k / math.sqrt((k * k).sum() + 1e-6)
        b = 1 / (1 + math.exp(-a["beta"][e]))
        x = float(a["alpha"][e]) + float(a["dt_bias"][e])
        sp = x if x > 20 else math.log1p(math.exp(x))
        g = math.exp(-math.exp(a["a_log"][e]) * sp)
        gS = g * S[e]
        S[e] = gS + np.outer(kh, b * (v - gS.T @ kh))
        o = S[e].T @ qh
        r = 1 / math.sqrt((o * o).sum() / VD + eps)
        gate = a["out_gate"][e * VD:(e + 1) * VD].astype(np.float64)
        out[e * VD:(e + 1) * VD] = o * r * a["norm_weight"] * silu(gate)
    return qkv, win.reshape(-1), S.reshape(-1), out


@pytest.mark.parametrize("KH,VH,KD,VD,K", [(2, 4, 8, 5, 4), (1, 3, 6, 10, 1), (3, 3, 16, 7, 3)])
def test_delta_step_layout_and_formula(raw_native, KH, VH, KD, VD, K):
    C = 2 * KH * KD + VH * VD
    r = lambda n, s=1.0: (RNG.standard_normal(n) * s).astype(np.float32)  # noqa: E731
    a = dict(qkv=r(C), conv_state=r(C * K), conv_weight=r(C * K, 0.5), conv_bias=r(C, 0.1),
             out_gate=r(VH * VD), alpha=r(VH), beta=r(VH), a_log=r(VH, 0.5), dt_bias=r(VH),
             state=r(VH * KD * VD, 0.3), norm_weight=r(VD))
    a["alpha"][0] = 25.0  # the softplus pass-through branch
    eps = 1e-6
    want_qkv, want_win, want_state, want_out = delta_reference(a, KH, VH, KD, VD, K, eps)
    for t in THREADS:
        b = {k: v.copy() for k, v in a.items()}
        out = np.full(VH * VD, np.nan, np.float32)
        assert raw_native.vok_delta_step(
            p(b["qkv"]), p(b["conv_state"]), p(b["conv_weight"]), p(b["conv_bias"]), u64(C),
            u64(K), F(eps), p(b["out_gate"]), p(b["alpha"]), p(b["beta"]), p(b["a_log"]),
            p(b["dt_bias"]), p(b["state"]), u64(KH), u64(VH), u64(KD), u64(VD),
            p(b["norm_weight"]), p(out), u64(t)) == 0
        # The window is moved exactly: no arithmetic touches it.
        same_bits(b["conv_state"], want_win.astype(np.float32))
        np.testing.assert_allclose(b["qkv"], want_qkv, rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(b["state"], want_state, rtol=1e-4, atol=1e-5)
        np.testing.assert_allclose(out, want_out, rtol=1e-4, atol=1e-5)


# ---------------------------------------------------------------- sampling

def test_sample_pick_layout(raw_native):
    rows, vocab = 4, 300
    logits = RNG.standard_normal(rows * vocab).astype(np.float32)   # logits[r*vocab + i]
    seeds = np.array([1, 2, 3, 2**64 - 1], np.uint64)                # seeds[r]
    want = [int(np.argmax(logits[r * vocab:(r + 1) * vocab])) for r in range(rows)]
    for t in (0, 1, 2):
        tokens = np.full(rows, 0xFFFFFFFF, np.uint32)                 # tokens[r]
        # Greedy, and a draw with top_k = 1: only the maximum survives.
        for temperature, top_k in ((0.0, 0), (0.7, 1)):
            assert raw_native.vok_sample_pick(p(logits), u64(rows), u64(vocab), p(seeds),
                                              ctypes.c_uint32(top_k), p(tokens), F(temperature),
                                              F(1.0), u64(t)) == 0
            assert list(tokens) == want
    # Row r draws with seeds[r]: the same logits in every row give the draws
    # of the seeds, and swapping two seeds swaps the two tokens.
    same = np.tile(logits[:vocab], rows)
    tokens = np.empty(rows, np.uint32)
    assert raw_native.vok_sample_pick(p(same), u64(rows), u64(vocab), p(seeds),
                                      ctypes.c_uint32(0), p(tokens), F(5.0), F(1.0), u64(2)) == 0
    swapped_seeds = seeds[[1, 0, 2, 3]].copy()
    swapped = np.empty(rows, np.uint32)
    assert raw_native.vok_sample_pick(p(same), u64(rows), u64(vocab), p(swapped_seeds),
                                      ctypes.c_uint32(0), p(swapped), F(5.0), F(1.0),
                                      u64(1)) == 0
    assert list(swapped) == [tokens[1], tokens[0], tokens[2], tokens[3]]
    for r in range(rows):
        one = np.empty(1, np.uint32)
        assert raw_native.vok_sample_pick(p(same[:vocab].copy()), u64(1), u64(vocab),
                                          p(seeds[r:r + 1].copy()), ctypes.c_uint32(0), p(one),
                                          F(5.0), F(1.0), u64(1)) == 0
        assert one[0] == tokens[r]


# ---------------------------------------------------------------- direct reads

def utf16(path):
    """A NUL-terminated UTF-16 path in host byte order, as vok_open takes it."""
    return np.frombuffer(os.fsdecode(path).encode("utf-16-le") + b"\0\0", np.uint16).copy()


def test_direct_reads_layout(raw_native, tmp_path):
    # A name outside the basic plane takes a surrogate pair in UTF-16.
    path = tmp_path / "w\u00e4ights-\U0001F600.bin"
    data = RNG.integers(0, 256, 5 * 4096 + 77, dtype=np.uint8)
    data.tofile(path)
    raw_native.vok_open.restype = ctypes.c_int64
    h = raw_native.vok_open(p(utf16(path)))
    assert h >= 1
    try:
        for offset, length, piece, threads in [(0, data.size, 0, 0), (4096, 8192, 4096, 2),
                                               (100, 10, 1, 1), (4095, 4099, 5000, 40)]:
            dst = np.zeros(length, np.uint8)
            assert raw_native.vok_read_at(ctypes.c_int64(h), u64(offset), u64(length), p(dst),
                                          u64(piece), u64(threads)) == 0
            same_bits(dst, data[offset:offset + length])
        dst = np.zeros(2, np.uint8)
        assert raw_native.vok_read_at(ctypes.c_int64(h), u64(data.size - 1), u64(2), p(dst),
                                      u64(0), u64(0)) == -9
    finally:
        assert raw_native.vok_close(ctypes.c_int64(h)) == 0
    dst = np.zeros(300, np.uint8)
    assert raw_native.vok_read_direct(p(utf16(path)), u64(9000), u64(300), p(dst), u64(0)) == 0
    same_bits(dst, data[9000:9300])
