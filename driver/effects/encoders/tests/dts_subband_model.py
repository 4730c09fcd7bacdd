#!/usr/bin/python3
"""The DTS encoder's subband analysis as a direct formula, for the tests.

    dts_subband_model.py PROTOTYPE INPUT OUTPUT GAIN

PROTOTYPE holds the 512 window taps and INPUT the centre channel's 24-bit
samples (both float64), GAIN the input gain; OUTPUT receives the 32 x 16 subband samples of
every 512-sample frame (float64, frame, subband, sample order).
"""
import sys

import numpy as np

window = np.fromfile(sys.argv[1], dtype=np.float64)
samples = np.fromfile(sys.argv[2], dtype=np.float64)
gain = float(sys.argv[4])

i = np.arange(32)
k = np.arange(32)
dct = np.cos(np.pi * np.outer(2 * k + 1, 2 * i + 1) / 128)
history = np.zeros(512)
frames = []
for f in range(len(samples) // 512):
    bands = np.zeros((32, 16))
    for step in range(16):
        history = np.concatenate([history[32:], gain * samples[512 * f + 32 * step:512 * f + 32 * step + 32]])
        z = (history * window).reshape(8, 64).sum(axis=0)
        y = z[i] - z[31 - i] - z[32 + i] - z[63 - i]
        bands[:, step] = 0.25 * (dct @ y)
    frames.append(bands)
np.array(frames).tofile(sys.argv[3])
