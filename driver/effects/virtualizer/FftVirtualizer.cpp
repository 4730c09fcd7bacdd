// The engine's virtualizer over the shared convolver core.
#include "FftVirtualizer.h"

#include <cstring>

#include "FxEngineCore.h"
#include "FxParams.h"

namespace {

constexpr ULONG N = VIRTUALIZER_BLOCK_FRAMES;
constexpr float kInputScale = 1.0f / 32768.0f;

}  // namespace

CFxFftVirtualizer::CFxFftVirtualizer(FILTER_BLOCK_TABLE* Table, CFxEngineCore* Owner, CFxParams* Params)
    : m_pCore(NULL),
      m_pTable(Table),
      m_pOwner(Owner),
      m_pParams(Params),
      m_ulModeOrRoom(1),
      m_ulRate(48000),
      m_bRebuild(FALSE),
      m_ulFill(0),
      m_Input{},
      m_Output{} {}

CFxFftVirtualizer::~CFxFftVirtualizer() {
    CConvVirtualizer::Free(m_pCore);
}

ULONG CFxFftVirtualizer::CreateTransform() {
    PAGED_CODE();
    if (m_pCore == NULL) {
        m_pCore = CConvVirtualizer::Create(m_pTable);
    }
    return m_pCore != NULL ? 1 : 0;
}

VOID CFxFftVirtualizer::ClearFraming() {
    std::memset(m_Input, 0, sizeof(m_Input));
    std::memset(m_Output, 0, sizeof(m_Output));
    m_ulFill = 0;
}

ULONG CFxFftVirtualizer::LoadFilters() {
    if (m_pCore == NULL || m_pTable == NULL || CopyFilterBlockTable(m_pTable, m_pCore->BlockPointers()) == 0) {
        return 0;
    }
    m_pCore->ClearInputHistory();
    if (!m_pCore->LoadFilters()) {
        DbgPrint("[CFxFftVirtualizer::LoadFilters] the default filters cannot be built\n");
        return 0;
    }
    ClearFraming();
    m_bRebuild = FALSE;
    return 1;
}

VOID CFxFftVirtualizer::Set(ULONG ModeOrRoom, ULONG Rate) {
    FxStore(m_ulModeOrRoom, ModeOrRoom);
    FxStore(m_ulRate, Rate);
    FxStore(m_bRebuild, BOOL(TRUE));
}

VOID CFxFftVirtualizer::Process(FLOAT* const* In, FLOAT* const* Out, ULONG Frames) {
    CFxParams* params = m_pParams;
    const ULONG configuration = FxLoad(params->OutputMode);
    if ((configuration == 1 && FxLoad(params->DHEnable) == 0) ||
        (configuration == 4 && FxLoad(params->DVSEnable) == 0) || m_pCore == NULL || Frames == 0) {
        return;
    }
    const float scale = FxLoad(params->OutputLevelFlag) != 0 ? 65536.0f : 32768.0f;
    if (FxLoad(m_bRebuild)) {
        if (LoadFilters() != 0) {
            m_pCore->SelectFilter(LONG(FxLoad(m_ulModeOrRoom)), LONG(FxLoad(m_ulRate)));
        }
        FxStore(m_bRebuild, BOOL(FALSE));
    }
    const BOOL fold = configuration == 1;
    // A length that divides the block, on a fill count that is a multiple of
    // it, reads the output after the block it completes; any other call is
    // read before, one whole block late, so no call reads past the block.
    const BOOL aligned = Frames <= N && N % Frames == 0 && m_ulFill % Frames == 0;
    for (ULONG done = 0; done < Frames;) {
        const ULONG left = Frames - done;
        const ULONG piece = left < N - m_ulFill ? left : N - m_ulFill;
        float* frame = m_Input + FILTER_INPUTS * m_ulFill;
        for (ULONG n = done; n < done + piece; ++n, frame += FILTER_INPUTS) {
            const float lfe = fold ? In[FX_CH_LFE][n] : 0.0f;
            frame[0] = (In[FX_CH_FL][n] + lfe) * kInputScale;
            frame[1] = In[FX_CH_C][n] * kInputScale;
            frame[2] = (In[FX_CH_FR][n] + lfe) * kInputScale;
            frame[3] = In[FX_CH_RL][n] * kInputScale;
            frame[4] = In[FX_CH_RR][n] * kInputScale;
        }
        const ULONG before = m_ulFill;
        if (!aligned) {
            const float* out = m_Output + FILTER_OUTPUTS * before;
            for (ULONG n = 0; n < piece; ++n) {
                Out[FX_CH_FL][done + n] = out[2 * n] * scale;
                Out[FX_CH_FR][done + n] = out[2 * n + 1] * scale;
            }
        }
        m_ulFill += piece;
        if (m_ulFill == N) {
            m_pCore->ConvolveBlock(m_Input, m_Output);
            m_ulFill = 0;
        }
        if (aligned) {
            const float* out = m_Output + FILTER_OUTPUTS * m_ulFill;
            for (ULONG n = 0; n < piece; ++n) {
                Out[FX_CH_FL][done + n] = out[2 * n] * scale;
                Out[FX_CH_FR][done + n] = out[2 * n + 1] * scale;
            }
        }
        done += piece;
    }
}

CFftVirtualizer* CreateFftVirtualizer(FILTER_BLOCK_TABLE* Table, CFxEngineCore* Engine) {
    return new CFxFftVirtualizer(Table, Engine, Engine != NULL ? Engine->Params() : NULL);
}
