"""The fifteen exports through the binding: results equal a direct ctypes call
of the same export bit for bit (and a numpy reference where it is exact),
and every refused argument raises ValueError with the library's status."""

import ctypes
import os

import numpy as np
import pytest

import vok_native as vn
from conftest import p, same_bits, u64

RNG = np.random.default_rng(11)
THREADS = (0, 1, 3)
F = ctypes.c_float


def bf16_ints(shape, values=(-4, -3, -2, -1, 0, 1, 2, 3, 4)):
    return vn.f32_to_bf16(np.array(values, np.float32)[RNG.integers(0, len(values), shape)])


def small_x(batch, cols):
    return RNG.integers(-3, 4, (batch, cols)).astype(np.float32)


def exact_ref(w_f32, x):
    """W x in float64: exact for small integers and halves, so any summation
    order in float32 must give the same numbers."""
    return (x.astype(np.float64) @ w_f32.astype(np.float64).T).astype(np.float32)


# ---------------------------------------------------------------- matrix-vector

@pytest.mark.parametrize("threads", THREADS)
def test_gemv_bf16_rows(raw_native, threads):
    rows, cols, batch = 9, 37, 3
    w, x = bf16_ints((rows, cols)), small_x(batch, cols)
    y = vn.gemv_bf16_rows(w, x, threads=threads)
    raw = np.empty((batch, rows), np.float32)
    assert raw_native.vok_gemv_bf16_rows(p(w), u64(rows), u64(cols), p(x), u64(batch), p(raw),
                                         u64(threads)) == 0
    same_bits(y, raw)
    same_bits(y, exact_ref(vn.bf16_to_f32(w), x))
    same_bits(vn.gemv_bf16_rows(w, x[1], threads=threads), y[1])


def test_gemv_bf16_group(raw_native):
    ws = [bf16_ints((5, 16)), bf16_ints((7, 40))]
    xs = [small_x(2, 16), small_x(1, 40)[0]]
    ys = vn.gemv_bf16_group(ws, xs, threads=2)
    raws = [np.empty((2, 5), np.float32), np.empty((1, 7), np.float32)]
    P = ctypes.c_void_p * 2
    U = ctypes.c_uint64 * 2
    x2 = [xs[0], xs[1].reshape(1, -1)]
    assert raw_native.vok_gemv_bf16_group(
        u64(2), P(*[a.ctypes.data for a in ws]), U(5, 7), U(16, 40), P(*[a.ctypes.data for a in x2]),
        U(2, 1), P(*[a.ctypes.data for a in raws]), u64(2)) == 0
    same_bits(ys[0], raws[0])
    same_bits(ys[1], raws[1][0])
    same_bits(ys[0], exact_ref(vn.bf16_to_f32(ws[0]), xs[0]))


def mx_matrix(rows, cols):
    """An MXFP4 matrix of E2M1 values with a 6 in every block (scale byte 127)."""
    e2m1 = np.array([0, .5, 1, 1.5, 2, 3, 4, 6, -.5, -1, -2, -6], np.float32)
    wf = e2m1[RNG.integers(0, len(e2m1), (rows, cols))]
    wf[:, ::32] = 6
    return wf


@pytest.mark.parametrize("threads", THREADS)
def test_gemv_mxfp4_both_layouts(raw_native, threads):
    rows, cols, batch = 6, 96, 2
    wf, x = mx_matrix(rows, cols), small_x(batch, cols)
    w, s = vn.f32_to_mxfp4(wf)
    g = vn.f32_to_mxfp4_ggml(wf)
    y = vn.gemv_mxfp4_rows(w, s, x, threads=threads)
    yg = vn.gemv_mxfp4_ggml_rows(g, x, threads=threads)
    raw = np.empty((batch, rows), np.float32)
    assert raw_native.vok_gemv_mxfp4_rows(p(w), p(s), u64(rows), u64(cols), p(x), u64(batch),
                                          p(raw), u64(threads)) == 0
    same_bits(y, raw)
    assert raw_native.vok_gemv_mxfp4_ggml_rows(p(g), u64(rows), u64(cols), p(x), u64(batch),
                                               p(raw), u64(threads)) == 0
    same_bits(yg, raw)
    same_bits(y, exact_ref(wf, x))


def test_gemv_mxfp4_groups():
    wf1, wf2 = mx_matrix(4, 32), mx_matrix(5, 64)
    x1, x2 = small_x(3, 32), small_x(1, 64)
    sep = vn.gemv_mxfp4_group([vn.f32_to_mxfp4(wf1), vn.f32_to_mxfp4(wf2)], [x1, x2],
                  threads=2)
    gg = vn.gemv_mxfp4_ggml_group([vn.f32_to_mxfp4_ggml(wf1), vn.f32_to_mxfp4_ggml(wf2)],
                 [x1, x2], threads=2)
    for got, (wf, x) in zip(sep + gg, [(wf1, x1), (wf2, x2)] * 2):
        same_bits(got, exact_ref(wf, x))


@pytest.mark.parametrize("threads", THREADS)
def test_gemv_p12(raw_native, threads):
    # Powers of two over 16 binades and both signs: 18 high bytes, so the
    # matrix has escapes; products and sums stay integers below 2^24, exact.
    values = [s * 2.0**k for s in (1, -1) for k in range(16)] + [0, 3]
    rows, cols, batch = 7, 45, 2
    w, x = bf16_ints((rows, cols), values), small_x(batch, cols)
    q = vn.p12_encode(w)
    assert q.esc_pos.size > 0
    y = vn.gemv_p12_rows(q, x, threads=threads)
    raw = np.empty((batch, rows), np.float32)
    assert raw_native.vok_gemv_p12_rows(
        p(q.lo), p(q.codes), p(q.hi_table), p(q.esc_pos), p(q.esc_hi), u64(q.esc_pos.size),
        u64(rows), u64(cols), p(x), u64(batch), p(raw), u64(threads)) == 0
    same_bits(y, raw)
    same_bits(y, exact_ref(vn.bf16_to_f32(w), x))
    same_bits(y, vn.gemv_bf16_rows(w, x, threads=threads))


# ---------------------------------------------------------------- attention, delta, sampling

@pytest.mark.parametrize("kind", ["f32", "bf16"])
def test_attn_decode(raw_native, kind):
    n_heads, n_kv, head_dim, cap, seq = 4, 2, 16, 40, 33
    q = RNG.standard_normal((n_heads, head_dim)).astype(np.float32)
    k = RNG.standard_normal((n_kv, cap, head_dim)).astype(np.float32)
    v = RNG.standard_normal((n_kv, cap, head_dim)).astype(np.float32)
    if kind == "bf16":
        k, v = vn.f32_to_bf16(k), vn.f32_to_bf16(v)
    call = vn.attn_decode_f32 if kind == "f32" else vn.attn_decode_bf16
    out = call(q, k, v, scale=0.25, seq_len=seq, threads=2)
    raw = np.empty_like(out)
    fn = getattr(raw_native, f"vok_attn_decode_{kind}")
    assert fn(p(q), p(k), p(v), u64(seq), u64(n_heads), u64(n_kv), u64(head_dim),
              u64(cap * head_dim), u64(cap * head_dim), F(0.25), p(raw), u64(2)) == 0
    same_bits(out, raw)
    assert np.all(np.isfinite(out))


def delta_args(kh=2, vh=4, kd=8, vd=4, kernel=4):
    channels = 2 * kh * kd + vh * vd
    r = lambda *s: RNG.standard_normal(s).astype(np.float32)  # noqa: E731
    return dict(qkv=r(channels), conv_state=r(channels, kernel), conv_weight=r(channels, kernel),
                conv_bias=r(channels), out_gate=r(vh * vd), alpha=r(vh), beta=r(vh), a_log=r(vh),
                dt_bias=r(vh), state=r(vh, kd, vd), norm_weight=r(vd)), (kh, vh, kd, vd, kernel)


def test_delta_step(raw_native):
    a, (kh, vh, kd, vd, kernel) = delta_args()
    mine = {k: v.copy() for k, v in a.items()}
    out = vn.delta_step(**mine, key_heads=kh, value_heads=vh, key_dim=kd, value_dim=vd,
                  eps=1e-6, threads=2)
    theirs = {k: v.copy() for k, v in a.items()}
    raw = np.empty((vh, vd), np.float32)
    t = theirs
    assert raw_native.vok_delta_step(
        p(t["qkv"]), p(t["conv_state"]), p(t["conv_weight"]), p(t["conv_bias"]),
        u64(t["qkv"].size), u64(kernel), F(1e-6), p(t["out_gate"]), p(t["alpha"]), p(t["beta"]),
        p(t["a_log"]), p(t["dt_bias"]), p(t["state"]), u64(kh), u64(vh), u64(kd), u64(vd),
        p(t["norm_weight"]), p(raw), u64(2)) == 0
    same_bits(out, raw)
    for name in ("qkv", "conv_state", "state"):  # updated in place, identically
        same_bits(mine[name], theirs[name])
    assert not np.array_equal(mine["state"], a["state"])


def test_sample_pick(raw_native):
    rows, vocab = 3, 1000
    logits = RNG.permutation(rows * vocab).astype(np.float32).reshape(rows, vocab)
    greedy = vn.sample_pick(logits, threads=2)
    assert list(greedy) == list(np.argmax(logits, axis=1))
    assert vn.sample_pick(logits[1]) == int(np.argmax(logits[1]))
    seeds = np.array([1, 2, 3], np.uint64)
    drawn = vn.sample_pick(logits / 100, seeds=seeds, top_k=50, temperature=0.8,
                    top_p=0.9, threads=2)
    raw = np.empty(rows, np.uint32)
    lg = np.ascontiguousarray(logits / 100)
    assert raw_native.vok_sample_pick(p(lg), u64(rows), u64(vocab), p(seeds), ctypes.c_uint32(50),
                                      p(raw), F(0.8), F(0.9), u64(2)) == 0
    same_bits(drawn, raw)


# ---------------------------------------------------------------- direct reading

def test_direct_reads(tmp_path):
    data = RNG.integers(0, 256, 3 * 4096 + 123, dtype=np.uint8)
    path = tmp_path / "blob.bin"
    data.tofile(path)
    got = vn.read_direct(path, 5, 9000)
    same_bits(got, data[5:9005])
    h = vn.open(str(path))
    try:
        buf = np.zeros(200, np.uint8)
        assert vn.read_at(h, 4000, 200, out=buf, piece_bytes=4096, threads=2) is buf
        same_bits(buf, data[4000:4200])
        with pytest.raises(vn.VokIOError) as e:
            vn.read_at(h, data.size - 10, 20)
        assert e.value.status == -9
    finally:
        vn.close(h)
    with pytest.raises(ValueError) as e:
        vn.close(h)
    assert e.value.status == -6
    with pytest.raises(OSError) as e:
        vn.open(tmp_path / "missing")
    assert e.value.status == -8
    assert vn.read_direct(path, 0, 0).size == 0


# ---------------------------------------------------------------- argument errors

W = np.zeros((4, 32), np.uint16)
X = np.zeros(32, np.float32)
MX_W, MX_S = np.zeros((4, 16), np.uint8), np.zeros((4, 1), np.uint8)
Q = np.zeros((4, 8), np.float32)
KV = np.zeros((2, 10, 8), np.float32)


@pytest.mark.parametrize("call,status", [
    (lambda: vn.gemv_bf16_rows(None, X), -1),
    (lambda: vn.gemv_bf16_rows(W, None), -1),
    (lambda: vn.gemv_bf16_rows(W.astype(np.float32), X), -6),
    (lambda: vn.gemv_bf16_rows(W, X.astype(np.float64)), -6),
    (lambda: vn.gemv_bf16_rows(W, np.zeros(31, np.float32)), -6),
    (lambda: vn.gemv_bf16_rows(W[:, :0], X[:0]), -6),
    (lambda: vn.gemv_bf16_rows(W, X, threads=1025), -6),
    (lambda: vn.gemv_bf16_rows(W, X, threads=-1), -6),
    (lambda: vn.gemv_bf16_group([W], [X, X]), -6),
    (lambda: vn.gemv_bf16_group([], []), -6),
    (lambda: vn.gemv_mxfp4_rows(MX_W, np.zeros((4, 2), np.uint8), X), -6),
    (lambda: vn.gemv_mxfp4_rows(MX_W, None, X), -1),
    (lambda: vn.gemv_mxfp4_ggml_rows(np.zeros((4, 1, 16), np.uint8), X), -6),
    (lambda: vn.gemv_mxfp4_group([(MX_W,)], [X]), -6),
    (lambda: vn.gemv_p12_rows(vn.p12_encode(W)._replace(lo=np.zeros(5, np.uint8)), X), -6),
    (lambda: vn.gemv_p12_rows(vn.p12_encode(W)._replace(hi_table=np.zeros(8, np.uint8)), X), -6),
    (lambda: vn.gemv_p12_rows(vn.P12(*vn.p12_encode(np.arange(128, dtype=np.uint16).reshape(4, 32) << 8)[:4], None, 4, 32), X), -1),
    (lambda: vn.attn_decode_f32(Q, KV, KV[:, :5], scale=1.0, seq_len=8), -6),
    (lambda: vn.attn_decode_f32(Q, KV, np.zeros((2, 10, 4), np.float32), scale=1.0), -6),
    (lambda: vn.attn_decode_bf16(Q, KV, KV, scale=1.0), -6),  # f32 cache for the bf16 call
    (lambda: vn.delta_step(**dict(delta_args()[0], alpha=np.zeros(3, np.float32)),
                           key_heads=2, value_heads=4, key_dim=8, value_dim=4, eps=0.0), -6),
    (lambda: vn.delta_step(**delta_args()[0], key_heads=2, value_heads=4, key_dim=8, value_dim=5,
                           eps=0.0), -6),
    (lambda: vn.delta_step(**dict(delta_args()[0], state=np.zeros((4, 8, 4), np.float32)[:, :, ::-1]),
                           key_heads=2, value_heads=4, key_dim=8, value_dim=4, eps=0.0), -6),
    (lambda: vn.sample_pick(np.zeros((2, 5), np.float32), seeds=np.zeros(3, np.uint64)), -6),
    (lambda: vn.sample_pick(np.zeros((2, 5), np.float32), seeds=None), -1),
    (lambda: vn.read_at(1, 0, 10, out=np.zeros(5, np.uint8)), -6),
    (lambda: vn.read_direct(None, 0, 10), -1),
])
def test_refused_arguments_raise_value_error(call, status):
    with pytest.raises(ValueError) as e:
        call()
    assert isinstance(e.value, vn.VokArgumentError)
    assert e.value.status == status
    assert vn.STATUS_MEANINGS[status] in str(e.value)


def test_largest_thread_count_is_accepted():
    same_bits(vn.gemv_bf16_rows(W, X, threads=1024), vn.gemv_bf16_rows(W, X, threads=1))


@pytest.mark.parametrize("status,cls", [(-1, ValueError), (-6, ValueError), (-7, RuntimeError),
                                        (-8, OSError), (-9, OSError)])
def test_status_mapping(status, cls):
    e = vn.error_for(status, "vok_x")
    assert isinstance(e, cls) and isinstance(e, vn.VokError)
    assert e.status == status and e.function == "vok_x"
    assert f"status {status} ({vn.STATUS_MEANINGS[status]})" in str(e)


@pytest.mark.parametrize("status,cls", [(-1, vn.VokArgumentError), (-6, vn.VokArgumentError),
                                        (-7, vn.VokInternalError), (-8, vn.VokIOError),
                                        (-9, vn.VokIOError)])
def test_every_failure_status_raises(status, cls):
    """What the binding does with a status the library returns: 0 passes,
    every failure raises its class, -7 included (never a skip, never a value)."""
    from vok_native._errors import check
    assert check(0, "vok_x") == 0
    with pytest.raises(cls) as e:
        check(status, "vok_x", lambda s: f"why {s}")
    assert e.value.status == status and str(e.value).endswith(f"why {status}")


def test_library_search_honours_environment(tmp_path):
    import subprocess
    import sys
    code = "import vok_native as v; print(v.f32_to_bf16(__import__('numpy').ones(1, 'float32'))[0])"
    env = dict(os.environ, VOK_FORMATS_LIB=os.path.dirname(os.environ.get("VOK_FORMATS_LIB", "")) or ".",
               PYTHONPATH=os.path.join(os.path.dirname(__file__), ".."))
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout.strip() == str(0x3F80), r.stderr
    env["VOK_FORMATS_LIB"] = str(tmp_path)  # a directory without the library
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert r.returncode != 0 and "no libvok_formats.so there" in r.stderr
