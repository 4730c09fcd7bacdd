#!/usr/bin/python3
"""Designs the echo canceller's 201-tap high-pass at 16 kHz (least squares,
stop band to 125 Hz, pass band from 205 Hz) and writes it as a C++ table."""
import sys

import numpy as np
import scipy.signal as sg

taps = sg.firls(201, [0, 125, 205, 8000], [0, 0, 1, 1], fs=16000)
lines = [
    "// The echo canceller's 201-tap linear-phase high-pass at 16 kHz, made by",
    "// tools/filter-design/design_aec_highpass.py; do not edit.",
    '#include "AecEngine.h"',
    "",
    "const FLOAT g_AecHighPass[AEC_HIGHPASS_TAPS] = {",
]
for i in range(0, len(taps), 4):
    lines.append("    " + " ".join("%.9ef," % t for t in taps[i:i + 4]))
lines.append("};")
with open(sys.argv[1], "w") as out:
    out.write("\n".join(lines) + "\n")
