// Fixed-seed 5.1 material at 48 kHz in the encoder's channel order (L, C, R,
// Ls, Rs, LFE): harmonic tones, noise bursts and clicks below 16 kHz in the
// five full channels, two tones below 100 Hz in the LFE.
#pragma once

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace ac3material {

inline std::vector<std::vector<double>> Make(int samples) {
    constexpr double kPi = 3.14159265358979323846;
    constexpr double kRate = 48000.0;
    std::vector<std::vector<double>> m(6, std::vector<double>(size_t(samples), 0.0));
    std::mt19937 rng(2026);
    std::normal_distribution<double> gauss(0.0, 1.0);
    const double fundamentals[5] = {110.0, 220.0, 164.8, 329.6, 246.9};
    for (int ch = 0; ch < 5; ++ch) {
        for (int n = 0; n < samples; ++n) {
            double v = 0.0;
            for (int h = 1; fundamentals[ch] * h < 16000.0; ++h) {
                v += 0.25 / h * std::sin(2 * kPi * fundamentals[ch] * h * n / kRate + h);
            }
            m[ch][n] = v;
        }
        // Noise bursts of 50 ms every 300 ms, smoothed to stay under 16 kHz.
        double previous = 0.0;
        for (int n = 0; n < samples; ++n) {
            const double x = (n + ch * 2400) % 14400 < 2400 ? 0.15 * gauss(rng) : 0.0;
            m[ch][n] += 0.5 * (x + previous);
            previous = x;
        }
        // A click every 250 ms.
        for (int n = ch * 1000; n + 32 < samples; n += 12000) {
            for (int k = 0; k < 32; ++k) {
                m[ch][n + k] += 0.5 * std::exp(-k / 6.0);
            }
        }
        for (double& s : m[ch]) {
            s = std::clamp(s, -1.0, 0.99);
        }
    }
    for (int n = 0; n < samples; ++n) {
        m[5][n] = 0.4 * std::sin(2 * kPi * 45.0 * n / kRate) + 0.3 * std::sin(2 * kPi * 80.0 * n / kRate);
    }
    return m;
}

}  // namespace ac3material
