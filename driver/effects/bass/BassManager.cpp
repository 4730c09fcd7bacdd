// The engine's bass manager: crossover split per speaker, bass redirection and
// distance delays.
#include "BassManager.h"

#include <cmath>
#include <cstring>

#include "FxAlloc.h"
#include "FxParams.h"

namespace {

// Engine channels of the main slots by slot count; the LFE is channel 5.
const ULONG kSlotChannels2[] = {FX_CH_FL, FX_CH_FR};
const ULONG kSlotChannels4[] = {FX_CH_FL, FX_CH_FR, FX_CH_RL, FX_CH_RR};
const ULONG kSlotChannels5[] = {FX_CH_FL, FX_CH_FR, FX_CH_RL, FX_CH_RR, FX_CH_C};
const ULONG kSlotChannels7[] = {FX_CH_FL, FX_CH_FR, FX_CH_RL, FX_CH_RR, FX_CH_C, FX_CH_SL, FX_CH_SR};

const ULONG* SlotChannels(ULONG Slots) {
    switch (Slots) {
    case 2:
        return kSlotChannels2;
    case 4:
        return kSlotChannels4;
    case 5:
        return kSlotChannels5;
    case 7:
        return kSlotChannels7;
    default:
        return NULL;
    }
}

constexpr FLOAT kRedirectGain = 0.31622776f;    // -10 dB into the subwoofer
constexpr FLOAT kNoSubwooferGain = 0.5956621f;  // -4.5 dB into the large speakers

}  // namespace

CFxBassManager::CFxBassManager(CFxParams* Params, ULONG Slots, ULONG Subwoofer, FLOAT Corner, ULONG Rate,
                               ULONG ModeFlag, ULONG Unused)
    : m_pParams(Params),
      m_bInitialised(FALSE),
      m_ulEnable(0),
      m_ulCompensate(0),
      m_ulModeFlag(ModeFlag),
      m_ulSlots(Slots),
      m_pCrossovers{},
      m_bNoSubwoofer(Subwoofer == 0),
      m_Large{},
      m_bSubwoofer(Subwoofer != 0),
      m_bBassDestination(Subwoofer != 0),
      m_pHigh{},
      m_pLow{},
      m_pLines{},
      m_ReadPosition{},
      m_ulWritePosition(0),
      m_ulLineLength(0),
      m_fCorner(Corner),
      m_fRate(FLOAT(Rate)) {
    UNREFERENCED_PARAMETER(Unused);
}

CFxBassManager::~CFxBassManager() {
    Free();
}

VOID CFxBassManager::Free() {
    for (ULONG i = 0; i <= BASS_MAX_SLOTS; ++i) {
        if (m_pCrossovers[i] != NULL) {
            FxFree(m_pCrossovers[i]);
            m_pCrossovers[i] = NULL;
        }
        if (m_pHigh[i] != NULL) {
            FxFree(m_pHigh[i]);
            m_pHigh[i] = NULL;
        }
        if (m_pLow[i] != NULL) {
            FxFree(m_pLow[i]);
            m_pLow[i] = NULL;
        }
        if (i < BASS_MAX_SLOTS && m_pLines[i] != NULL) {
            FxFree(m_pLines[i]);
            m_pLines[i] = NULL;
        }
    }
    m_bInitialised = FALSE;
}

ULONG CFxBassManager::Setup() {
    if (m_bInitialised) {
        return 1;
    }
    if (SlotChannels(m_ulSlots) == NULL) {
        DbgPrint("[CFxBassManager::Setup] %lu main speakers are not supported\n", m_ulSlots);
        return 0;
    }
    const ULONG splits = m_ulSlots + (m_bSubwoofer ? 1 : 0);
    for (ULONG i = 0; i < splits; ++i) {
        m_pHigh[i] = static_cast<FLOAT*>(FxAlloc(BASS_BLOCK_FRAMES * sizeof(FLOAT)));
        m_pLow[i] = static_cast<FLOAT*>(FxAlloc(BASS_BLOCK_FRAMES * sizeof(FLOAT)));
        m_pCrossovers[i] = static_cast<ALLPASS_CROSSOVER_STATE*>(FxAlloc(sizeof(ALLPASS_CROSSOVER_STATE)));
        if (m_pHigh[i] == NULL || m_pLow[i] == NULL || m_pCrossovers[i] == NULL) {
            Free();
            return 0;
        }
        AllpassCrossoverInit(m_pCrossovers[i], m_fCorner, m_fRate);
    }
    // The line holds 20 ms: the longest distance delay.
    m_ulLineLength = ULONG(1.0 - std::trunc(double(m_fRate) * -0.02));
    for (ULONG i = 0; i < m_ulSlots; ++i) {
        m_pLines[i] = static_cast<FLOAT*>(FxAlloc(SIZE_T(m_ulLineLength) * sizeof(FLOAT)));
        if (m_pLines[i] == NULL) {
            Free();
            return 0;
        }
        std::memset(m_pLines[i], 0, SIZE_T(m_ulLineLength) * sizeof(FLOAT));
        m_ReadPosition[i] = 0;
    }
    m_ulWritePosition = 0;
    ApplyChanges(FX_BASS_ENABLE | FX_BASS_CORNER | FX_BASS_SIZES | FX_BASS_LEVEL_DELAY | FX_BASS_COMPENSATE |
                 FX_BASS_DELAYS);
    m_bInitialised = TRUE;
    return 1;
}

VOID CFxBassManager::ApplyChanges(ULONG Bits) {
    CFxParams* params = m_pParams;
    if (Bits & FX_BASS_ENABLE) {
        params->GetBassEnable(&m_ulEnable, &m_ulModeFlag);
    }
    if (Bits & FX_BASS_CORNER) {
        const ULONG corner = params->GetBassFlag();
        if (corner >= FX_BASS_CORNER_MIN && corner <= FX_BASS_CORNER_MAX) {
            m_fCorner = FLOAT(corner);
            const ULONG splits = m_ulSlots + (m_bSubwoofer ? 1 : 0);
            for (ULONG i = 0; i < splits; ++i) {
                AllpassCrossoverDesign(&m_pCrossovers[i]->Coefficients, m_fCorner, m_fRate);
            }
        }
    }
    if (Bits & FX_BASS_SIZES) {
        const ULONG* sizes = params->GetSpeakerSizes();
        const ULONG* channels = SlotChannels(m_ulSlots);
        m_bBassDestination = m_bSubwoofer;
        for (ULONG i = 0; i < m_ulSlots; ++i) {
            m_Large[i] = FxLoad(sizes[m_ulSlots == 7 ? channels[i] : i]);
            m_bBassDestination = m_bBassDestination || m_Large[i] != 0;
        }
    }
    if (Bits & FX_BASS_LEVEL_DELAY) {
        // Per-speaker levels and delays do not act in this stage.
        const FLOAT* levels = NULL;
        const FLOAT* delays = NULL;
        params->GetSpeakerLevelsDelays(&levels, &delays);
    }
    if (Bits & FX_BASS_COMPENSATE) {
        m_ulCompensate = params->GetBassValue();
    }
    if (Bits & FX_BASS_DELAYS) {
        ULONG centre = 0, surround = 0, back = 0;
        params->GetBassTriple(&centre, &surround, &back);
        SetDelays(centre, surround, back);
    }
}

ULONG CFxBassManager::ReadPositionFor(ULONG Milliseconds) const {
    // A delay longer than the line is held at its longest.
    FLOAT samples = std::trunc(FLOAT(Milliseconds) * m_fRate / 1000.0f);
    if (samples > FLOAT(m_ulLineLength - 1)) {
        samples = FLOAT(m_ulLineLength - 1);
    }
    LONG r = LONG(m_ulWritePosition) - LONG(samples);
    if (r < 0) {
        r += LONG(m_ulLineLength);
    }
    return ULONG(r);
}

VOID CFxBassManager::SetDelays(ULONG Centre, ULONG Surround, ULONG Back) {
    if (m_ulSlots == 2) {
        return;
    }
    const ULONG surround = ReadPositionFor(Surround);
    m_ReadPosition[0] = m_ulWritePosition;
    m_ReadPosition[1] = m_ulWritePosition;
    m_ReadPosition[2] = surround;
    m_ReadPosition[3] = surround;
    if (m_ulSlots >= 5) {
        m_ReadPosition[4] = ReadPositionFor(Centre);
    }
    if (m_ulSlots == 7) {
        const ULONG back = ReadPositionFor(Back);
        m_ReadPosition[5] = back;
        m_ReadPosition[6] = back;
    }
}

VOID CFxBassManager::Process(FLOAT* const* Buffers, ULONG Frames) {
    if (!m_bInitialised) {
        return;
    }
    const ULONG bits = CFxParams::PeekBits(m_pParams->BassChangeBits);
    if (bits != 0) {
        ApplyChanges(bits);
    }
    if (m_ulEnable == 0 && m_ulCompensate == 0) {
        return;
    }
    const ULONG* channels = SlotChannels(m_ulSlots);
    FLOAT* slots[BASS_MAX_SLOTS + 1];
    for (ULONG done = 0; done < Frames; done += BASS_BLOCK_FRAMES) {
        for (ULONG i = 0; i < m_ulSlots; ++i) {
            slots[i] = Buffers[channels[i]] + done;
        }
        slots[m_ulSlots] = Buffers[FX_CH_LFE] + done;
        const ULONG left = Frames - done;
        Render(slots, slots, left < BASS_BLOCK_FRAMES ? left : BASS_BLOCK_FRAMES);
    }
}

ULONG CFxBassManager::Render(FLOAT* const* In, FLOAT* const* Out, ULONG Frames) {
    if (Frames > BASS_BLOCK_FRAMES) {
        return 0;
    }
    const ULONG slots = m_ulSlots;
    const BOOL mode = m_ulModeFlag != 0;
    for (ULONG i = 0; i < slots; ++i) {
        // Without a speaker to take it, a small speaker's bass would be lost:
        // it keeps it.
        if (m_ulEnable == 0 || (m_Large[i] != 0 && !mode) || !m_bBassDestination) {
            std::memcpy(m_pHigh[i], In[i], Frames * sizeof(FLOAT));
            std::memset(m_pLow[i], 0, Frames * sizeof(FLOAT));
        } else {
            AllpassCrossoverProcess(m_pCrossovers[i], In[i], m_pHigh[i], m_pLow[i], Frames);
            if (mode) {
                std::memcpy(m_pHigh[i], In[i], Frames * sizeof(FLOAT));
            }
        }
    }
    if (m_bSubwoofer) {
        if (m_ulEnable != 0) {
            AllpassCrossoverProcess(m_pCrossovers[slots], In[slots], m_pHigh[slots], m_pLow[slots], Frames);
        } else {
            std::memcpy(m_pLow[slots], In[slots], Frames * sizeof(FLOAT));
        }
    }
    const FLOAT lfeScale = mode ? 2.0f : 1.0f;
    const FLOAT* lfeLow = m_pLow[slots];
    const ULONG length = m_ulLineLength;
    for (ULONG t = 0; t < Frames; ++t) {
        FLOAT sum = 0.0f;
        for (ULONG i = 0; i < slots; ++i) {
            sum += m_pLow[i][t];
        }
        FLOAT bass = 0.0f;
        if (m_bSubwoofer) {
            Out[slots][t] = kRedirectGain * sum + lfeScale * lfeLow[t];
        } else {
            bass = 1e-12f + sum;
            if (!mode) {
                bass *= kNoSubwooferGain;
            }
        }
        for (ULONG i = 0; i < slots; ++i) {
            FLOAT value = m_pHigh[i][t];
            if (m_bNoSubwoofer && m_Large[i] != 0) {
                value += bass;
            }
            if (m_ulCompensate != 0) {
                m_pLines[i][m_ulWritePosition] = value;
                value = m_pLines[i][m_ReadPosition[i]];
                m_ReadPosition[i] = m_ReadPosition[i] + 1 == length ? 0 : m_ReadPosition[i] + 1;
            }
            Out[i][t] = value;
        }
        if (m_ulCompensate != 0) {
            m_ulWritePosition = m_ulWritePosition + 1 == length ? 0 : m_ulWritePosition + 1;
        }
    }
    return 1;
}

CBassManager* CreateBassManager(CFxParams* Params, ULONG Layout, ULONG Flag, FLOAT Reference, ULONG Rate,
                                ULONG Argument6, ULONG Argument7) {
    return new CFxBassManager(Params, Layout, Flag, Reference, Rate, Argument6, Argument7);
}
