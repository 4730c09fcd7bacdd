// Decay time of an impulse response from Schroeder's backward integration
// of its energy, fitted between -5 and -35 dB.
#pragma once

#include <cmath>
#include <numeric>
#include <vector>

inline double FitDecayTime(const std::vector<double>& Energy, unsigned Rate) {
    std::vector<double> edc(Energy.size());
    double sum = 0;
    for (size_t i = Energy.size(); i-- > 0;) {
        sum += Energy[i];
        edc[i] = sum;
    }
    std::vector<double> t, level;
    for (size_t i = 0; i < edc.size(); i++) {
        const double db = 10.0 * std::log10(edc[i] / edc[0]);
        if (db <= -5.0 && db >= -35.0) {
            t.push_back(static_cast<double>(i) / Rate);
            level.push_back(db);
        }
    }
    const double mt = std::accumulate(t.begin(), t.end(), 0.0) / t.size();
    const double ml = std::accumulate(level.begin(), level.end(), 0.0) / level.size();
    double num = 0, den = 0;
    for (size_t i = 0; i < t.size(); i++) {
        num += (t[i] - mt) * (level[i] - ml);
        den += (t[i] - mt) * (t[i] - mt);
    }
    return -60.0 / (num / den);
}
