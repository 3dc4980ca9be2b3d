"""The weight-format tools: binding equals the C functions bit for bit, round
trips are exact, errors map to exceptions, and vok-convert files read back."""

import ctypes
import os
import subprocess

import numpy as np
import pytest

import vok_native as vn
from conftest import p, same_bits, u64

RNG = np.random.default_rng(7)
E2M1 = np.array([0, .5, 1, 1.5, 2, 3, 4, 6, -0.0, -.5, -1, -1.5, -2, -3, -4, -6], np.float32)


def specials_f32(n):
    x = RNG.standard_normal(n).astype(np.float32)
    bits = RNG.integers(0, 2**32, n, dtype=np.uint64).astype(np.uint32)
    x[::7] = bits[::7].view(np.float32)  # every pattern class: NaNs, infinities, subnormals
    x[:6] = [np.nan, np.inf, -np.inf, -0.0, 3.4028235e38, 1e-45]
    return x


def p12_decode(q):
    """Plain P12 decoder: table entry of each code, then the escapes."""
    n = q.rows * q.cols
    k = np.arange(n)
    code = (q.codes[k // 2] >> (4 * (k % 2))) & 15
    hi = q.hi_table[code].astype(np.uint16)
    hi[q.esc_pos] = q.esc_hi
    return ((hi << 8) | q.lo).astype(np.uint16).reshape(q.rows, q.cols)


def test_bf16_matches_c_and_known_cases(raw_formats):
    x = specials_f32(4099)
    w = vn.f32_to_bf16(x)
    out = np.empty_like(w)
    assert raw_formats.vok_fmt_f32_to_bf16(p(x), u64(x.size), p(out)) == 0
    same_bits(w, out)
    nan = np.isnan(x)
    assert np.all(np.isnan(vn.bf16_to_f32(w)[nan])), "a NaN must stay NaN"
    known = np.array([0x3F808000, 0x3F818000, 0x7F7FFFFF, 0x7F800001], np.uint32).view(np.float32)
    assert list(vn.f32_to_bf16(known)) == [0x3F80, 0x3F82, 0x7F80, 0x7FC0]
    same_bits(vn.bf16_to_f32(w), (w.astype(np.uint32) << 16).view(np.float32))


@pytest.mark.parametrize("rows,cols", [(1, 1), (3, 5), (17, 33), (256, 256)])
def test_p12_round_trip_and_c_equality(raw_formats, rows, cols):
    w = RNG.integers(0, 2**16, (rows, cols), dtype=np.uint64).astype(np.uint16)
    if rows == 256:  # realistic weights: few escapes, NaN and infinity patterns among them
        w = vn.f32_to_bf16((RNG.standard_normal((rows, cols)) * 0.02).astype(np.float32))
        w[0, :4] = [0x7FC0, 0x7F80, 0xFF80, 0xFFC1]
    q = vn.p12_encode(w)
    same_bits(p12_decode(q), w)
    assert q.esc_pos.dtype == np.int32 and np.all(np.diff(q.esc_pos) > 0)
    lo_b, code_b, esc = vn.p12_sizes(w)
    assert (lo_b, code_b, esc) == (rows * cols, (rows * cols + 1) // 2, q.esc_pos.size)
    lo = np.empty(lo_b, np.uint8)
    codes = np.empty(code_b, np.uint8)
    table = np.empty(16, np.uint8)
    pos = np.empty(max(esc, 1), np.int32)
    hi = np.empty(max(esc, 1), np.uint8)
    count = ctypes.c_uint64()
    assert raw_formats.vok_fmt_p12_encode(p(w), u64(rows), u64(cols), p(lo), p(codes), p(table),
                                          p(pos), p(hi), u64(esc), ctypes.byref(count)) == 0
    assert count.value == esc
    for a, b in [(q.lo, lo), (q.codes, codes), (q.hi_table, table), (q.esc_pos, pos[:esc]),
                 (q.esc_hi, hi[:esc])]:
        same_bits(a, b)


def test_mxfp4_exact_layouts_and_c_equality(raw_formats):
    rows, cols = 4, 64
    scale = np.exp2(RNG.integers(-30, 30, (rows, cols // 32))).repeat(32, axis=1)
    x = (E2M1[RNG.integers(0, 16, (rows, cols))] * scale).astype(np.float32)
    x[:, ::32] = (6 * scale[:, ::32]).astype(np.float32)
    w, s = vn.f32_to_mxfp4(x)
    same_bits(vn.mxfp4_to_f32(w, s), x)
    g = vn.f32_to_mxfp4_ggml(x)
    same_bits(vn.mxfp4_to_ggml(w, s), g)
    w2, s2 = vn.mxfp4_from_ggml(g)
    same_bits(w2, w)
    same_bits(s2, s)
    y = RNG.standard_normal((rows, cols)).astype(np.float32)
    w, s = vn.f32_to_mxfp4(y)
    rw, rs = np.empty_like(w), np.empty_like(s)
    assert raw_formats.vok_fmt_f32_to_mxfp4(p(y), u64(rows), u64(cols), p(rw), p(rs)) == 0
    same_bits(w, rw)
    same_bits(s, rs)


@pytest.mark.parametrize("call,status", [
    (lambda: vn.f32_to_mxfp4(np.array([[np.nan] + [0] * 31], np.float32)), -6),
    (lambda: vn.f32_to_mxfp4(np.zeros((2, 48), np.float32)), -6),
    (lambda: vn.f32_to_mxfp4(np.zeros((2, 32))), -6),  # float64 is refused, not converted
    (lambda: vn.f32_to_bf16(None), -1),
    (lambda: vn.p12_encode(np.zeros(8, np.uint16)), -6),  # needs a matrix
    (lambda: vn.mxfp4_to_f32(np.zeros((2, 16), np.uint8), np.zeros((2, 2), np.uint8)), -6),
    (lambda: vn.mxfp4_from_ggml(np.zeros((2, 1, 16), np.uint8)), -6),
])
def test_format_errors_raise_value_error(call, status):
    with pytest.raises(ValueError) as e:
        call()
    assert e.value.status == status
    assert vn.STATUS_MEANINGS[status] in str(e.value)


CONVERT = os.environ.get("VOK_CONVERT")


@pytest.mark.skipif(not CONVERT, reason="VOK_CONVERT not set")
def test_vok_convert_files(tmp_path):
    rows, cols = 6, 64
    x = RNG.standard_normal((rows, cols)).astype(np.float32)
    src = tmp_path / "w.f32"
    x.tofile(src)

    def run(*args):
        return subprocess.run([CONVERT, "--quiet", *map(str, args)], capture_output=True, text=True)

    shape = ("--rows", rows, "--cols", cols)
    assert run("--from", "f32", "--to", "bf16", *shape, src, tmp_path / "w.bf16").returncode == 0
    same_bits(np.fromfile(tmp_path / "w.bf16", np.uint16).reshape(rows, cols), vn.f32_to_bf16(x))
    assert run("--from", "bf16", "--to", "p12", *shape, tmp_path / "w.bf16", tmp_path / "w.p12").returncode == 0
    q = vn.read_p12_file(tmp_path / "w.p12")
    same_bits(p12_decode(q), vn.f32_to_bf16(x))
    assert run("--from", "f32", "--to", "mxfp4", *shape, src, tmp_path / "w.mx4").returncode == 0
    w, s = vn.read_mxfp4_file(tmp_path / "w.mx4")
    w0, s0 = vn.f32_to_mxfp4(x)
    same_bits(w, w0)
    same_bits(s, s0)
    assert run("--from", "mxfp4", "--to", "mxfp4-ggml", tmp_path / "w.mx4", tmp_path / "w.g").returncode == 0
    same_bits(vn.read_mxfp4_ggml_file(tmp_path / "w.g"), vn.f32_to_mxfp4_ggml(x))

    # Short, long and malformed inputs fail with a message naming the problem.
    x[:2].tofile(tmp_path / "short.f32")
    r = run("--from", "f32", "--to", "p12", *shape, tmp_path / "short.f32", tmp_path / "o")
    assert r.returncode == 1 and "too short" in r.stderr and not (tmp_path / "o").exists()
    r = run("--from", "mxfp4", "--to", "mxfp4-ggml", tmp_path / "w.p12", tmp_path / "o")
    assert r.returncode == 1 and "bad magic" in r.stderr
    (tmp_path / "cut.mx4").write_bytes((tmp_path / "w.mx4").read_bytes()[:-1])
    r = run("--from", "mxfp4", "--to", "mxfp4-ggml", tmp_path / "cut.mx4", tmp_path / "o")
    assert r.returncode == 1 and "too short" in r.stderr
    x[3, 5] = np.inf
    x.tofile(src)
    r = run("--from", "f32", "--to", "mxfp4", *shape, src, tmp_path / "o")
    assert r.returncode == 1 and "row 3, column 5" in r.stderr
    assert run("--from", "f32", "--to", "p12", src).returncode == 2
