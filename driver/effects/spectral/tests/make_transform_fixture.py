#!/usr/bin/python3
"""Writes numpy's transforms of seeded data for the spectral tests.

    /usr/bin/python3 make_transform_fixture.py OUT.bin

OUT.bin holds, for each of 3 cases: 512 float32 samples x, the 513 complex64
bins of rfft(x, 1024), 513 complex64 bins Y (random, any DC and Nyquist
imaginary parts) and the 1024 float64 samples of irfft(Y, 1024).
"""
import sys

import numpy as np


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    rng = np.random.default_rng(2027)
    with open(sys.argv[1], "wb") as f:
        for scale in (1.0, 3000.0, 1e-3):
            x = (rng.standard_normal(512) * scale).astype(np.float32)
            f.write(x.tobytes())
            f.write(np.fft.rfft(x.astype(np.float64), 1024).astype(np.complex64).tobytes())
            y = ((rng.standard_normal(513) + 1j * rng.standard_normal(513)) * scale).astype(np.complex64)
            f.write(y.tobytes())
            f.write(np.fft.irfft(y.astype(np.complex128), 1024).astype(np.float64).tobytes())


if __name__ == "__main__":
    main()
