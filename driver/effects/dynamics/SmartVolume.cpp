// The engine's smart volume: peak limiter and loudness levelling.
#include "SmartVolume.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

#include "FxAlloc.h"
#include "FxParams.h"

namespace {

constexpr FLOAT kMaxGain = 8.0f;
constexpr FLOAT kEpsilon = 1.1920929e-7f;

}  // namespace

CFxSmartVolume::CFxSmartVolume(ULONG Channels, ULONG BlockLength, CFxParams* Params, ULONG VectorFlag)
    : m_pParams(Params),
      m_ulChannels(Channels > SMART_CHANNELS ? SMART_CHANNELS : Channels),
      m_ulBlockLength(BlockLength),
      m_ulVectorFlag(VectorFlag),
      m_pBuffers(NULL),
      m_pWork{},
      m_Gain{},
      m_PreviousGain{},
      m_Current{},
      m_Target{},
      m_LastTarget{},
      m_LongPeak{},
      m_WeightedPeak{},
      m_RecentPeak{},
      m_PeakHistory{},
      m_WeightedHistory{},
      m_pDelayLines{},
      m_pFir{},
      m_ulHistoryIndex(0),
      m_ulCountdown(0),
      m_ulLevel(0),
      m_Update{},
      m_bGainsChanged(TRUE),
      m_bPrepared(FALSE),
      m_Taps{} {
    for (ULONG c = 0; c < SMART_CHANNELS; ++c) {
        m_Gain[c] = 1.0f;
        m_Current[c] = 1.0f;
        m_Target[c] = 1.0f;
        m_PreviousGain[c] = 1.0f;
        m_Update[c] = 1;
    }
}

CFxSmartVolume::~CFxSmartVolume() {
    Free();
}

VOID CFxSmartVolume::Free() {
    for (ULONG c = 0; c < SMART_CHANNELS; ++c) {
        if (m_pFir[c] != NULL) {
            FirFree32f(m_pFir[c]);
            m_pFir[c] = NULL;
        }
        if (m_pWork[c] != NULL) {
            FxFree(m_pWork[c]);
            m_pWork[c] = NULL;
        }
        if (m_pDelayLines[c] != NULL) {
            FxFree(m_pDelayLines[c]);
            m_pDelayLines[c] = NULL;
        }
    }
    m_bPrepared = FALSE;
}

VOID CFxSmartVolume::SetChannelGains(const FLOAT* Gains) {
    for (ULONG c = 0; c < m_ulChannels; ++c) {
        m_Gain[c] = Gains[c];
    }
    if (m_ulLevel != 0) {
        m_bGainsChanged = TRUE;
    } else {
        for (ULONG c = 0; c < m_ulChannels; ++c) {
            m_Update[c] = 1;
        }
    }
}

VOID CFxSmartVolume::SetLevel(ULONG Level) {
    m_ulLevel = Level;
    m_ulCountdown = 2;
    for (ULONG c = 0; c < m_ulChannels; ++c) {
        m_Update[c] = 1;
    }
}

ULONG CFxSmartVolume::PrepareStage(ULONG Rate) {
    if (m_bPrepared) {
        return 1;
    }
    const FLOAT* table = Rate == 48000 ? g_WeightingTable48 : g_WeightingTable44;
    for (ULONG k = 0; k < WEIGHTING_TAPS; ++k) {
        m_Taps[k] = 2.0f * table[k];
    }
    if (Rate == 48000) {
        m_Taps[0] = 1.0f;
    }
    for (ULONG c = 0; c < m_ulChannels; ++c) {
        m_pWork[c] = static_cast<FLOAT*>(FxAlloc(SIZE_T(m_ulBlockLength) * sizeof(FLOAT)));
        m_pDelayLines[c] = static_cast<FLOAT*>(FxAlloc(WEIGHTING_TAPS * sizeof(FLOAT)));
        if (m_pWork[c] == NULL || m_pDelayLines[c] == NULL) {
            Free();
            return 0;
        }
        std::memset(m_pDelayLines[c], 0, WEIGHTING_TAPS * sizeof(FLOAT));
        if (FirCreate32f(&m_pFir[c], m_Taps, WEIGHTING_TAPS, m_pDelayLines[c]) != KIT_STS_NO_ERR) {
            m_pFir[c] = NULL;
            Free();
            return 0;
        }
    }
    m_bPrepared = TRUE;
    for (ULONG c = 0; c < m_ulChannels; ++c) {
        m_Update[c] = 1;
        m_RecentPeak[c] = m_WeightedPeak[c] = m_LongPeak[c] = 0.0f;
        std::memset(m_PeakHistory[c], 0, sizeof(m_PeakHistory[c]));
        std::memset(m_WeightedHistory[c], 0, sizeof(m_WeightedHistory[c]));
        m_LastTarget[c] = kMaxGain;
        m_PreviousGain[c] = m_Gain[c];
    }
    m_ulHistoryIndex = 0;
    m_ulCountdown = 2;
    return 1;
}

FLOAT CFxSmartVolume::MeasurePeak(const FLOAT* Buffer, ULONG Count) {
    // Four vectors of running peaks side by side: one alone would wait on
    // the compare before it at every step. Each lane keeps v > peak ? v :
    // peak, which never takes a NaN, so the lanes' peaks merge in any order.
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    __m128 peaks[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
    ULONG n = 0;
    for (; n + 16 <= Count; n += 16) {
        for (ULONG k = 0; k < 4; ++k) {
            peaks[k] = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(Buffer + n + 4 * k), magnitude), peaks[k]);
        }
    }
    for (; n + 4 <= Count; n += 4) {
        peaks[0] = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(Buffer + n), magnitude), peaks[0]);
    }
    alignas(16) FLOAT lanes[4];
    _mm_store_ps(lanes, _mm_max_ps(_mm_max_ps(peaks[0], peaks[1]), _mm_max_ps(peaks[2], peaks[3])));
    FLOAT peak = 0.0f;
    for (FLOAT lane : lanes) {
        peak = lane > peak ? lane : peak;
    }
    for (; n < Count; ++n) {
        const FLOAT v = std::fabs(Buffer[n]);
        peak = v > peak ? v : peak;
    }
    return peak;
}

VOID CFxSmartVolume::TrackPeak(ULONG Frames) {
    const FLOAT t = FLOAT(LONG(FxLoad(m_pParams->MasterGain)));
    const ULONG i = m_ulHistoryIndex;
    for (ULONG c = 0; c < m_ulChannels; ++c) {
        const FLOAT p = MeasurePeak(m_pBuffers[c], Frames);
        FLOAT q = p;
        // Newest first, stepping back round the ring without a division.
        ULONG at = i;
        for (ULONG d = 0; d < SMART_RECENT; ++d) {
            const FLOAT h = m_PeakHistory[c][at];
            q = h > q ? h : q;
            at = at == 0 ? SMART_HISTORY - 1 : at - 1;
        }
        m_LongPeak[c] = m_RecentPeak[c] = q;
        m_PeakHistory[c][i] = p;
        FLOAT g = t >= m_Gain[c] * q ? m_Gain[c] : t / q;
        m_Target[c] = g < 0.0f ? 0.0f : g;
        m_LastTarget[c] = m_Target[c];
    }
    m_ulHistoryIndex = (i + 1) % SMART_HISTORY;
}

VOID CFxSmartVolume::TrackLoudness(ULONG Frames) {
    const FLOAT t = FLOAT(LONG(FxLoad(m_pParams->MasterGain)));
    const ULONG i = m_ulHistoryIndex;
    for (ULONG c = 0; c < m_ulChannels; ++c) {
        const FLOAT g = m_Gain[c];
        FLOAT ratio = 1.0f;
        if (m_bGainsChanged) {
            ratio = g / m_PreviousGain[c];
            m_PreviousGain[c] = g;
            if (ratio < 0.0f) {
                ratio = 1.0f;
            }
        }
        FirProcess32f(m_pBuffers[c], m_pWork[c], int(Frames), m_pFir[c]);
        const FLOAT p = MeasurePeak(m_pBuffers[c], Frames);
        const FLOAT pw = m_ulCountdown == 2 ? 0.0f : MeasurePeak(m_pWork[c], Frames);
        FLOAT recent = p, longPeak = p;
        for (ULONG j = 0; j < SMART_HISTORY; ++j) {
            const FLOAT h = m_PeakHistory[c][j];
            longPeak = h > longPeak ? h : longPeak;
            if ((i + SMART_HISTORY - j) % SMART_HISTORY < SMART_RECENT) {
                recent = h > recent ? h : recent;
            }
        }
        m_RecentPeak[c] = recent;
        m_LongPeak[c] = longPeak;
        m_PeakHistory[c][i] = p;
        FLOAT r = pw;
        for (ULONG j = 0; j < SMART_HISTORY; ++j) {
            r = m_WeightedHistory[c][j] > r ? m_WeightedHistory[c][j] : r;
        }
        m_WeightedPeak[c] = r;
        m_WeightedHistory[c][i] = pw;
        FLOAT target;
        if (r > 0.0f) {
            const FLOAT a = t / longPeak;
            const FLOAT b = FLOAT(std::sqrt((double(g) * double(t) * double(g)) / double(r)));
            if (a >= b) {
                target = b;
                if (m_LastTarget[c] / 1.5f > b) {
                    m_Update[c] = 1;
                }
            } else {
                target = a;
                if (m_Current[c] > a) {
                    m_Update[c] = 1;
                }
            }
            if (target > kMaxGain) {
                target = kMaxGain;
            }
            if (ratio != 1.0f) {
                const FLOAT cap = ratio * m_Current[c];
                target = target < cap ? target : cap;
                m_Update[c] = 1;
            }
        } else {
            target = g * g;
        }
        if (m_ulCountdown != 0) {
            m_Update[c] = 1;
        }
        m_Target[c] = target;
        m_LastTarget[c] = target;
    }
    m_ulHistoryIndex = (i + 1) % SMART_HISTORY;
    if (m_ulCountdown != 0) {
        --m_ulCountdown;
    }
    m_bGainsChanged = FALSE;
}

VOID CFxSmartVolume::Ramp(ULONG Channel, ULONG Frames) {
    FLOAT c = m_Current[Channel];
    const FLOAT g = m_Target[Channel];
    FLOAT* x = m_pBuffers[Channel];
    const BOOL update = m_Update[Channel] != 0;
    if (c == 1.0f && g == 1.0f) {
        return;
    }
    if (g > c) {
        FLOAT step = update ? (g - c) / FLOAT(Frames) : (g - c) / (m_ulLevel == 0 ? 10240.0f : 204800.0f);
        step = step < c * kEpsilon ? c * kEpsilon : step;
        for (ULONG n = 0; n < Frames; ++n) {
            x[n] *= c;
            if (c < g) {
                c += step;
            }
            if (c > g) {
                c = g;
            }
        }
    } else if (c > g) {
        FLOAT step = (!update && m_ulLevel != 0) ? (c - g) / 1024.0f : (c - g) / FLOAT(Frames);
        step = step < c * kEpsilon ? c * kEpsilon : step;
        for (ULONG n = 0; n < Frames; ++n) {
            x[n] *= c;
            if (c > g) {
                c -= step;
            }
            if (c < g) {
                c = g;
            }
        }
    } else {
        for (ULONG n = 0; n < Frames; ++n) {
            x[n] *= c;
        }
    }
    m_Current[Channel] = c;
}

VOID CFxSmartVolume::Process(FLOAT* const* Buffers, ULONG Frames) {
    // Without its filters and buffers the stage cannot measure: the block
    // passes as it is.
    if (!m_bPrepared || Frames > m_ulBlockLength) {
        DbgPrint("[CFxSmartVolume::Process] stage not prepared for %lu frames; block passed unchanged\n", Frames);
        return;
    }
    m_pBuffers = Buffers;
    if (m_ulLevel != 0) {
        TrackLoudness(Frames);
    } else {
        TrackPeak(Frames);
    }
    for (ULONG c = 0; c < m_ulChannels; ++c) {
        Ramp(c, Frames);
        FxStore(m_pParams->ChannelGainF[c], m_Current[c]);
        const FLOAT level = m_RecentPeak[c] * m_Current[c];
        const LONG clipped = level >= 32767.0f ? 32767 : level <= -32768.0f ? -32768 : LONG(level);
        FxStore(m_pParams->PeakLevels[c], USHORT(SHORT(clipped)));
        m_Update[c] = 0;
    }
}

CSmartVolume* CreateSmartVolume(ULONG MixChannels, ULONG BlockFrames, CFxParams* Params, ULONG RendererValue) {
    return new CFxSmartVolume(MixChannels, BlockFrames, Params, RendererValue);
}
