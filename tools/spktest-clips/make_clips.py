#!/usr/bin/env python3
"""Writes the speaker test's WAVE clips: one per speaker position and the
noise clip, each a canonical 44-byte-header PCM mono 16-bit file.

The eight speaker clips are 8 kHz and 9,216 samples (18,432 data bytes)
long: a tone of the speaker's own pitch (250 Hz for the first, 125 Hz more
for each next one) under a raised-cosine envelope, so that a recording
tells the channels apart. The noise clip is two seconds of 48 kHz noise
from a fixed seed.

Usage: make_clips.py OUTPUT_DIR
"""
import math
import os
import struct
import sys

# Name, first tone in Hz; the order is the speaker index.
SPEAKERS = ["FRONTLEFT", "FRONTRIGHT", "CENTER", "BASS", "BACKLEFT", "BACKRIGHT", "REARLEFT", "REARRIGHT"]
CLIP_RATE = 8000
CLIP_SAMPLES = 9216
PEAK = 12000
RAMP = 400  # samples of fade in and out


def wave_file(rate, samples):
    data = struct.pack("<%dh" % len(samples), *samples)
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16)
    header += b"data" + struct.pack("<I", len(data))
    return header + data


def speaker_clip(index):
    pitch = 250.0 + 125.0 * index
    samples = []
    for n in range(CLIP_SAMPLES):
        envelope = 1.0
        edge = min(n, CLIP_SAMPLES - 1 - n)
        if edge < RAMP:
            envelope = 0.5 - 0.5 * math.cos(math.pi * edge / RAMP)
        samples.append(int(round(PEAK * envelope * math.sin(2.0 * math.pi * pitch * n / CLIP_RATE))))
    return samples


def noise_clip():
    seed = 6026
    samples = []
    for _ in range(2 * 48000):
        seed = (seed * 1103515245 + 12345) & 0xFFFFFFFF
        samples.append(((seed >> 8) % (2 * PEAK + 1)) - PEAK)
    return samples


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for index, name in enumerate(SPEAKERS):
        with open(os.path.join(out, name + ".wav"), "wb") as f:
            f.write(wave_file(CLIP_RATE, speaker_clip(index)))
    with open(os.path.join(out, "NOISESOUND.wav"), "wb") as f:
        f.write(wave_file(48000, noise_clip()))


if __name__ == "__main__":
    main()
