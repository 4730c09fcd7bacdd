// The engine's speaker shifter.
#include "SpeakerShifter.h"

#include <cmath>
#include <cstring>

#include "FxAlloc.h"
#include "FxParams.h"

namespace {

// Engine channel of each source index, and of each output position.
const ULONG kSourceChannel[SHIFTER_SOURCES] = {FX_CH_FL, FX_CH_FR, FX_CH_RL, FX_CH_RR, FX_CH_C, FX_CH_SL, FX_CH_SR};

inline ULONG OutputChannel(ULONG Position) {
    return Position < 5 ? Position : Position + 1;
}

const FLOAT kDefaultSourceAzimuth[SHIFTER_SOURCES + 1] = {-45, 45, -135, 135, 0, -165, 165, 90};
const FLOAT kSpeakers4[] = {-45, 45, -135, 135};
const FLOAT kSpeakers5[] = {-45, 45, -135, 135, 0};
const FLOAT kSpeakers7[] = {-45, 45, -135, 135, 0, -165, 165};

constexpr FLOAT kTiny = 1e-12f;

inline double Clockwise(double x) {
    return x >= 0.0 ? x : x + 360.0;
}

}  // namespace

CFxSpeakerShifter::CFxSpeakerShifter()
    : m_ulSources(0),
      m_ulSpeakers(0),
      m_SpeakerAzimuth{},
      m_SourceAzimuth{},
      m_bFoldLfe(FALSE),
      m_bPending(FALSE),
      m_pSources{},
      m_pLfe(NULL),
      m_fLfeGain(1.0f),
      m_fPreviousLfeGain(1.0f),
      m_Current{},
      m_Previous{} {}

CFxSpeakerShifter::~CFxSpeakerShifter() {
    FreeBuffers();
}

ULONG CFxSpeakerShifter::Init(ULONG Channels, ULONG Configuration) {
    m_ulSources = Channels > 1 ? Channels - 1 : 0;
    if (m_ulSources > SHIFTER_SOURCES) {
        m_ulSources = SHIFTER_SOURCES;
    }
    for (ULONG i = 0; i < SHIFTER_SOURCES; ++i) {
        m_Current[i] = {i, i, 1.0f, kTiny};
        m_Previous[i] = m_Current[i];
    }
    m_bPending = FALSE;
    switch (Configuration) {
    case 1:
    case 4:
        m_ulSpeakers = m_ulSources;
        m_bFoldLfe = TRUE;
        break;
    case 3:
    case 5:
        m_ulSpeakers = 4;
        m_bFoldLfe = TRUE;
        break;
    case 6:
        m_ulSpeakers = 5;
        m_bFoldLfe = FALSE;
        break;
    case 7:
        m_ulSpeakers = 7;
        m_bFoldLfe = FALSE;
        break;
    case 19:
        m_ulSpeakers = 4;
        m_bFoldLfe = FALSE;
        break;
    case 20:
        m_ulSpeakers = m_ulSources;
        m_bFoldLfe = FALSE;
        break;
    default:
        m_ulSpeakers = 0;
        return 0;
    }
    return 1;
}

BOOL CFxSpeakerShifter::AllocBuffers() {
    // A configuration without a layout leaves nothing to place the sources on.
    if (m_ulSpeakers == 0 || m_ulSpeakers > SHIFTER_SOURCES) {
        DbgPrint("[CFxSpeakerShifter::AllocBuffers] no speaker layout for %lu speakers\n", m_ulSpeakers);
        return FALSE;
    }
    for (ULONG i = 0; i < SHIFTER_SOURCES; ++i) {
        m_pSources[i] = static_cast<FLOAT*>(FxAlloc(SHIFTER_BLOCK_FRAMES * sizeof(FLOAT)));
        if (m_pSources[i] == NULL) {
            FreeBuffers();
            return FALSE;
        }
    }
    m_pLfe = static_cast<FLOAT*>(FxAlloc(SHIFTER_BLOCK_FRAMES * sizeof(FLOAT)));
    if (m_pLfe == NULL) {
        FreeBuffers();
        return FALSE;
    }
    const ULONG n = m_ulSpeakers;
    const FLOAT* layout = n == 4 ? kSpeakers4 : n == 5 ? kSpeakers5 : n == 7 ? kSpeakers7 : NULL;
    for (ULONG j = 0; j < n; ++j) {
        m_SpeakerAzimuth[j] = layout != NULL ? layout[j] : (360.0f / FLOAT(n)) * FLOAT(j);
    }
    std::memcpy(m_SourceAzimuth, kDefaultSourceAzimuth, sizeof(m_SourceAzimuth));
    m_fLfeGain = 1.0f;
    m_fPreviousLfeGain = 1.0f;
    return TRUE;
}

VOID CFxSpeakerShifter::FreeBuffers() {
    for (ULONG i = 0; i < SHIFTER_SOURCES; ++i) {
        if (m_pSources[i] != NULL) {
            FxFree(m_pSources[i]);
            m_pSources[i] = NULL;
        }
    }
    if (m_pLfe != NULL) {
        FxFree(m_pLfe);
        m_pLfe = NULL;
    }
}

ULONG CFxSpeakerShifter::SetSpeakerAngle(ULONG Source, FLOAT Azimuth, FLOAT Level) {
    if (Source > SHIFTER_LFE_SOURCE || m_ulSpeakers == 0) {
        return 1;
    }
    double a = Azimuth;
    while (a > 180.0) {
        a -= 360.0;
    }
    while (a < -180.0) {
        a += 360.0;
    }
    m_SourceAzimuth[Source] = FLOAT(a);
    if (Source == SHIFTER_LFE_SOURCE) {
        m_fLfeGain = m_bFoldLfe ? Level * 0.70795f : Level;
        m_bPending = TRUE;
        return 1;
    }
    const ULONG n = m_ulSpeakers;
    ULONG lower = 0, upper = 0;
    double below = 1e9, above = 1e9;
    for (ULONG j = 0; j < n; ++j) {
        const double down = Clockwise(a - m_SpeakerAzimuth[j]);
        const double up = Clockwise(m_SpeakerAzimuth[j] - a);
        if (down < below) {
            below = down;
            lower = j;
        }
        if (up < above) {
            above = up;
            upper = j;
        }
    }
    double span = below + (m_SpeakerAzimuth[upper] - a);
    if (span < 0.0) {
        span += 360.0;
    }
    SHIFTER_ROUTE route = {lower, upper, 1.0f, kTiny};
    if (span > 1.1920929e-7) {
        const double t = below / span;
        route.LowerGain = FLOAT(std::sqrt(1.0 - t));
        route.UpperGain = FLOAT(std::sqrt(t));
    }
    route.LowerGain *= Level;
    route.UpperGain *= Level;
    if (route.LowerGain == 0.0f) {
        route.LowerGain = kTiny;
    }
    if (route.UpperGain == 0.0f) {
        route.UpperGain = kTiny;
    }
    m_Current[Source] = route;
    m_bPending = TRUE;
    return 1;
}

VOID CFxSpeakerShifter::Process(FLOAT* const* Buffers, ULONG Frames) {
    for (ULONG done = 0; done < Frames; done += SHIFTER_BLOCK_FRAMES) {
        FLOAT* piece[FX_CHANNELS];
        for (ULONG c = 0; c < FX_CHANNELS; ++c) {
            piece[c] = Buffers[c] != NULL ? Buffers[c] + done : NULL;
        }
        const ULONG left = Frames - done;
        Render(piece, left < SHIFTER_BLOCK_FRAMES ? left : SHIFTER_BLOCK_FRAMES);
    }
}

ULONG CFxSpeakerShifter::Render(FLOAT* const* Buffers, ULONG Frames) {
    if (Frames > SHIFTER_BLOCK_FRAMES || m_pLfe == NULL || Frames == 0) {
        return 0;
    }
    const ULONG sources = m_ulSources;
    const ULONG n = m_ulSpeakers;
    for (ULONG i = 0; i < sources; ++i) {
        std::memcpy(m_pSources[i], Buffers[kSourceChannel[i]], Frames * sizeof(FLOAT));
    }
    std::memcpy(m_pLfe, Buffers[FX_CH_LFE], Frames * sizeof(FLOAT));

    const BOOL pending = m_bPending;
    const FLOAT step = 1.0f / FLOAT(Frames);
    FLOAT wOld = pending ? 1.0f : 0.0f;
    FLOAT wNew = pending ? 0.0f : 1.0f;
    for (ULONG t = 0; t < Frames; ++t) {
        FLOAT sum[SHIFTER_SOURCES] = {};
        for (ULONG i = 0; i < sources; ++i) {
            const FLOAT x = m_pSources[i][t];
            const SHIFTER_ROUTE& now = m_Current[i];
            sum[now.Lower] += x * now.LowerGain * wNew;
            sum[now.Upper] += x * now.UpperGain * wNew;
            if (pending) {
                const SHIFTER_ROUTE& before = m_Previous[i];
                sum[before.Lower] += x * before.LowerGain * wOld;
                sum[before.Upper] += x * before.UpperGain * wOld;
            }
        }
        for (ULONG j = 0; j < n; ++j) {
            Buffers[OutputChannel(j)][t] = sum[j];
        }
        const FLOAT gain = pending ? m_fPreviousLfeGain * wOld + m_fLfeGain * wNew : m_fLfeGain;
        const FLOAT lfe = m_pLfe[t] * gain;
        if (m_bFoldLfe) {
            Buffers[FX_CH_FL][t] += lfe;
            Buffers[FX_CH_FR][t] += lfe;
            Buffers[FX_CH_LFE][t] = 0.0f;
        } else {
            Buffers[FX_CH_LFE][t] = lfe;
        }
        if (pending) {
            wOld -= step;
            wNew += step;
        }
    }
    if (pending) {
        std::memcpy(m_Previous, m_Current, sizeof(m_Previous));
        m_fPreviousLfeGain = m_fLfeGain;
        m_bPending = FALSE;
    }
    for (ULONG j = 0; j < n; ++j) {
        Buffers[j][0] += kTiny;
    }
    if (n > 4) {
        Buffers[n][0] += kTiny;
    }
    return 1;
}

CSpeakerShifter* CreateSpeakerShifter(ULONG OutputChannels, ULONG Code) {
    CFxSpeakerShifter* shifter = new CFxSpeakerShifter();
    if (shifter != NULL) {
        shifter->Init(OutputChannels, Code);
    }
    return shifter;
}
