#!/usr/bin/python3
"""A double-precision model of the Pro Logic IIx steering core, the
converter's decoder and the engine's decoder (with their delays and 80 Hz
surround crossovers), run on panned noise; the driver's tests compare the
C++ objects against its output.

    /usr/bin/python3 tools/matrix-model/model_matrix_decoder.py OUTDIR

OUTDIR receives input-<rate>.bin (left and right, BLOCKS x 128 float32 on the
16-bit scale, channel after channel) and one <case>.bin per case:
- CASES (converter): engine channels 0..5 (L, R, Ls, Rs, C, LFE), float32;
- PL2X_CASES (engine decoder): engine channels 0..7, float32;
- CORE_CASES (the core alone): working buffers B0..B7, float64;
each channel after channel.
"""
import math
import os
import sys

import numpy as np

BLOCKS = 48
FRAMES = 128

SETS = [
    [[0.37, 0, 0.262, 0.262, 0, 0.37, 0.2685, -0.2685, 0.2685, -0.2685],
     [0.16, 0, -0.27, 0, 0, 0, -0.273, 0, -0.273, 0],
     [0, 0, 0, -0.27, 0, 0.16, 0, 0.273, 0, 0.273],
     [-0.19055, -0.19055, 0.1125, 0.1125, -0.19055, -0.19055, 0, 0, 0, 0],
     [-0.19055, 0.19055, 0, 0, 0.19055, -0.19055, 0, 0, 0, 0],
     [0] * 10,
     [0] * 10],
    [[0.37, 0, 0.262, 0.262, 0, 0.37, 0.38, -0.085, -0.085, 0.38],
     [0.16, 0, -0.27, 0, 0, 0, -0.386, 0, 0.096, 0],
     [0, 0, 0, -0.27, 0, 0.16, 0, 0.096, 0, -0.386],
     [-0.19065, -0.19065, 0.112, 0.112, -0.19065, -0.19065, -0.1465, -0.1465, -0.1465, -0.1465],
     [-0.19245, 0.19245, 0, 0, 0.19245, -0.19245, 0.03485, -0.03485, -0.03485, 0.03485],
     [-0.1425, 0.1425, 0, 0, 0, 0, 0.1755, -0.1755, 0.185, -0.185],
     [0, 0, 0, 0, 0.1425, -0.1425, -0.185, 0.185, -0.1755, 0.1755]],
    None,
    [[0.37, 0, 0.262, -0.262, 0, 0.37, 0.38, 0.085, 0.085, 0.38],
     [0.16, 0, -0.27, 0, 0, 0, -0.386, 0, -0.096, 0],
     [0, 0, 0, 0.27, 0, 0.16, 0, -0.096, 0, -0.386],
     [-0.19245, -0.19245, 0, 0, -0.19245, -0.19245, 0.03485, 0.03485, 0.03485, 0.03485],
     [-0.19065, 0.19065, 0.112, -0.112, 0.19065, -0.19065, -0.1465, 0.1465, 0.1465, -0.1465],
     [-0.1425, -0.1425, 0, 0, 0, 0, 0.1755, 0.1755, -0.185, -0.185],
     [0, 0, 0, 0, -0.1425, -0.1425, -0.185, -0.185, 0.1755, 0.1755]],
]
SETS[2] = [list(r) for r in SETS[1]]
SETS[2][1][6] = 0.127
SETS[2][2][9] = 0.127
CENTRE_WIDTH = [0, 0.35511, 0.46947, 0.58779, 0.80902, 0.88295, 0.93483, 0.999969]
ROT_DIAG = [0.8125, 0.875, 0.9375, 0.999969, 0.9375, 0.875, 0.8125]
ROT_CROSS = [-0.1875, -0.125, -0.0625, 0, 0.0625, 0.125, 0.1875]
MASK = [0xA000, 0x4000, 0xA000, 0xE000, 0xB000, 0xF000, 0xB800, 0xF800, 0xFA00, 0xFB00] + [0] * 6
RATES = {
    1: dict(lowpass=[-0.680740702, 0.254714569, 0.143493467, 0.286986934, 0.143493467],
            A=[0.411880695, 0.208514226, 0.202549365, 0.40509873, 0.202549365],
            B=[-1.752862449, 0.755497064, 0.917156803, -1.754179756, 0.837022953],
            shelf=[-0.594419751, 0.662874807, -0.257294558], env=(2.8344e-05, 0.999971656),
            steer=(0.069992249, 0.930007751), step=2.9121072834467e-06, hold=330750, lookahead=440),
    2: dict(lowpass=[-0.779970626, 0.28124186, 0.125317809, 0.250635617, 0.125317809],
            A=[0.226534312, 0.187758256, 0.176786571, 0.353573142, 0.176786571],
            B=[-1.770839276, 0.773085703, 0.923165903, -1.771962489, 0.848796586],
            shelf=[-0.622688391, 0.656897666, -0.279586058], env=(2.6041e-05, 0.999973959),
            steer=(0.064493015, 0.935506985), step=2.6754985666667e-06, hold=360000, lookahead=480),
}
NEUTRAL = 0.06961370028

# Converter decoder cases: name, rate, mode, centre width, dimension, panorama,
# shelf, boost (the converter's names: its centre width is the core's
# dimension, its dimension the core's centre width).
CASES = [
    ("mode3-48k", 48000, 3, 7, 3, 0, 1, 0),
    ("mode2-48k-narrow", 48000, 2, 2, 5, 0, 1, 0),
    ("mode2-44k-wide", 44100, 2, 12, 1, 0, 1, 1),
    ("mode7-48k-panorama", 48000, 7, 9, 6, 1, 1, 0),
    ("mode7-48k-width13", 48000, 7, 13, 0, 0, 1, 0),
    ("mode3-192k", 192000, 3, 7, 3, 0, 1, 0),
]

def flush(v):
    """Decaying states are cut to 0 before the subnormal range."""
    return 0.0 if -1e-30 < v < 1e-30 else v


def scaled_log2(x):
    if x >= 0.999969:
        return 0.0
    if x <= 1.0 / 65536:
        return -1.0
    m, n = x, 0
    while m < 0.5:
        m *= 2
        n += 1
    return (-0.6654749 + 0.99642469 * m - 0.3309498 * m * m) * 0.25 - 0.0625 * n


def scaled_exp2(x):
    if x <= -1:
        return 1.0 / 65536
    if x >= 0:
        return 0.999969
    s = -16 * x
    n = int(s)
    if n == s:
        n -= 1
    g = n + 16 * x
    r = 0.999969 + 0.6715729 * g + 0.1715729 * g * g
    for _ in range(n):
        r *= 0.5
    return r


class Crossover:
    def __init__(self, f, fs):
        w = np.float32(np.float32(f) / np.float32(fs))
        pi = np.float32(3.14159265358979)
        s1 = float(np.sin(np.float32((np.float32(0.25) - w) * pi)))
        s2 = float(np.sin(np.float32((np.float32(0.25) + w) * pi)))
        a = float(np.float32(np.float32(s1) / np.float32(s2)))
        a2 = a * a
        self.c1 = (a2 + 0.12) / (0.12 * a2 + 1)
        self.c2 = -2 * 1.12 * a / (0.12 * a2 + 1)
        self.c3 = -(a2 + 0.5545) * a / (0.5545 * a2 + 1)
        self.c4 = (4.109 * a2 + 0.5545) / (0.5545 * a2 + 1)
        self.c5 = -(0.5545 * a2 + 4.109) * a / (0.5545 * a2 + 1)
        self.x = [0.0] * 4
        self.ya = [0.0] * 2
        self.yb = [0.0] * 3

    def high(self, block):
        out = np.zeros(len(block), np.float32)
        for i, v in enumerate(block):
            x0 = float(np.float32(v)) + 1e-5
            x1, x2, x3 = self.x[0], self.x[1], self.x[2]
            a = self.c1 * x0 + self.c2 * x1 + x2 - self.c2 * self.ya[0] - self.c1 * self.ya[1]
            b = (self.c3 * x0 + self.c4 * x1 + self.c5 * x2 + x3 - self.c5 * self.yb[0] - self.c4 * self.yb[1]
                 - self.c3 * self.yb[2])
            self.x = [x0, x1, x2, x3]
            self.ya = [a, self.ya[0]]
            self.yb = [b, self.yb[0], self.yb[1]]
            out[i] = np.float32((a - b) * 0.5)
        return out


class Core:
    """The steering core: control words, group step and steering update."""

    def __init__(self):
        # Settings a mode may leave as they were start as mode 0's.
        self.auto_off, self.shelf_mode, self.matrix_set = 0, 2, 0
        self.reset_done = False
        self.weight = 0.0

    def reset(self):
        self.reset_done = True
        self.dg = [0.0707106781] * 4
        self.gL = self.gR = 0.707106781
        self.band = [[0.0] * 4 for _ in range(4)]
        self.lowpass = [0.0] * 4
        self.shelves = [[0.0, 0.0] for _ in range(4)]
        self.env = [0.0] * 4
        self.slr = self.scs = 0.0
        self.g4 = self.g5 = 0.0
        self.dom = self.sscale = self.bscale = 0.0
        self.coeff = [0.0] * 10
        self.inc = [0.0] * 10
        self.ring = [0.0] * 2048
        self.read = 0
        self.hold = 0

    def clear_ring_and_shelves(self):
        self.ring = [0.0] * 2048
        self.shelves = [[0.0, 0.0] for _ in range(4)]

    def apply(self, word_a, word_b, gain):
        if not self.reset_done:
            self.reset()
        self.variant = word_a & 15
        self.mode = (word_a >> 5) & 15
        self.rate_code = (word_a >> 12) & 7
        self.gain = gain
        self.invert = self.pan = self.cw = self.fixed = 0
        self.dim = 7
        self.rot = 3
        b0, b1, b2, b3 = word_b & 1, (word_b >> 1) & 1, (word_b >> 2) & 1, (word_b >> 3) & 1
        fixed = (word_b >> 12) & 1
        dim = min((word_b >> 8) & 15, 14)
        cw = (word_b >> 4) & 7
        m = self.mode
        if m == 0:
            self.auto_off, self.shelf_mode, self.matrix_set = 0, 2, 0
        elif m == 1:
            self.auto_off, self.shelf_mode, self.matrix_set = 0, 0, 1
        elif m == 2:
            self.auto_off, self.shelf_mode, self.matrix_set = 1, b1, 1
            self.pan, self.cw, self.dim, self.fixed, self.invert = b3, cw, dim, fixed, b2
        elif m == 3:
            self.auto_off, self.shelf_mode, self.matrix_set = b0, 0, 1
            self.fixed, self.invert = fixed, b2
        elif m == 4:
            self.auto_off, self.shelf_mode, self.matrix_set = 1, 1, 1
            self.gain *= 0.79
        elif m == 5:
            self.auto_off, self.shelf_mode, self.matrix_set = 1, 0, 1
            self.variant = 3
        elif m == 7:
            self.auto_off, self.shelf_mode, self.matrix_set = b0, b1, 1
            self.invert, self.pan, self.cw, self.dim, self.fixed = b2, b3, cw, dim, fixed
        elif m == 8:
            self.variant, self.fixed = 3, 1
        elif m == 9:
            self.auto_off, self.shelf_mode, self.matrix_set = 1, 0, 1
            self.variant = 6
        elif m == 10:
            self.variant, self.fixed = 7, 1
        if self.fixed:
            self.matrix_set, self.pan, self.dim = 3, 0, 7
        d = self.dim
        if d < 4:
            self.shelf_mode, self.rot, self.weight = 0, 3 - d, d * 0.25
        elif d <= 10:
            self.rot = d - 4
        else:
            self.rot, self.weight = 17 - d, (d - 10) * 0.25
        self.csin, self.ccos = CENTRE_WIDTH[self.cw], CENTRE_WIDTH[7 - self.cw]
        self.out_code = 7 if self.variant == 8 else (8 if self.variant == 9 else 6)
        if self.auto_off:
            self.gL = self.gR = 0.707106781
        if self.shelf_mode != 1:
            self.shelves = [[0.0, 0.0] for _ in range(4)]
        if self.shelf_mode != 2:
            self.lowpass = [0.0] * 4
        if self.pan:
            self.matrix_set = 2
        self.matrix = SETS[self.matrix_set]
        self.set = RATES[1 if self.rate_code == 1 else 2]

    @staticmethod
    def biquad(c, st, x):
        y = flush(c[2] * x + c[3] * st[0] + c[4] * st[1] - c[0] * st[2] - c[1] * st[3])
        st[1], st[0], st[3], st[2] = st[0], x, st[2], y
        return y

    def group_step(self, buf, k):
        """Reads buf[0] and buf[2], writes the variant's slots into buf[0..7]."""
        rs = self.set
        L, R = [], []
        for i in range(8):
            l = buf[0][8 * k + i] * self.gL
            r = buf[2][8 * k + i] * self.gR
            if self.rot != 3:
                p, q = ROT_DIAG[self.rot], ROT_CROSS[self.rot]
                l, r = p * l + q * r, p * r + q * l
            L.append(l)
            R.append(r)
        b, a = rs["env"]
        for i in range(8):
            dl = self.biquad(rs["B"], self.band[1], self.biquad(rs["A"], self.band[0], L[i]))
            dr = self.biquad(rs["B"], self.band[3], self.biquad(rs["A"], self.band[2], R[i]))
            vals = [dl, dr, 0.5 * dr + 0.5 * dl, 0.5 * dr - 0.5 * dl]
            self.env = [flush(a * e + b * abs(v - v * g)) for e, v, g in zip(self.env, vals, self.dg)]
        for i in range(8):
            for side in (L, R):
                self.ring[(self.read + rs["lookahead"]) & 2047] = side[i]
                side[i] = self.ring[self.read]
                self.read = (self.read + 1) & 2047
        slots = []
        c = self.coeff
        for i in range(8):
            l, r = L[i], R[i]
            s = [2 * (c[0] * l + c[1] * r), 2 * (c[2] * l + c[3] * r), 2 * (c[4] * l + c[5] * r)]
            if self.out_code == 6:
                bb = 2 * (c[8] * l + c[9] * r)
                s += [2 * (c[6] * l + c[7] * r), -bb if self.invert else bb, 0.0, 0.0, 0.0]
            else:
                A = c[6] * l + c[7] * r
                B = c[8] * l + c[9] * r
                if self.out_code == 7:
                    back, back2 = (A - B) * 0.51582216507231, 0.0
                    if self.invert:
                        B = -B
                else:
                    if self.invert:
                        B = -B
                    back, back2 = 0.74989420933246 * A, 0.74989420933246 * B
                    A, B = 0.81752303794365 * A, 0.81752303794365 * B
                if self.dom > 0:
                    A, B = A * self.sscale, B * self.sscale
                    back, back2 = back * self.bscale, back2 * self.bscale
                s += [2 * A, 2 * B, 0.0, 2 * back, 2 * back2]
            c = [x + d for x, d in zip(c, self.inc)]
            slots.append(s)
        self.coeff = c
        if self.shelf_mode == 2:
            for s in slots:
                s[3] = self.biquad(rs["lowpass"], self.lowpass, s[3])
                s[4] = s[3]
                if self.out_code == 7:
                    s[6] = 0.0
                elif self.out_code == 8:
                    s[6] = s[7] = 0.0
        elif self.shelf_mode == 1 and not self.pan:
            a1, b0_, b1_ = rs["shelf"]
            for s in slots:
                for j, slot in enumerate((3, 4, 6, 7)):
                    st = self.shelves[j]
                    y = flush(b0_ * s[slot] + b1_ * st[0] - a1 * st[1])
                    self.shelves[j] = [s[slot], y]
                    s[slot] = y
        mask = MASK[self.variant]
        for slot in range(8):
            if mask & (1 << (15 - slot)):
                for i in range(8):
                    buf[slot][8 * k + i] = slots[i][slot] * self.gain

    def steering_update(self):
        rs = self.set
        e = 1.5556349182e-05
        clamp = lambda v: min(max(v, -1.0), 0.999969)

        def shape(v):
            if abs(v) < 0.240714:
                return v * 2.871432
            return v * 0.406707 + 0.593293 if v > 0 else v * 0.406707 - 0.593293
        logs = [scaled_log2(x + e) for x in self.env]
        lr = shape(clamp((logs[0] - logs[1]) * 0.795683 * 128))
        cs = shape(clamp((logs[2] - logs[3]) * 0.795683 * 128))
        b, a = rs["steer"]
        self.slr = flush(a * self.slr + b * lr)
        self.scs = flush(a * self.scs + b * cs)
        slr, scs = self.slr, self.scs
        self.dg = [scaled_exp2(-0.24 + 0.2375 * slr), scaled_exp2(-0.24 - 0.2375 * slr),
                   scaled_exp2(-0.24 + 0.2375 * scs), scaled_exp2(-0.24 - 0.2375 * scs)]
        dom = max(0.0, abs(scs) - abs(0.75 * slr)) if (scs < 0 and self.mode != 0) else 0.0
        self.dom = dom
        self.sscale = 1 + 0.27321725755621 * dom * dom - 0.87511008700272 * dom
        self.bscale = 1 + 0.02977700638048 * dom * dom + 0.22914840541369 * dom
        cp = -(0.79 * scs) if self.fixed else 0.79 * scs
        p = max(cp, -slr) * 0.7255
        q = max(cp, slr) * 0.7255
        p = p if p < 0 else 0.0
        q = q if q < 0 else 0.0
        self.g4 = (scaled_exp2(2 * -0.15415 * p - 0.15415) - 0.1798371156511683) * 1.21927
        self.g5 = (scaled_exp2(2 * -0.15415 * q - 0.15415) - 0.1798371156511683) * 1.21927
        if self.pan:
            self.g4 = self.g5 = 0.0
        g0, g1, g2, g3 = self.dg
        if self.mode == 4:
            g0 = g1 = g2 = g3 = 0.0
            self.g4 = self.g5 = 0.0
        d, w = self.dim, self.weight
        if d < 4:
            g3 *= w * w
            g2 *= w * w
            self.g5 *= w
            self.g4 *= w
        elif d > 10:
            self.g5 *= 1 - w
            g3 *= 1 - w
            self.g4 *= 1 - w
        held = 0.0
        if self.variant == 3:
            if self.fixed:
                held, g2 = g2, min(g2, NEUTRAL)
            else:
                held, g3 = g3, min(g3, NEUTRAL)
            self.g4 = self.g5 = 0.0
        M = self.matrix
        f = [g0, g1, g2, g3, self.g4, self.g5]
        t = []
        for j in range(10):
            s = M[0][j]
            for row in range(6):
                s += f[row] * M[row + 1][j]
            t.append(s)
        if self.variant == 3:
            x = held - 0.20884110084
            if x > 0:
                t[5] += 0.185 * x
                t[0] += 0.185 * x
        if not MASK[self.variant] & 0x4000:
            h2, h3 = 0.707106781 * t[2], 0.707106781 * t[3]
            t[0] += h2
            t[1] += h3
            if self.fixed:
                t[4] -= h2
                t[5] -= h3
            else:
                t[4] += h2
                t[5] += h3
            t[2] = t[3] = 0.0
        if self.cw != 0 or d < 4 or d > 10:
            if not (self.fixed and self.variant == 6):
                if d < 4:
                    t[6] = 0.941559724 * t[0] - 0.871668312 * t[2] + t[6]
                    t[8] *= w
                    t[7] *= w
                    t[9] = 0.941559724 * t[5] - 0.871668312 * t[3] + t[9]
                z = (g2 - NEUTRAL) * 0.271240572 * self.csin
                for j in (0, 1, 4, 5):
                    t[j] += z
                t[2] *= self.ccos
                t[3] *= self.ccos
                if d < 4:
                    t[0] *= w * w
                    t[5] *= w * w
                    t[1] *= w
                    t[4] *= w
                    t[2] *= (2 - w) * w
                    t[3] *= (2 - w) * w
                if d > 10:
                    t[0] += w * t[6] / 3
                    t[4] += w * t[8] / 3
                    t[1] += w * t[7] / 3
                    t[5] += w * t[9] / 3
                    for j in range(6, 10):
                        t[j] *= 1 - w * w
            else:
                t[0] += self.csin * t[6]
                t[1] += self.csin * t[7]
                t[4] += self.csin * t[8]
                t[5] += self.csin * t[9]
                for j in range(6, 10):
                    t[j] *= self.ccos
        if self.variant == 3:
            t[6] = t[7] = t[8] = t[9] = 0.0
        self.inc = [(x - c) * 0.125 for x, c in zip(t, self.coeff)]
        if not self.auto_off:
            step = rs["step"]
            if scs < 0.87515:
                if self.hold == 0:
                    if self.gL > self.gR:
                        self.gL -= step
                        self.gR += step
                    elif self.gR > self.gL:
                        self.gR -= step
                        self.gL += step
                else:
                    self.hold -= 1
            else:
                if slr > 0.00084 and self.gL > 0.546576867:
                    self.gR += step
                    self.gL -= step
                elif slr < -0.00084 and self.gR > 0.546576867:
                    self.gR -= step
                    self.gL += step
                self.hold = rs["hold"]


class Decoder:
    """The converter's decoder: block framing, 10 ms surround delay, crossovers."""

    def __init__(self, rate, mode, width, dimension, panorama, shelf, boost):
        self.rate, self.boost = rate, boost
        self.settings = (mode, width, dimension, panorama, shelf)
        self.core = Core()
        self.n = rate * 10 // 1000
        self.lines = [np.zeros(self.n + FRAMES), np.zeros(self.n + FRAMES)]
        self.cross = [Crossover(80.0, rate), Crossover(80.0, rate)]

    def process(self, left, right):
        mode, width, dimension, panorama, shelf = self.settings
        buf = [[0.0] * FRAMES for _ in range(8)]
        buf[0] = [float(v) * 3.0517578125e-5 for v in left]
        buf[2] = [float(v) * 3.0517578125e-5 for v in right]
        rate_code = 1 if self.rate == 44100 else 2
        word_a = 9 | (mode << 5) | (rate_code << 12)
        word_b = 1 | (2 if shelf else 0) | 4 | (8 if panorama else 0) | (dimension << 4) | (width << 8)
        core = self.core
        core.apply(word_a, word_b, 1.0)
        if core.dim == 14 and core.shelf_mode == 1:
            core.shelf_mode = 0
        for k in range(16):
            core.group_step(buf, k)
            core.steering_update()
        scale = 46286.0 if self.boost else 32768.0
        out = np.zeros((6, FRAMES), np.float32)
        out[0] = np.float32(np.array(buf[0]) * scale)
        out[1] = np.float32(np.array(buf[2]) * scale)
        out[4] = np.float32(np.array(buf[1]) * scale)
        if mode == 2:
            out[2] = np.float32(np.array(buf[3]) * scale)
            out[3] = np.float32(np.array(buf[4]) * scale)
        else:
            for side, src in ((0, 3), (1, 4)):
                line = self.lines[side]
                line[self.n:] = buf[src]
                out[2 + side] = np.float32(line[:FRAMES] * scale)
                line[:self.n] = line[FRAMES:].copy()
        out[2] = self.cross[0].high(out[2])
        out[3] = self.cross[1].high(out[3])
        return out


# The engine's decoder: name, rate, variant, source mode, output channels,
# virtualizer active, boost, mode, dimension, centre width, panorama, mode-set
# record (fixed, shelf, invert, auto balance on), from 5.1.
MUSIC, MODE3, MUSIC_51 = (0, 1, 1, 0), (0, 0, 0, 1), (1, 0, 0, 0)
PL2X_CASES = [
    ("pl2x-mode3-48k-71", 48000, 9, 0, 8, 0, 0, 3, 7, 3, 0, MODE3, 0),
    ("pl2x-mode3-44k-51-boost", 44100, 7, 0, 6, 0, 1, 3, 7, 3, 0, MODE3, 0),
    ("pl2x-mode2-48k-71-narrow", 48000, 9, 0, 8, 0, 0, 2, 2, 3, 0, MUSIC, 0),
    ("pl2x-mode7-48k-71-wide-virtualizer", 48000, 9, 0, 8, 1, 0, 7, 12, 5, 1, MUSIC, 0),
    ("pl2x-mode2-44k-from51", 44100, 6, 1, 8, 0, 0, 2, 9, 4, 0, MUSIC_51, 1),
]


def word_b(fixed=0, dimension=7, centre_width=0, panorama=0, invert=0, shelf=0, auto_off=0):
    return (fixed << 12 | dimension << 8 | centre_width << 4 | panorama << 3 | invert << 2 | shelf << 1
            | auto_off)


# The core alone: name, rate, variant, then (mode, word B) for the first and
# the second half of the blocks.
CORE_CASES = [
    ("core-v9-mode0-48k", 48000, 9, [(0, word_b())] * 2),
    ("core-v8-mode1-44k", 44100, 8, [(1, word_b())] * 2),
    ("core-v9-mode4-48k", 48000, 9, [(4, word_b())] * 2),
    ("core-v7-mode5-48k", 48000, 7, [(5, word_b())] * 2),
    ("core-v9-mode8-44k", 44100, 9, [(8, word_b())] * 2),
    ("core-v6-mode9-48k", 48000, 6, [(9, word_b())] * 2),
    ("core-v9-mode10-48k", 48000, 9, [(10, word_b())] * 2),
    ("core-v2-mode2-48k", 48000, 2, [(2, word_b(dimension=1, centre_width=6, invert=1, shelf=1))] * 2),
    ("core-v6-mode7-fixed-48k", 48000, 6, [(7, word_b(fixed=1, centre_width=4, shelf=1))] * 2),
    ("core-v9-mode2-then-6-48k", 48000, 9,
     [(2, word_b(dimension=12, centre_width=2, panorama=1, shelf=1)), (6, word_b())]),
    ("core-v9-mode6-48k", 48000, 9, [(6, word_b(shelf=1, auto_off=1))] * 2),
    ("core-v4-mode3-44k", 44100, 4, [(3, word_b(invert=1))] * 2),
    ("core-v9-mode7-dim0-48k", 48000, 9, [(7, word_b(dimension=0, centre_width=7, auto_off=1))] * 2),
]


class Pl2xDecoder:
    """The engine's decoder: block framing, surround and back delays, crossovers."""

    LINE = 1088
    DELAYS = {2: (0, 10), 3: (10, 20), 7: (10, 0)}

    def __init__(self, rate, variant, channels, virtualizer, boost, mode, dimension, centre_width, panorama,
                 flags):
        self.rate, self.variant, self.channels = rate, variant, channels
        self.virtualizer, self.boost = virtualizer, boost
        self.mode, self.dimension, self.centre_width, self.panorama = mode, dimension, centre_width, panorama
        self.fixed, self.shelf, self.invert = flags[0], flags[1], flags[2]
        self.auto_off = 0 if flags[3] else 1
        self.core = Core()
        self.buf = [[0.0] * FRAMES for _ in range(8)]
        self.lines = [np.zeros(self.LINE) for _ in range(4)]
        self.cross = [Crossover(80.0, rate) for _ in range(4)]

    def delayed(self, line, block, d, scale):
        line[d:d + FRAMES] = block
        out = np.float32(line[:FRAMES] * scale)
        line[:d] = line[FRAMES:FRAMES + d].copy()
        return out

    def process(self, left, right, out, from51):
        buf = self.buf
        buf[0] = [float(v) * 3.0517578125e-5 for v in left]
        buf[2] = [float(v) * 3.0517578125e-5 for v in right]
        rate_code = 1 if self.rate == 44100 else 2
        wa = rate_code << 12 | self.mode << 5 | self.variant
        wb = word_b(self.fixed, self.dimension, self.centre_width, self.panorama, self.invert, self.shelf,
                    self.auto_off)
        self.core.apply(wa, wb, 1.0)
        for k in range(FRAMES // 8):
            self.core.group_step(buf, k)
            self.core.steering_update()
        s = 46286.0 if self.boost else 32768.0
        B = [np.array(b) for b in buf]
        if from51:
            out[2] = np.float32(s * B[0])
            out[3] = np.float32(s * B[2])
            out[6] = np.float32(out[6].astype(np.float64) + s * B[3])
            out[7] = np.float32(out[7].astype(np.float64) + s * B[4])
            return
        if self.mode not in self.DELAYS:
            return
        surround, back = (min(self.rate * ms // 1000, 960) for ms in self.DELAYS[self.mode])
        out[0] = np.float32(s * B[0])
        out[1] = np.float32(s * B[2])
        out[4] = np.float32(s * B[1])
        out[5] = 0
        for ch, slot, line in ((2, 3, 0), (3, 4, 1)):
            out[ch] = np.float32(s * B[slot]) if surround == 0 else self.delayed(self.lines[line], B[slot], surround, s)
        if self.channels == 8 and self.variant == 9:
            for ch, slot, line in ((6, 6, 2), (7, 7, 3)):
                out[ch] = np.float32(s * B[slot]) if back == 0 else self.delayed(self.lines[line], B[slot], back, s)
        for i, ch in enumerate((2, 3) if self.virtualizer else (2, 3, 6, 7)):
            out[ch] = self.cross[i].high(out[ch])


def run_core(rate, variant, phases, left, right):
    core = Core()
    buf = [[0.0] * FRAMES for _ in range(8)]
    out = np.zeros((8, BLOCKS * FRAMES))
    rate_code = 1 if rate == 44100 else 2
    for b in range(BLOCKS):
        mode, wb = phases[0] if b < BLOCKS // 2 else phases[1]
        s = slice(b * FRAMES, (b + 1) * FRAMES)
        buf[0] = [float(v) * 3.0517578125e-5 for v in left[s]]
        buf[2] = [float(v) * 3.0517578125e-5 for v in right[s]]
        core.apply(rate_code << 12 | mode << 5 | variant, wb, 1.0)
        for k in range(FRAMES // 8):
            core.group_step(buf, k)
            core.steering_update()
        for c in range(8):
            out[c, s] = buf[c]
    return out


def panned_noise(rate):
    """Noise that moves: left, centre, right, surround (antiphase), then a sweep."""
    rng = np.random.default_rng(rate)
    n = BLOCKS * FRAMES
    src = rng.standard_normal(n) * 6000.0
    t = np.arange(n) / n
    pan = np.where(t < 0.2, -1.0, np.where(t < 0.4, 0.0, np.where(t < 0.6, 1.0, np.where(t < 0.8, 2.0, -1 + 2 * (t - 0.8) / 0.2))))
    left = np.where(pan == 2.0, src * 0.7, src * np.cos((pan + 1) * np.pi / 4))
    right = np.where(pan == 2.0, -src * 0.7, src * np.sin((pan + 1) * np.pi / 4))
    return left.astype(np.float32), right.astype(np.float32)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    inputs = {}
    for rate in sorted({c[1] for c in CASES + PL2X_CASES + CORE_CASES}):
        inputs[rate] = panned_noise(rate)
        with open(os.path.join(outdir, "input-%d.bin" % rate), "wb") as f:
            f.write(inputs[rate][0].tobytes() + inputs[rate][1].tobytes())
    for name, rate, mode, width, dimension, panorama, shelf, boost in CASES:
        decoder = Decoder(rate, mode, width, dimension, panorama, shelf, boost)
        left, right = inputs[rate]
        out = np.zeros((6, BLOCKS * FRAMES), np.float32)
        for b in range(BLOCKS):
            s = slice(b * FRAMES, (b + 1) * FRAMES)
            out[:, s] = decoder.process(left[s], right[s])
        with open(os.path.join(outdir, name + ".bin"), "wb") as f:
            f.write(out.tobytes())
    for (name, rate, variant, _, channels, virtualizer, boost, mode, dimension, centre_width, panorama, flags,
         from51) in PL2X_CASES:
        decoder = Pl2xDecoder(rate, variant, channels, virtualizer, boost, mode, dimension, centre_width, panorama,
                              flags)
        left, right = inputs[rate]
        out = np.zeros((8, BLOCKS * FRAMES), np.float32)
        for b in range(BLOCKS):
            s = slice(b * FRAMES, (b + 1) * FRAMES)
            block = np.zeros((8, FRAMES), np.float32)
            decoder.process(left[s], right[s], block, from51)
            out[:, s] = block
        with open(os.path.join(outdir, name + ".bin"), "wb") as f:
            f.write(out.tobytes())
    for name, rate, variant, phases in CORE_CASES:
        left, right = inputs[rate]
        with open(os.path.join(outdir, name + ".bin"), "wb") as f:
            f.write(run_core(rate, variant, phases, left, right).tobytes())


if __name__ == "__main__":
    main()
