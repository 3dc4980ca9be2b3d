"""What the binding refuses before calling the library, and how it says so:
the argument and the rule it broke in the message, the library's status and
exception class; paths, handles and sizes that must never be truncated or
wrapped; the version and level queries; and what `import *` brings in."""

import errno
import os
import re

import numpy as np
import pytest

import vok_native as vn
from conftest import same_bits

RNG = np.random.default_rng(5)
HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "include",
                      "vok_native.h")


def delta(**over):
    kh, vh, kd, vd, kernel = 2, 4, 8, 4, 3
    channels = 2 * kh * kd + vh * vd
    z = lambda *s: np.zeros(s, np.float32)  # noqa: E731
    args = dict(qkv=z(channels), conv_state=z(channels, kernel), conv_weight=z(channels, kernel),
                conv_bias=None, out_gate=z(vh * vd), alpha=z(vh), beta=z(vh), a_log=z(vh),
                dt_bias=z(vh), state=z(vh, kd, vd), norm_weight=z(vd), key_heads=kh,
                value_heads=vh, key_dim=kd, value_dim=vd, eps=1e-6)
    args.update(over)
    return lambda: vn.delta_step(**args)


def sharing_qkv_and_gate():
    buf = np.zeros(200, np.float32)
    return delta(qkv=buf[:48], out_gate=buf[40:56])


def p12(esc_pos):
    w = np.zeros((4, 32), np.uint16)
    q = vn.p12_encode(w)
    esc_pos = np.array(esc_pos, np.int32)
    return q._replace(esc_pos=esc_pos, esc_hi=np.zeros(esc_pos.size, np.uint8))


NAN_AT = np.ones((2, 32), np.float32)
NAN_AT[1, 5] = np.nan
INF_AT = np.ones((1, 64), np.float32)
INF_AT[0, 40] = -np.inf
LOGITS = np.zeros((3, 5), np.float32)
Q8 = np.zeros((8, 16), np.float32)
KV3 = np.zeros((3, 10, 16), np.float32)
KV3_BF16 = np.zeros((3, 10, 16), np.uint16)
X32 = np.zeros(32, np.float32)


# (call, status, fragments the message must hold: the argument and the rule)
REFUSED = [
    (lambda: vn.attn_decode_f32(Q8, KV3, KV3, scale=0.25), -6,
     ["3 key/value heads", "8 query heads", "must divide"]),
    (lambda: vn.attn_decode_bf16(Q8, KV3_BF16, KV3_BF16, scale=0.25), -6, ["must divide n_heads"]),
    (lambda: vn.attn_decode_f32(Q8[:4], KV3[:2], KV3[:2], scale=float("nan")), -6,
     ["scale must be finite", "nan"]),
    (lambda: vn.attn_decode_f32(Q8[:4], KV3[:2], KV3[:2], scale=0.5, seq_len=11), -6,
     ["seq_len 11", "capacity"]),
    (lambda: vn.f32_to_mxfp4(NAN_AT), -6, ["x[1, 5]", "nan", "NaN"]),
    (lambda: vn.f32_to_mxfp4_ggml(INF_AT), -6, ["x[0, 40]", "-inf", "infinity"]),
    (lambda: vn.f32_to_mxfp4(np.ones((2, 40), np.float32)), -6, ["multiple of 32"]),
    (lambda: vn.sample_pick(LOGITS, top_p=float("nan"), temperature=1.0), -6,
     ["top_p must be finite", "nan"]),
    (lambda: vn.sample_pick(LOGITS, temperature=float("inf")), -6, ["temperature", "finite"]),
    (lambda: vn.sample_pick(LOGITS, temperature=1e39), -6, ["temperature", "float32 cannot"]),
    (lambda: vn.sample_pick(LOGITS, top_k=2**32), -6, ["top_k", "2**32 - 1"]),
    (lambda: vn.sample_pick(LOGITS, seeds=[1, -1, 2]), -6, ["seeds[1] = -1", "0 to 2**64 - 1"]),
    (lambda: vn.sample_pick(LOGITS, seeds=[1, 2**64, 2]), -6, ["seeds[1]", "0 to 2**64 - 1"]),
    (lambda: vn.sample_pick(LOGITS, seeds=[1, 2.5, 2]), -6, ["seeds[1] must be an integer"]),
    (lambda: vn.sample_pick(LOGITS, seeds=[1, 2]), -6, ["one value per row (3)"]),
    (lambda: vn.sample_pick(LOGITS, seeds=np.array([1.0, 2.0, 3.0])), -6, ["seeds must hold integers"]),
    (lambda: vn.sample_pick(LOGITS, seeds=np.array([1, -3, 2])), -6, ["seeds[1] = -3"]),
    (delta(eps=-1.0), -6, ["eps must be 0 or positive", "-1.0"]),
    (delta(eps=float("nan")), -6, ["eps must be 0 or positive"]),
    (delta(key_dim=300), -6, ["key_dim must be 1 to 256", "300"]),
    (delta(value_dim=257), -6, ["value_dim must be 1 to 256"]),
    (delta(value_heads=6, key_heads=4), -6, ["value_heads (6)", "multiple of key_heads (4)"]),
    (delta(state=np.zeros((4, 8, 5), np.float32)), -6, ["state must hold", "128"]),
    (sharing_qkv_and_gate(), -6, ["qkv is updated in place", "out_gate"]),
    # A list would be copied into a new array and the step's writes lost.
    (delta(conv_state=[[np.float32(0)] * 3] * 48), -6,
     ["conv_state is updated in place", "numpy array, not list"]),
    (lambda: vn.gemv_p12_rows(p12([3, 3]), X32), -6, ["esc_pos[1] = 3", "not above esc_pos[0]"]),
    (lambda: vn.gemv_p12_rows(p12([5, 128]), X32), -6, ["esc_pos[1] = 128", "outside [0, 128)"]),
    (lambda: vn.gemv_p12_rows(p12([-2]), X32), -6, ["esc_pos[0] = -2"]),
    (lambda: vn.gemv_p12_rows(p12([1])._replace(esc_hi=None), X32), -1, ["esc_hi is None"]),
    (lambda: vn.gemv_bf16_rows(np.zeros((4, 32)), X32), -6,
     ["weights must have dtype uint16, not float64", "f32_to_bf16"]),
    (lambda: vn.gemv_bf16_rows(np.zeros((4, 32), np.uint16), X32, threads=2.0), -6,
     ["threads must be an integer"]),
    (lambda: vn.gemv_bf16_group([], []), -6, ["empty"]),
    (lambda: vn.gemv_mxfp4_group([(np.zeros((2, 16), np.uint8), np.zeros((2, 2), np.uint8))],
                                 [X32]), -6, ["matrices[0] scales", "(2, 1)"]),
    (lambda: vn.close(2**64 + 1), -6, ["handle 18446744073709551617", "2**63 - 1"]),
    (lambda: vn.close(0), -6, ["handle 0"]),
    (lambda: vn.close(True), -6, ["handle must be an integer"]),
    (lambda: vn.read_at(1.0, 0, 4), -6, ["handle must be an integer"]),
    (lambda: vn.read_at(1, 2**64 - 1, 4), -6, ["offset + length", "largest readable end"]),
    (lambda: vn.read_at(1, 2**64, 4), -6, ["offset must be an unsigned 64-bit integer"]),
    (lambda: vn.read_at(1, 0, 4, threads=2**64), -6, ["threads must be an unsigned 64-bit"]),
    (lambda: vn.open("weights.bin\0.txt"), -6, ["embedded null character"]),
    (lambda: vn.read_direct(b"weights.bin\0", 0, 4), -6, ["embedded null character"]),
    (lambda: vn.open(3.5), -6, ["path must be a str"]),
    # File bytes over object references would crash the interpreter.
    (lambda: vn.read_at(1, 0, 16, out=np.empty(4, object)), -6, ["out must hold plain data", "object"]),
    (lambda: vn.read_direct("weights.bin", 0, 16, out=np.zeros(2, [("a", "u1"), ("b", "O")])), -6,
     ["out must hold plain data"]),
    # Refused as a range, before any array of that size is made.
    (lambda: vn.read_at(1, 0, 2**64 - 1), -6, ["offset + length", "largest readable end"]),
    (lambda: vn.read_direct("weights.bin", 2**64 - 1, 2**64 - 1), -6, ["largest readable end"]),
    # Integers beyond the double range are infinite floats, not OverflowError.
    (lambda: vn.attn_decode_f32(Q8[:4], KV3[:2], KV3[:2], scale=10**400), -6,
     ["scale must be finite", "bits"]),
    (lambda: vn.sample_pick(LOGITS, temperature=-10**400), -6, ["temperature"]),
]


@pytest.mark.parametrize("call,status,fragments", REFUSED)
def test_refusals_name_the_argument_and_the_rule(call, status, fragments):
    with pytest.raises(vn.VokArgumentError) as e:
        call()
    assert isinstance(e.value, ValueError)
    assert e.value.status == status
    text = str(e.value)
    assert f"status {status} ({vn.STATUS_MEANINGS[status]})" in text
    for f in fragments:
        assert f in text, f"{f!r} not in {text!r}"


def test_seeds_as_plain_lists():
    logits = RNG.standard_normal((3, 50)).astype(np.float32)
    seeds = [7, 2**64 - 1, np.uint64(3)]
    got = vn.sample_pick(logits, seeds=seeds, temperature=1.0, top_k=10)
    same_bits(got, vn.sample_pick(logits, seeds=np.array([7, 2**64 - 1, 3], np.uint64),
                                  temperature=1.0, top_k=10))
    same_bits(got, vn.sample_pick(logits, seeds=(7, 2**64 - 1, 3), temperature=1.0, top_k=10))
    same_bits(vn.sample_pick(logits, seeds=np.array([7, 8, 9], np.int64), temperature=1.0),
              vn.sample_pick(logits, seeds=[7, 8, 9], temperature=1.0))


def test_misaligned_inputs_are_copied_and_in_place_arrays_refused():
    x_aligned = np.arange(32, dtype=np.float32)
    raw = np.zeros(4 * 32 + 1, np.uint8)
    raw[1:] = np.frombuffer(x_aligned.tobytes(), np.uint8)
    x = np.frombuffer(raw.data, np.float32, 32, offset=1)
    assert not x.flags.aligned
    w = np.full((3, 32), 0x4000, np.uint16)  # bf16 2.0
    same_bits(vn.gemv_bf16_rows(w, x), vn.gemv_bf16_rows(w, x_aligned))
    qkv = np.frombuffer(bytearray(4 * 48 + 1), np.float32, 48, offset=1)
    assert not qkv.flags.aligned and qkv.flags.writeable
    with pytest.raises(vn.VokArgumentError) as e:
        delta(qkv=qkv)()
    assert "qkv is updated in place" in str(e.value) and "aligned" in str(e.value)


def test_open_failures_carry_the_system_reason(tmp_path):
    missing = tmp_path / "missing.bin"
    for call in (lambda: vn.open(missing), lambda: vn.read_direct(missing, 0, 4)):
        with pytest.raises(vn.VokIOError) as e:
            call()
        assert isinstance(e.value, OSError)
        assert e.value.status == -8
        assert e.value.errno == errno.ENOENT and e.value.filename == str(missing)
        assert "No such file or directory" in str(e.value) and str(missing) in str(e.value)


def test_handles_beyond_64_bits_never_reach_a_real_handle(tmp_path):
    path = tmp_path / "data.bin"
    path.write_bytes(bytes(range(256)) * 20)
    h = vn.open(path)
    try:
        for wrapped in (2**64 + h, h - 2**64, 2**63 + h):
            with pytest.raises(vn.VokArgumentError):
                vn.close(wrapped)
            with pytest.raises(vn.VokArgumentError):
                vn.read_at(wrapped, 0, 4)
        assert list(vn.read_at(h, 1, 3)) == [1, 2, 3]  # still open
    finally:
        vn.close(h)
    with pytest.raises(vn.VokArgumentError) as e:
        vn.close(h)
    assert "is not open" in str(e.value)
    with pytest.raises(vn.VokArgumentError) as e:
        vn.read_at(h, 0, 4)
    assert e.value.status == -6 and "is not open" in str(e.value)


def test_read_beyond_the_end_names_the_range(tmp_path):
    path = tmp_path / "short.bin"
    path.write_bytes(b"x" * 100)
    with pytest.raises(vn.VokIOError) as e:
        vn.read_direct(path, 90, 20)
    assert e.value.status == -9 and "[90, 110)" in str(e.value)


def test_star_import_keeps_the_builtin_open():
    namespace = {}
    exec("from vok_native import *", namespace)
    assert "open" not in namespace
    assert "close" in namespace and "read_at" in namespace and "version" in namespace
    assert all(hasattr(vn, name) for name in vn.__all__)
    assert vn.open is vn.kernels.open


def header_version():
    with open(HEADER, encoding="utf-8") as f:
        text = f.read()
    parts = [re.search(rf"#define VOK_NATIVE_VERSION_{p} (\d+)", text).group(1)
             for p in ("MAJOR", "MINOR", "PATCH")]
    return ".".join(parts)


def expected_level():
    """The level the library must choose: the processor's best, lowered by
    the two words VOK_NATIVE_ISA accepts."""
    flags = set()
    with open("/proc/cpuinfo", encoding="ascii", errors="replace") as f:
        for line in f:
            if line.startswith("flags"):
                flags = set(line.split(":", 1)[1].split())
                break
    avx2 = {"avx2", "fma"} <= flags
    avx512 = avx2 and {"avx512f", "avx512bw"} <= flags
    env = os.environ.get("VOK_NATIVE_ISA")
    if env == "scalar":
        return 3
    if env == "avx2":
        return 1 if avx2 else 3
    return 0 if avx512 else 1 if avx2 else 3


def test_version_and_level():
    assert vn.version() == header_version()
    assert vn.__version__ == vn.version(), "the package and the library must carry one version"
    assert vn.isa() == expected_level()
    assert vn.ISA_NAMES[vn.isa()] in ("avx512", "avx2", "scalar")
