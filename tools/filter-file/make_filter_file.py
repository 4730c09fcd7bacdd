#!/usr/bin/python3
"""Produces our filter-parameter file "LxiFltr_TiveoX.dll", the reference data the
driver's tests compare against, and the loader's fuzz seeds.

    /usr/bin/python3 tools/filter-file/make_filter_file.py OUTDIR
    /usr/bin/python3 tools/filter-file/make_filter_file.py --tables FILE.cpp

OUTDIR receives:
  LxiFltr_TiveoX.dll   24752 bytes of preamble, then 13 scrambled filter blocks.
  coefficients.bin     every decoded partition of every block, in block and
                       stream order, 512 float32 each (the exact values the
                       coefficient stream codes).
  spectra-block1.bin   block 1's partitions expanded (modulated by the
                       six-decimal sine table and transformed by numpy's FFT),
                       512 complex values each as float64 pairs.
  input.bin            six channels (engine order 0..5) of 8192 frames of
                       noise, float32 on the 16-bit scale, channel after channel.
  model-<name>.bin     the virtualizer's output for input.bin (two channels of
                       8192 float64, channel after channel), from a float64
                       model of the block convolution.
  engine-input.bin     8192 frames of interleaved 16-bit stereo noise.
  model-engine-room1.bin  the virtualizer's output (mode 1, 48 kHz, headphone)
                       for that pair as the converter engine feeds it (left and
                       right only), two channels of float64.
  seeds/               the scrambled region (file from offset 24752) of this
                       file and of variants that reach every coding branch.

--tables writes the virtualizer's fixed tables as a C++ source.

The filters come from a simple head model: five virtual speakers at -30, 0,
30, -110 and 110 degrees, each reaching the far ear later (interaural delay)
and duller (head shadow), with one early reflection; rooms add a decaying,
decorrelated noise tail whose band shrinks with time.
"""
import signal

# Ctrl-C ends the program as it ends any other step of the set-up, without a
# traceback (even while the modules below load): whoever started it says what
# was interrupted.
signal.signal(signal.SIGINT, signal.SIG_DFL)

import math
import os
import re
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
KEY_HEADER = os.path.join(HERE, "..", "..", "driver", "engine", "filters", "FilterFileKey.h")
PREAMBLE = 24752
FRAMES = 8192
RATE_CODES = {48000: 0, 44100: 1, -1: -1}


def read_key():
    text = open(KEY_HEADER).read()
    body = text[text.index("{"):text.index("}")]
    key = [int(v, 16) for v in re.findall(r"0x([0-9A-Fa-f]{2})", body)]
    assert len(key) == 29, "the key has 29 bytes"
    return key


def scramble(data, key):
    out = bytearray(data)
    for i in range(len(out)):
        out[i] ^= (key[i % 29] + i // 29) & 0xFF
    return bytes(out)


def sine_table():
    k = np.arange(513)
    return np.round(np.sin(np.pi * k / 1024) / math.sqrt(2), 6)


# ------------------------------------------------------------------ filters

def fractional_delay(length, delay):
    n = np.arange(length)
    h = np.sinc(n - delay)
    window = np.where(np.abs(n - delay) < 24, 0.5 + 0.5 * np.cos(np.pi * (n - delay) / 24), 0.0)
    return h * window


def one_pole(x, pole):
    y = np.zeros_like(x)
    state = 0.0
    for i, v in enumerate(x):
        state = (1 - pole) * v + pole * state
        y[i] = state
    return y


def direct_filters(angle_deg, fs, speaker):
    """Two 1024-tap ear filters (left, right) for one virtual speaker."""
    a, c = 0.0875, 343.0
    theta = math.radians(angle_deg)
    lateral = math.asin(max(-1.0, min(1.0, math.sin(theta))))
    itd = a / c * (abs(lateral) + abs(math.sin(lateral))) * fs
    base = 24.0
    ears = []
    for ear in (-1, 1):  # left ear, right ear
        near = (ear < 0) == (math.sin(theta) < 0) or abs(math.sin(theta)) < 1e-9
        delay = base + (0.0 if near else itd)
        h = fractional_delay(1024, delay)
        if not near:
            h = one_pole(h, 0.25 + 0.5 * abs(math.sin(theta)))
        gain = 0.9 if near else 0.9 - 0.35 * abs(math.sin(theta))
        if speaker:
            # Loudspeaker listening: the far ear also hears the other side's leak.
            gain *= 0.8
        h = gain * h
        h += 0.3 * gain * fractional_delay(1024, delay + 0.004 * fs)
        ears.append(h)
    return ears


def tail_filters(room, fs):
    """Twelve 512-tap partitions per ear of a decaying decorrelated tail."""
    decay = {1: 0.12, 2: 0.25, 3: 0.45, 5: 0.18}[room]
    rng = np.random.default_rng(1000 + room * 7 + fs)
    t = np.arange(12 * 512) / fs
    envelope = 0.06 * np.exp(-t * 6.91 / decay)
    out = []
    for _ in range(2):
        noise = rng.standard_normal(12 * 512)
        out.append((noise * envelope).reshape(12, 512))
    return out


# ------------------------------------------------------------------ coding

class BitWriter:
    def __init__(self):
        self.bits = []

    def put(self, value, width):
        for i in range(width):
            self.bits.append((value >> i) & 1)

    def data(self):
        out = bytearray((len(self.bits) + 7) // 8)
        for i, b in enumerate(self.bits):
            out[i // 8] |= b << (i % 8)
        return bytes(out)


def width_of(values):
    lo, hi = int(values.min()), int(values.max())
    if lo == 0 and hi == 0:
        return 0
    w = 1
    while not (-(1 << (w - 1)) <= lo and hi <= (1 << (w - 1)) - 1):
        w += 1
    return w


def code_partition(writer, coefficients, exponent, max_width):
    """Codes 512 coefficients; returns the values the decoder will read back."""
    q = np.round(np.asarray(coefficients) * 2.0 ** (exponent - 1)).astype(np.int64)
    decoded = np.zeros(512)
    for g in range(32):
        group = q[16 * g:16 * g + 16]
        w = width_of(group)
        assert w <= 31
        writer.put(w, 5)
        if w == 0:
            continue
        stored = min(w, max_width)
        shift = w - stored
        values = group >> shift
        for i, v in enumerate(values):
            writer.put(int(v) & ((1 << stored) - 1), stored)
            decoded[16 * g + i] = float(int(v) << shift)
    return decoded / 2.0 ** ((exponent - 1) % 32)


def q14(values):
    return [max(-32768, min(32767, int(round(v * 16384)))) for v in values]


def build_block(spec):
    """Returns (block bytes, decoded partitions in stream order)."""
    flags = 0
    partitions = []
    exponent, max_width = spec["exponent"], spec["max_width"]
    if spec.get("tail") is not None:
        flags |= 1
        left, right = spec["tail"]
        partitions += list(left) + list(right)
    inputs = spec.get("direct")  # five (left ear, right ear) pairs or None per input
    if inputs is not None:
        bits = {0: 2, 2: 2, 1: 4, 3: 8, 4: 16}
        for i in range(5):
            if inputs[i] is not None:
                flags |= bits[i]
        for i in range(5):
            if flags & bits[i]:
                le, re_ = inputs[i] if inputs[i] is not None else (np.zeros(1024), np.zeros(1024))
                partitions += [le[:512], le[512:], re_[:512], re_[512:]]
    writer = BitWriter()
    decoded = [code_partition(writer, p, exponent, max_width) for p in partitions]
    header = bytearray()
    header += bytes([2, 0, 0, 0, 0])
    header += (0x0100).to_bytes(2, "little") + bytes([0, 0])
    header += bytes([spec["mode"] & 0xFF, RATE_CODES[spec["rate"]] & 0xFF, flags, max_width, exponent])
    for v in q14(spec.get("feed", [0] * 5)) + list(spec.get("limits", [0] * 12)) + q14(spec.get("matrix", [0] * 10)):
        header += int(v).to_bytes(2, "little", signed=True)
    header += bytes([0])
    label = spec.get("label")
    if label is None:
        header += bytes([0xFF])
    else:
        header += bytes([len(label) - 1]) + label
    block = header + writer.data()
    block[1:5] = len(block).to_bytes(4, "little")
    return bytes(block), decoded


SPEAKERS = (-30, 0, 30, -110, 110)
TAIL_LIMITS = [256, 256, 224, 192, 160, 128, 112, 96, 80, 64, 48, 32]
MATRIX_0 = [1.0, 0.0, 0.7071, 0.7071, 0.0, 1.0, 0.8, -0.25, -0.25, 0.8]
MATRIX_4 = [0.9, 0.1, 0.6, 0.6, 0.1, 0.9, -0.7, 0.3, 0.3, -0.7]


def block_specs():
    specs = []

    def headphone(mode, rate, label, max_width=16, exponent=15, skip=(), limits=TAIL_LIMITS):
        fs = 48000 if rate == -1 else rate
        direct = [None if i in skip else direct_filters(a, fs, False) for i, a in enumerate(SPEAKERS)]
        return dict(mode=mode, rate=rate, exponent=exponent, max_width=max_width, tail=tail_filters(mode, fs),
                    direct=direct, feed=[0.5, 0.6, 0.5, 0.8, 0.8], limits=limits, label=label)

    def speaker(mode, rate, label, tail):
        fs = 48000 if rate == -1 else rate
        direct = [direct_filters(a, fs, True) for a in SPEAKERS]
        return dict(mode=mode, rate=rate, exponent=14, max_width=12, tail=tail_filters(5, fs) if tail else None,
                    direct=direct, feed=[0.2, 0.2, 0.2, 0.3, 0.3], limits=[256, 128] + [0] * 10, label=label)

    specs.append(dict(mode=0, rate=-1, exponent=1, max_width=0, matrix=MATRIX_0, label=b"M"))
    specs.append(headphone(1, 48000, b"Room 1 48k"))
    specs.append(headphone(1, 44100, None, max_width=10))
    specs.append(headphone(2, 48000, b"R", skip=(1,)))
    specs.append(headphone(2, 44100, None, max_width=9, skip=(1,)))
    specs.append(headphone(3, 48000, b"Room 3"))
    specs.append(headphone(3, 44100, b"Room 3 44k", max_width=11))
    specs.append(dict(mode=4, rate=-1, exponent=1, max_width=0, matrix=MATRIX_4))
    specs.append(speaker(5, 48000, b"Speakers wide", True))
    specs.append(speaker(5, 44100, None, True))
    specs.append(speaker(6, 48000, b"Speakers", False))
    specs.append(speaker(6, 44100, b"S", False))
    # Serves mode 1 at every rate that has no block of its own; its tail covers
    # every bin of every partition.
    specs.append(headphone(1, -1, None, max_width=31, exponent=17, limits=[256] * 12))
    return specs


def make_file(specs, key):
    blocks, decoded = [], []
    for spec in specs:
        block, parts = build_block(spec)
        blocks.append(block)
        decoded.append(parts)
    preamble = (b"Filter parameters for the TiveoX converter engine.\0" + bytes(PREAMBLE))[:PREAMBLE]
    return preamble + scramble(b"".join(blocks), key), blocks, decoded


# ------------------------------------------------------------------ model

def expand(x, table):
    n = np.arange(512)
    twiddle = table[512 - n] + 1j * table[n]
    return np.fft.fft(np.asarray(x) / math.sqrt(32768) * twiddle)


class Model:
    """Float64 model of the virtualizer's block convolution."""

    def __init__(self, specs, decoded, table):
        self.specs, self.decoded, self.table = specs, decoded, table

    def select(self, mode, rate):
        for index, spec in enumerate(self.specs):
            if spec["mode"] == mode and (spec["rate"] == rate or spec["rate"] == -1):
                return index
        return None

    def run(self, inputs, mode, rate, headphone, boost):
        index = self.select(mode, rate)
        spec, parts = self.specs[index], list(self.decoded[index])
        scale = 65536.0 if boost else 32768.0
        lfe = inputs[5] if headphone else 0 * inputs[5]
        x = np.array([inputs[0] + lfe, inputs[4], inputs[1] + lfe, inputs[2], inputs[3]]) / 32768.0
        frames = x.shape[1]
        out = np.zeros((2, frames))
        n = np.arange(512)
        c, s = self.table[512 - n], self.table[n]
        if spec["mode"] in (0, 4):
            m = np.array(q14(spec["matrix"])).reshape(5, 2) / 16384.0
            y = m.T @ x
        else:
            tail = np.zeros((12, 2, 512), complex)
            if spec.get("tail") is not None:
                for o in range(2):
                    for p in range(12):
                        tail[p, o] = expand(parts.pop(0), self.table)
            direct = np.zeros((5, 2, 2, 512), complex)
            if spec.get("direct") is not None:
                bits = {0: 2, 2: 2, 1: 4, 3: 8, 4: 16}
                flags = sum({bits[i] for i in range(5) if spec["direct"][i] is not None})
                for i in range(5):
                    if flags & bits[i]:
                        for o in range(2):
                            for p in range(2):
                                direct[i, o, p] = expand(parts.pop(0), self.table)
            count = np.zeros(512, int)
            for limit in spec.get("limits", [0] * 12):
                for j in range(min(limit, 256)):
                    count[j] += 1
                    count[511 - j] += 1
            feed = np.array(q14(spec["feed"])) / 16384.0
            blocks = frames // 512
            spectra = np.zeros((blocks, 5, 512), complex)
            prev = np.zeros((5, 512))
            for b in range(blocks):
                cur = x[:, 512 * b:512 * b + 512]
                spectra[b] = np.fft.fft((prev + 1j * cur) * (c + 1j * s), axis=1)
                prev = cur
            y = np.zeros((2, frames))
            for b in range(blocks):
                acc = np.zeros((2, 512), complex)
                for p in range(2):
                    if b - p >= 0:
                        acc += np.einsum("iok,ik->ok", direct[:, :, p], spectra[b - p])
                for p in range(12):
                    if b - 2 - p >= 0:
                        t = feed @ spectra[b - 2 - p]
                        mask = count > p
                        acc += tail[p] * (t * mask)
                acc = np.fft.fft(np.conj(acc), axis=1)
                y[:, 512 * b:512 * b + 512] = -(acc.imag * c + acc.real * s)
        # The block computed from frames [512b, 512b + 512) leaves 384 frames later.
        out[:, 384:] = y[:, :frames - 384] * scale
        return out


MODEL_CASES = [
    ("mode1-48k", 1, 48000, True, False),
    ("mode0-48k", 0, 48000, True, False),
    ("mode2-44k", 2, 44100, False, False),
    ("mode6-44k", 6, 44100, True, False),
    ("mode1-96k", 1, 96000, True, True),
]


def noise_input():
    rng = np.random.default_rng(20)
    return (rng.standard_normal((6, FRAMES)) * 4000.0).astype(np.float32)


# ------------------------------------------------------------------ seeds

def seeds(blocks, key):
    region = lambda bs: scramble(b"".join(bs), key)
    out = {"file": region(blocks)}
    small = [build_block(dict(mode=0, rate=-1, exponent=1, max_width=0, matrix=MATRIX_0))[0]] * 13
    out["matrix-only"] = region(small)
    tiny = build_block(dict(mode=1, rate=48000, exponent=5, max_width=3,
                            tail=[np.full((12, 512), 0.25), np.zeros((12, 512))],
                            direct=[(np.full(1024, 0.5), np.zeros(1024))] + [None] * 4,
                            feed=[1, 0, 0, 0, 0], limits=[256, 128, 64] + [0] * 9, label=b"x"))[0]
    out["small-filters"] = region([tiny] * 13)
    out["truncated"] = region(blocks)[:5000]
    return out


def write_tables(path):
    table = sine_table()
    lines = ["// Generated by tools/filter-file/make_filter_file.py --tables; do not edit.",
             "// The virtualizer's modulation table: sin(pi k / 1024) / sqrt(2), six decimals.",
             '#include "VirtualizerTables.h"', "",
             "const float g_VirtualizerSine[VIRTUALIZER_SINE_POINTS] = {"]
    for i in range(0, 513, 8):
        lines.append("    " + " ".join("%.6ff," % v for v in table[i:i + 8]))
    lines.append("};")
    open(path, "w").write("\n".join(lines) + "\n")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--tables":
        write_tables(sys.argv[2])
        return
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    outdir = sys.argv[1]
    os.makedirs(os.path.join(outdir, "seeds"), exist_ok=True)
    key = read_key()
    specs = block_specs()
    data, blocks, decoded = make_file(specs, key)
    table = sine_table()
    with open(os.path.join(outdir, "LxiFltr_TiveoX.dll"), "wb") as f:
        f.write(data)
    with open(os.path.join(outdir, "coefficients.bin"), "wb") as f:
        for parts in decoded:
            for p in parts:
                f.write(np.asarray(p, dtype=np.float32).tobytes())
    with open(os.path.join(outdir, "spectra-block1.bin"), "wb") as f:
        for p in decoded[1]:
            spectrum = expand(np.asarray(p, dtype=np.float32).astype(np.float64), table)
            f.write(np.column_stack([spectrum.real, spectrum.imag]).astype(np.float64).tobytes())
    inputs = noise_input()
    with open(os.path.join(outdir, "input.bin"), "wb") as f:
        f.write(inputs.tobytes())
    model = Model(specs, decoded, table)
    x = inputs.astype(np.float64)
    for name, mode, rate, headphone, boost in MODEL_CASES:
        out = model.run(x, mode, rate, headphone, boost)
        with open(os.path.join(outdir, "model-%s.bin" % name), "wb") as f:
            f.write(out.astype(np.float64).tobytes())
    rng = np.random.default_rng(128)
    stereo = np.clip(rng.standard_normal((FRAMES, 2)) * 5000.0, -32768, 32767).astype(np.int16)
    with open(os.path.join(outdir, "engine-input.bin"), "wb") as f:
        f.write(stereo.tobytes())
    fed = np.zeros((6, FRAMES))
    fed[0], fed[1] = stereo[:, 0], stereo[:, 1]
    with open(os.path.join(outdir, "model-engine-room1.bin"), "wb") as f:
        f.write(model.run(fed, 1, 48000, True, False).astype(np.float64).tobytes())
    for name, region in seeds(blocks, key).items():
        with open(os.path.join(outdir, "seeds", name + ".bin"), "wb") as f:
            f.write(region)


if __name__ == "__main__":
    main()
