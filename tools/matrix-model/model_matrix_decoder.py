#!/usr/bin/python3
"""A double-precision model of the converter's Pro Logic IIx steering core
and its 80 Hz surround crossovers, run on panned noise; the driver's tests
compare the core against its output.

    /usr/bin/python3 tools/matrix-model/model_matrix_decoder.py OUTDIR

OUTDIR receives input-<rate>.bin (left and right, BLOCKS x 128 float32 on the
16-bit scale, channel after channel) and one <case>.bin per case of CASES:
engine channels 0..5 (L, R, Ls, Rs, C, LFE), float32, channel after channel.
"""
import math
import os
import sys

import numpy as np

BLOCKS = 48
FRAMES = 128

SET_B = np.array([
    [0.37, 0, 0.262, 0.262, 0, 0.37, 0.38, -0.085, -0.085, 0.38],
    [0.16, 0, -0.27, 0, 0, 0, -0.386, 0, 0.096, 0],
    [0, 0, 0, -0.27, 0, 0.16, 0, 0.096, 0, -0.386],
    [-0.19065, -0.19065, 0.112, 0.112, -0.19065, -0.19065, -0.1465, -0.1465, -0.1465, -0.1465],
    [-0.19245, 0.19245, 0, 0, 0.19245, -0.19245, 0.03485, -0.03485, -0.03485, 0.03485],
    [-0.1425, 0.1425, 0, 0, 0, 0, 0.1755, -0.1755, 0.185, -0.185],
    [0, 0, 0, 0, 0.1425, -0.1425, -0.185, 0.185, -0.1755, 0.1755],
])
SET_C = SET_B.copy()
SET_C[1, 6] = 0.127
SET_C[2, 9] = 0.127
DIM = [0, 0.35511, 0.46947, 0.58779, 0.80902, 0.88295, 0.93483, 0.999969]
ROT_P = [0.8125, 0.875, 0.9375, 0.999969, 0.9375, 0.875, 0.8125]
ROT_Q = [-0.1875, -0.125, -0.0625, 0, 0.0625, 0.125, 0.1875]
RATES = {
    1: dict(A=[0.411880695, 0.208514226, 0.202549365, 0.40509873, 0.202549365],
            B=[-1.752862449, 0.755497064, 0.917156803, -1.754179756, 0.837022953],
            shelf=[-0.594419751, 0.662874807, -0.257294558], env=(2.8344e-05, 0.999971656),
            steer=(0.069992249, 0.930007751), delay=440),
    2: dict(A=[0.226534312, 0.187758256, 0.176786571, 0.353573142, 0.176786571],
            B=[-1.770839276, 0.773085703, 0.923165903, -1.771962489, 0.848796586],
            shelf=[-0.622688391, 0.656897666, -0.279586058], env=(2.6041e-05, 0.999973959),
            steer=(0.064493015, 0.935506985), delay=480),
}

# name, rate, mode, centre width, dimension, panorama, shelf, boost
CASES = [
    ("mode3-48k", 48000, 3, 7, 3, 0, 1, 0),
    ("mode2-48k-narrow", 48000, 2, 2, 5, 0, 1, 0),
    ("mode2-44k-wide", 44100, 2, 12, 1, 0, 1, 1),
    ("mode7-48k-panorama", 48000, 7, 9, 6, 1, 1, 0),
    ("mode7-48k-width13", 48000, 7, 13, 0, 0, 1, 0),
    ("mode3-192k", 192000, 3, 7, 3, 0, 1, 0),
]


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


class Decoder:
    def __init__(self, rate, mode, width, dimension, panorama, shelf, boost):
        self.rate, self.boost = rate, boost
        self.settings = (mode, width, dimension, panorama, shelf)
        self.reset = False
        self.n = rate * 10 // 1000
        self.lines = [np.zeros(self.n + FRAMES), np.zeros(self.n + FRAMES)]
        self.cross = [Crossover(80.0, rate), Crossover(80.0, rate)]

    def configure(self):
        mode, width, dimension, panorama, shelf = self.settings
        if not self.reset:
            self.reset = True
            self.kL = self.kR = self.kC = self.kS = 0.0707106781
            self.gL = self.gR = 0.707106781
            self.detA = [[0.0] * 4, [0.0] * 4]
            self.detB = [[0.0] * 4, [0.0] * 4]
            self.shelves = [[0.0, 0.0] for _ in range(4)]
            self.env = [0.0] * 4
            self.lr = self.cs = 0.0
            self.kBL = self.kBR = 0.0
            self.x = self.xg1 = self.xg2 = 0.0
            self.m = np.zeros(10)
            self.inc = np.zeros(10)
            self.delay = np.zeros(2048)
            self.read = 0
        self.mode = mode
        hold, polarity = True, True
        if mode == 3:
            self.shelf, self.pan, self.dim, self.width = False, False, 0, 7
        else:
            self.shelf, self.pan, self.dim, self.width = bool(shelf), bool(panorama), dimension, width
        self.polarity = polarity
        self.table = SET_C if self.pan else SET_B
        w = self.width
        self.f = 0.0
        if w < 4:
            self.shelf = False
            self.rot = 3 - w
            self.f = 0.25 * w
        elif w <= 10:
            self.rot = w - 4
        else:
            self.rot = 17 - w
            self.f = 0.25 * (w - 10)
        self.s, self.c = DIM[self.dim], DIM[7 - self.dim]
        if hold:
            self.gL = self.gR = 0.707106781
        if not self.shelf:
            self.shelves = [[0.0, 0.0] for _ in range(4)]
        self.set = RATES[1 if self.rate == 44100 else 2]

    @staticmethod
    def biquad(c, st, x):
        y = c[2] * x + c[3] * st[0] + c[4] * st[1] - c[0] * st[2] - c[1] * st[3]
        st[1], st[0], st[3], st[2] = st[0], x, st[2], y
        return y

    def step(self, buf, k):
        rs = self.set
        L, R = [], []
        for i in range(8):
            l = self.gL * buf[0][8 * k + i]
            r = self.gR * buf[2][8 * k + i]
            if self.rot != 3:
                p, q = ROT_P[self.rot], ROT_Q[self.rot]
                l, r = p * l + q * r, p * r + q * l
            L.append(l)
            R.append(r)
        b, a = rs["env"]
        for i in range(8):
            dl = self.biquad(rs["B"], self.detB[0], self.biquad(rs["A"], self.detA[0], L[i]))
            dr = self.biquad(rs["B"], self.detB[1], self.biquad(rs["A"], self.detA[1], R[i]))
            c = (dl + dr) / 2
            s = (dr - dl) / 2
            vals = [dl - self.kL * dl, dr - self.kR * dr, c - self.kC * c, s - self.kS * s]
            self.env = [a * e + b * abs(v) for e, v in zip(self.env, vals)]
        for i in range(8):
            for side in (L, R):
                self.delay[(self.read + rs["delay"]) % 2048] = side[i]
                side[i] = self.delay[self.read]
                self.read = (self.read + 1) % 2048
        shelf = self.shelf and self.width != 14 and not self.pan
        for i in range(8):
            l, r, m = L[i], R[i], self.m
            outs = [2 * (m[0] * l + m[1] * r), 2 * (m[2] * l + m[3] * r), 2 * (m[4] * l + m[5] * r)]
            A = m[6] * l + m[7] * r
            B = m[8] * l + m[9] * r
            if self.polarity:
                B = -B
            ls, lb = 0.81752303794365 * A, 0.74989420933246 * A
            rs_, rb = 0.81752303794365 * B, 0.74989420933246 * B
            if self.x > 0:
                ls, rs_, lb, rb = ls * self.xg1, rs_ * self.xg1, lb * self.xg2, rb * self.xg2
            sur = [2 * ls, 2 * rs_, 2 * lb, 2 * rb]
            self.m = self.m + self.inc
            if shelf:
                c0, c1, c2 = rs["shelf"]
                for j in range(4):
                    y = c1 * sur[j] + c2 * self.shelves[j][0] - c0 * self.shelves[j][1]
                    self.shelves[j] = [sur[j], y]
                    sur[j] = y
            f = 8 * k + i
            buf[0][f], buf[1][f], buf[2][f] = outs
            buf[3][f], buf[4][f], buf[6][f], buf[7][f] = sur

    def steer(self):
        e = 1.5556349182e-5
        clamp = lambda v: min(max(v, -1.0), 0.999969)

        def shape(v):
            if abs(v) < 0.240714:
                return v * 2.871432
            return v * 0.406707 + 0.593293 if v > 0 else v * 0.406707 - 0.593293
        envL, envR, envC, envS = self.env
        lr = shape(clamp((scaled_log2(envL + e) - scaled_log2(envR + e)) * 0.795683 * 128))
        cs = shape(clamp((scaled_log2(envC + e) - scaled_log2(envS + e)) * 0.795683 * 128))
        b, a = self.set["steer"]
        self.lr = a * self.lr + b * lr
        self.cs = a * self.cs + b * cs
        self.kL = scaled_exp2(-0.24 + 0.2375 * self.lr)
        self.kR = scaled_exp2(-0.24 - 0.2375 * self.lr)
        self.kC = scaled_exp2(-0.24 + 0.2375 * self.cs)
        self.kS = scaled_exp2(-0.24 - 0.2375 * self.cs)
        self.x = max(0.0, abs(self.cs) - abs(0.75 * self.lr)) if (self.cs < 0 and self.mode != 0) else 0.0
        self.xg1 = 1 + 0.27321725755621 * self.x ** 2 - 0.87511008700272 * self.x
        self.xg2 = 1 + 0.02977700638048 * self.x ** 2 + 0.22914840541369 * self.x
        t = 0.79 * self.cs
        u = max(t, -self.lr) * 0.7255
        v = max(t, self.lr) * 0.7255
        u = u if u < 0 else 0.0
        v = v if v < 0 else 0.0
        self.kBL = (scaled_exp2(2 * -0.15415 * u - 0.15415) - 0.1798371156511683) * 1.21927
        self.kBR = (scaled_exp2(2 * -0.15415 * v - 0.15415) - 0.1798371156511683) * 1.21927
        if self.pan:
            self.kBL = self.kBR = 0.0
        w, f = self.width, self.f
        kC, kS = self.kC, self.kS
        if w < 4:
            kS *= f * f
            kC *= f * f
            self.kBL *= f
            self.kBR *= f
        elif w >= 11:
            kS *= 1 - f
            self.kBL *= 1 - f
            self.kBR *= 1 - f
        factors = [1, self.kL, self.kR, kC, kS, self.kBL, self.kBR]
        t = [sum(factors[r] * self.table[r][j] for r in range(7)) for j in range(10)]
        if self.dim != 0 or w < 4 or w > 10:
            if w < 4:
                t[6] = 0.941559724 * t[0] - 0.871668312 * t[2] + t[6]
                t[9] = 0.941559724 * t[5] - 0.871668312 * t[3] + t[9]
                t[7] *= f
                t[8] *= f
            z = (kC - 0.06961370028) * 0.271240572 * self.s
            for j in (0, 1, 4, 5):
                t[j] += z
            t[2] *= self.c
            t[3] *= self.c
            if w < 4:
                t[0] *= f * f
                t[5] *= f * f
                t[1] *= f
                t[4] *= f
                t[2] *= (2 - f) * f
                t[3] *= (2 - f) * f
            if w >= 11:
                t[0] += f * t[6] / 3
                t[1] += f * t[7] / 3
                t[4] += f * t[8] / 3
                t[5] += f * t[9] / 3
                for j in range(6, 10):
                    t[j] *= 1 - f * f
        self.inc = (np.array(t) - self.m) * 0.125

    def process(self, left, right):
        buf = [[0.0] * FRAMES for _ in range(8)]
        buf[0] = [float(v) * 3.0517578125e-5 for v in left]
        buf[2] = [float(v) * 3.0517578125e-5 for v in right]
        self.configure()
        for k in range(16):
            self.step(buf, k)
            self.steer()
        scale = 46286.0 if self.boost else 32768.0
        out = np.zeros((6, FRAMES), np.float32)
        out[0] = np.float32(np.array(buf[0]) * scale)
        out[1] = np.float32(np.array(buf[2]) * scale)
        out[4] = np.float32(np.array(buf[1]) * scale)
        if self.mode == 2:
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
    for rate in sorted({c[1] for c in CASES}):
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


if __name__ == "__main__":
    main()
