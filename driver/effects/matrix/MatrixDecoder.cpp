// The engine's matrix decoder stage: set-up on a mix stage, the per-block
// pull and decode (Pro Logic IIx or the stereo spread), the 5 ms delay lines
// of a 7.1 back pair, and the pairs the main bus pulls.
#include "MatrixDecoder.h"

#include <cmath>
#include <cstring>

#include "FxEngineCore.h"
#include "FxParams.h"
#include "NeoDecoder.h"
#include "Pl2xDecoder.h"

namespace {

// Far below audible level but far above the denormal range (about 1e-38), so decaying filters fed
// with silence don't drop into slow denormal arithmetic.
constexpr FLOAT kDenormalGuard = 1e-12f;
constexpr FLOAT kMinus3dB = 0.70794576f;
constexpr FLOAT kSpreadBack = 0.7079f;
constexpr FLOAT kHeadphoneCompensation = 2.6595745f;  // 1 / 0.376
constexpr FLOAT kSurroundCompensation = 2.3584907f;   // 1 / 0.424

}  // namespace

CMatrixDecoder::CMatrixDecoder()
    : CFxUnknown(NULL),
      m_pUpstream(NULL),
      m_pLink(NULL),
      m_pEngine(NULL),
      m_pParams(NULL),
      m_pPl2x(NULL),
      m_pNeo(NULL),
      m_ulSpeakerConfig(0),
      m_ulOutChannels(2),
      m_ulEngineChannels(2),
      m_ulSourceMode(0),
      m_ulFrames(0),
      m_ulDelayFrames(0),
      m_ulSampleRate(0),
      m_pChannelBlock(NULL),
      m_QuadFront(0),
      m_QuadRear(0),
      m_FiveFront(0),
      m_FiveCentre(0),
      m_FiveSurround(0),
      m_SevenFront(0),
      m_SevenCentre(0),
      m_SevenSurround(0),
      m_ulChangeMask(0),
      m_bBlockReady(FALSE) {
    memset(m_Pl2xParams, 0, sizeof(m_Pl2xParams));
    memset(m_NeoParams, 0, sizeof(m_NeoParams));
    memset(m_SpreadParams, 0, sizeof(m_SpreadParams));
    memset(m_PairFlags, 0, sizeof(m_PairFlags));
    memset(m_Chan, 0, sizeof(m_Chan));
    memset(m_Delayed, 0, sizeof(m_Delayed));
}

// m_pUpstream is not released because Create keeps no reference to it. The m_Chan and m_Delayed
// pointers lead into m_pChannelBlock, so freeing that one block covers them.
CMatrixDecoder::~CMatrixDecoder() {
    DestroyPl2xDecoder();
    DestroyNeoDecoder();
    if (m_pLink != NULL) {
        m_pLink->Release();
    }
    if (m_pChannelBlock != NULL) {
        FxFree(m_pChannelBlock);
    }
}

// Two interfaces are inherited, so IUnknown has to be tied to one of them: COM identity needs the
// same pointer at every query. A successful query adds a reference that the caller must release.
HRESULT CMatrixDecoder::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IFxAudioElement)) {
        *Interface = static_cast<IFxAudioElement*>(this);
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IFxAudioSink)) {
        *Interface = static_cast<IFxAudioSink*>(this);
    } else {
        *Interface = NULL;
        return E_NOINTERFACE;
    }
    NonDelegatingAddRef();
    return 0;
}

// Runs once, before any block is pulled. Frame count, delay length and buffers all follow from the
// arguments and stay fixed for the life of the stage. Returns 0 on success; after a failure the
// caller drops the object and the destructor frees what was allocated.
HRESULT CMatrixDecoder::Create(CFxEngineCore* Engine, PUNKNOWN Upstream, UCHAR SpeakerConfig, ULONG SampleRate,
                               ULONG EngineChannels, ULONG SourceMode) {
    m_pEngine = Engine;
    m_pParams = Engine->Params();
    m_ulSpeakerConfig = SpeakerConfig;
    m_ulSampleRate = SampleRate;
    m_ulEngineChannels = EngineChannels;
    m_ulSourceMode = SourceMode;
    // The block grows with whole multiples of 48000 Hz: 96000 gives 256 frames and 192000 gives
    // 512. The division truncates, so 88200 stays at 128.
    m_ulFrames = SampleRate > 48000 ? (SampleRate / 48000) * 128 : 128;
    // The number of channels that Spread fills for this speaker layout. The default of 2 makes
    // Spread leave the front pair as it is and silence the rest.
    switch (SpeakerConfig) {
    case 3:
    case 5:
    case 19:
        m_ulOutChannels = 4;
        break;
    case 6:
        m_ulOutChannels = 5;
        break;
    case 7:
        m_ulOutChannels = 7;
        break;
    default:
        m_ulOutChannels = 2;
        break;
    }
    // Stages with different source modes read the same parameters. Separate change bits let each
    // one notice a change independently of the other.
    m_ulChangeMask = SourceMode == 0 ? 2 : 4;
    m_pParams->GetDecoderParams(m_SpreadParams, m_ulChangeMask);
    ApplySpreadParams();

    // 5 ms is 240 frames at 48000 Hz and 220 at 44100 Hz. Without the 5.1 to 7.1 case there is no
    // delay, and m_Delayed and m_Chan then point to the same samples.
    m_ulDelayFrames = Pl2xFromFiveOne() ? SampleRate * 5 / 1000 : 0;
    // Rounds up to a multiple of four floats, 16 bytes, so that m_Chan, which starts behind the
    // delay, is as well aligned as m_Delayed. For example 882 becomes 884.
    m_ulDelayFrames = (m_ulDelayFrames + 3) & ~3UL;
    // The block comes before the upstream is hooked: a failure leaves the
    // upstream as it was.
    const SIZE_T floats = (SIZE_T(m_ulDelayFrames) + m_ulFrames) * MATRIX_CHANNELS + 15;
    m_pChannelBlock = FxAlloc(floats * sizeof(FLOAT));
    if (m_pChannelBlock == NULL) {
        return E_OUTOFMEMORY;
    }
    memset(m_pChannelBlock, 0, floats * sizeof(FLOAT));
    // Aligning the base can skip up to 15 bytes; the 15 spare floats in the allocation cover that
    // with room to spare. The unaligned m_pChannelBlock is the pointer to free.
    FLOAT* base = reinterpret_cast<FLOAT*>((ULONG_PTR(m_pChannelBlock) + 15) & ~ULONG_PTR(15));
    for (ULONG c = 0; c < MATRIX_CHANNELS; ++c) {
        // Each channel has one contiguous run: m_ulDelayFrames of past samples, then the current
        // block. New data written through m_Chan therefore joins the delay line without a copy.
        m_Delayed[c] = base + SIZE_T(c) * (m_ulDelayFrames + m_ulFrames);
        m_Chan[c] = m_Delayed[c] + m_ulDelayFrames;
    }

    IFxAudioElement* upstream = NULL;
    const HRESULT status = Upstream->QueryInterface(IID_IFxAudioElement, reinterpret_cast<PVOID*>(&upstream));
    // The channel block stays allocated on this path and goes with the object.
    if (status != 0) {
        return status;
    }
    // The engine keeps the upstream alive; the stage only points at it.
    upstream->Release();
    m_pUpstream = upstream;
    // From here on the upstream can call Write on this stage, so the buffers have to be ready by
    // now.
    m_pUpstream->SetSink(static_cast<IFxAudioSink*>(this));

    // The first block applies every setting.
    CFxParams::SetWord(m_pParams->Pl2xChangeBits, FX_ALL_CHANGED);
    CFxParams::SetWord(m_pParams->NeoChangeBits, FX_ALL_CHANGED);
    CFxParams::SetWord(m_pParams->DecoderChangeBits, FX_ALL_CHANGED);
    return 0;
}

// ---------------------------------------------------------------- settings

// Balance and CentreCut arrive unchecked from the property path: beyond 14
// and 7 the roots below would be of negative numbers.
VOID CMatrixDecoder::ApplySpreadParams() {
    // All gains come from two ratios: a, the share of power kept in front, and b, the share of the
    // centre. Squared front and rear gains add up to 1: a balance of 7 gives a = 0.5 and both quad
    // gains 0.707. For the centre, twice the front gain squared plus the centre gain squared
    // equals 2a whatever b is, so the centre takes just the power the front pair gives up. With
    // balance 7 and cut 0, front is 0.5 and centre 0.707; a cut of 7 mutes the centre.
    const ULONG balance = m_SpreadParams[1] <= 14 ? m_SpreadParams[1] : 14;
    const ULONG cut = m_SpreadParams[2] <= 7 ? m_SpreadParams[2] : 7;
    const double a = balance / 14.0;
    const double b = (7.0 - cut) / 7.0;
    m_QuadFront = FLOAT(std::sqrt(a));
    m_QuadRear = FLOAT(std::sqrt(1.0 - a));
    m_FiveFront = FLOAT(std::sqrt(a) * std::sqrt(1.0 - b / 2.0));
    m_FiveCentre = FLOAT(std::sqrt(a) * std::sqrt(b));
    m_FiveSurround = FLOAT(std::sqrt(1.0 - a));
    m_SevenFront = m_FiveFront;
    m_SevenCentre = m_FiveCentre;
    // SpreadPairs sends this signal to the side and back pairs alike, so each gets 3 dB less and
    // the power of the two together stays about the same.
    m_SevenSurround = FLOAT(std::sqrt(1.0 - a) * 0.7079);
}

// m_pPl2x is set only after Init has succeeded. On any failure it stays null, and the callers then
// carry on without this decoder.
VOID CMatrixDecoder::CreatePl2xDecoder() {
    CPl2xDecoder* decoder = new CPl2xDecoder(m_pParams, m_ulEngineChannels);
    if (decoder == NULL) {
        DbgPrint("[CMatrixDecoder::CreatePl2xDecoder] no memory\n");
        return;
    }
    // The source mode decides first; the channel count of the engine matters only for other
    // sources.
    const ULONG variant = m_ulSourceMode == 1       ? PL2X_VARIANT_FIVE_ONE_SOURCE
                          : m_ulEngineChannels == 6 ? PL2X_VARIANT_FIVE
                                                    : PL2X_VARIANT_SEVEN;
    if (decoder->Init(variant, m_ulSourceMode, m_ulSampleRate) == 0) {
        DbgPrint("[CMatrixDecoder::CreatePl2xDecoder] set-up failed\n");
        delete decoder;
        return;
    }
    m_pPl2x = decoder;
}

VOID CMatrixDecoder::DestroyPl2xDecoder() {
    if (m_pPl2x != NULL) {
        delete m_pPl2x;
        // Cleared because ApplyPl2xParams takes null as the sign to create a decoder when the mode
        // is next enabled.
        m_pPl2x = NULL;
    }
}

// Word 0 enables and word 1 is the mode. Switching off deletes the decoder along with its signal
// history, so switching on again starts fresh. The decoder is made on demand, under the same
// source and speaker condition that Pl2xRuns tests.
VOID CMatrixDecoder::ApplyPl2xParams() {
    if (m_Pl2xParams[0] == 0) {
        DestroyPl2xDecoder();
        return;
    }
    if (m_pPl2x == NULL && (m_ulSourceMode == 0 || m_ulSpeakerConfig == 7)) {
        CreatePl2xDecoder();
    }
    if (m_pPl2x == NULL) {
        return;
    }
    m_pPl2x->SetEnable(m_Pl2xParams[0]);
    m_pPl2x->SetMode(m_Pl2xParams[1]);
    const BOOL fromFiveOne = m_ulSourceMode == 1;
    // These defaults hold unless mode 2 overrides them, and there only a source other than 5.1
    // takes its values from the user's words.
    ULONG dimension = 3, width = 0, panorama = 0;
    const PL2X_MODE_SET* set = NULL;
    if (m_Pl2xParams[1] == 2) {
        if (fromFiveOne) {
            width = 3;
            set = &g_Pl2xMusicSetFiveOne;
        } else {
            // Words 2 and 3 by position: the dimension (0..14), the centre
            // width (0..7).
            dimension = m_Pl2xParams[2];
            width = m_Pl2xParams[3];
            panorama = m_Pl2xParams[4];
            set = &g_Pl2xMusicSet;
        }
    } else if (m_Pl2xParams[1] == 3) {
        set = fromFiveOne ? &g_Pl2xMode3SetFiveOne : &g_Pl2xMode3Set;
    } else if (m_ulSpeakerConfig == 4) {
        set = &g_Pl2xTwoSpeakerSet;
    } else if (m_ulSpeakerConfig == 1) {
        set = &g_Pl2xHeadphoneSet;
    }
    m_pPl2x->SetDimension(dimension);
    m_pPl2x->SetCentreWidth(width);
    m_pPl2x->SetPanorama(panorama);
    if (set != NULL) {
        m_pPl2x->SetModeFlags(set);
    }
}

// ---------------------------------------------------------------- block

VOID CMatrixDecoder::Zero(ULONG First, ULONG Last) {
    // Last is exclusive: Zero(6, 8) clears channels 6 and 7. Only the current block is cleared;
    // the delayed samples in front of it stay.
    for (ULONG c = First; c < Last && c < MATRIX_CHANNELS; ++c) {
        memset(m_Chan[c], 0, m_ulFrames * sizeof(FLOAT));
    }
}

VOID CMatrixDecoder::Scale(ULONG Channel, FLOAT Gain) {
    FLOAT* x = m_Chan[Channel];
    for (ULONG n = 0; n < m_ulFrames; ++n) {
        x[n] *= Gain;
    }
}

VOID CMatrixDecoder::DestroyNeoDecoder() {
    if (m_pNeo != NULL) {
        delete m_pNeo;
        m_pNeo = NULL;
    }
}

// Word 0 enables, 1 is the mode, 2 the centre gain and 3 the dimension. The decoder is created on
// demand, for source mode 0 and engines of 6 or 8 channels only; its argument is then 5 or 7.
VOID CMatrixDecoder::ApplyNeoParams() {
    if (m_NeoParams[0] == 0) {
        DestroyNeoDecoder();
        return;
    }
    if (m_pNeo == NULL && m_ulSourceMode == 0) {
        if (m_ulEngineChannels != 8 && m_ulEngineChannels != 6) {
            return;
        }
        m_pNeo = new CNeoDecoder(m_ulEngineChannels == 8 ? 7 : 5, m_ulSampleRate);
        if (m_pNeo == NULL) {
            DbgPrint("[CMatrixDecoder::ApplyNeoParams] no memory\n");
            return;
        }
    }
    if (m_pNeo == NULL) {
        return;
    }
    FLOAT centreGain;
    // Word 2 holds the bit pattern of a float, not a number to convert: 0x3F800000 means 1.0.
    // Copying the bytes avoids aliasing trouble.
    memcpy(&centreGain, &m_NeoParams[2], sizeof(centreGain));
    m_pNeo->SetCentreGain(centreGain);
    m_pNeo->SetMode(m_NeoParams[1]);
    m_pNeo->SetDimension(m_NeoParams[3]);
}

VOID CMatrixDecoder::AddDenormalGuard() {
    // One tiny sample per channel and block is enough to keep filters away from denormals. It must
    // come after any zeroing, which would wipe it out.
    for (ULONG c = 0; c < m_ulEngineChannels && c < MATRIX_CHANNELS; ++c) {
        m_Chan[c][0] += kDenormalGuard;
    }
}

BOOL CMatrixDecoder::Pl2xRuns() const {
    return m_pParams->IsPl2xActive() && (m_ulSourceMode == 0 || m_ulSpeakerConfig == 7);
}

// Produces one block in m_Chan in a fixed order: changed settings, pull from upstream, decode in
// place, then notice to the sink. Reached from Write, or from a Mix call when no finished block is
// waiting. Settings are applied here, between blocks, so gains and decoders don't change while a
// block is being processed.
VOID CMatrixDecoder::ProcessBlock() {
    CFxParams* p = m_pParams;
    const ULONG mask = m_ulChangeMask;
    if (m_ulSourceMode == 0) {
        if (p->IsDecoderDirty(mask)) {
            p->GetDecoderParams(m_SpreadParams, mask);
            ApplySpreadParams();
        }
        if (p->IsPl2xDirty(mask)) {
            p->GetPl2xParams(m_Pl2xParams, mask);
            ApplyPl2xParams();
        }
        if (p->IsNeoDirty(mask)) {
            p->GetNeoParams(m_NeoParams, mask);
            ApplyNeoParams();
        }
    } else if (m_ulSpeakerConfig == 7 && p->IsPl2xDirty(mask)) {
        p->GetPl2xParams(m_Pl2xParams, mask);
        ApplyPl2xParams();
    }

    if (m_pUpstream != NULL) {
        if (m_ulSourceMode == 0) {
            // The upstream reports data through the flag, so it has to be cleared before the call.
            m_PairFlags[0] = 0;
            m_pUpstream->MixPair(m_Chan[0], m_Chan[1], &m_PairFlags[0], m_ulFrames, 0);
            if (m_PairFlags[0] == 0) {
                // Without data the buffers still hold the last block, and Emit would send it
                // again. All engine channels are cleared, since the decoders that would refill
                // them are skipped below.
                Zero(0, m_ulEngineChannels);
            }
        } else {
            memset(m_PairFlags, 0, sizeof(m_PairFlags));
            // Flags in the order of the call: front, channels 5-6, 3-4, 7-8.
            m_pUpstream->MixEight(m_Chan[0], m_Chan[1], &m_PairFlags[0], m_Chan[4], m_Chan[5], &m_PairFlags[1],
                                  m_Chan[2], m_Chan[3], &m_PairFlags[2], m_Chan[6], m_Chan[7], &m_PairFlags[3],
                                  m_ulFrames, 0);
            // Translates the flag order into first channels: flag 1 belongs to channels 4-5 and
            // flag 2 to 2-3.
            const ULONG first[4] = {0, 4, 2, 6};
            for (ULONG i = 0; i < 4; ++i) {
                if (m_PairFlags[i] == 0) {
                    Zero(first[i], first[i] + 2);
                }
            }
            // What the next pull emits of the delayed pairs goes out 3 dB
            // lower; the decoder rewrites the surround window itself.
            if (m_ulSpeakerConfig == 7 && p->IsPl2xActive()) {
                // delayed[i] is the first channel of a pair and flag[i] its index in the MixEight
                // order, so channel 4 goes with flag 1 and channel 6 with flag 3. Channels 2-3 are
                // left out because RunPl2x overwrites their window.
                const ULONG delayed[3] = {0, 4, 6};
                const ULONG flag[3] = {0, 1, 3};
                for (ULONG i = 0; i < 3; ++i) {
                    if (m_PairFlags[flag[i]] == 0) {
                        continue;
                    }
                    for (ULONG c = delayed[i]; c < delayed[i] + 2; ++c) {
                        for (ULONG n = 0; n < m_ulFrames; ++n) {
                            m_Delayed[c][n] *= kMinus3dB;
                        }
                    }
                }
            }
        }
        AddDenormalGuard();
    }

    // The front pair alone decides whether to decode; when it is silent, the other pairs go out as
    // pulled.
    if (m_PairFlags[0] != 0) {
        if (m_ulSourceMode == 0) {
            // The order sets the priority: Pro Logic, then Neo, then plain stereo or the spread.
            // Both the object and the active flag are required, so if a decoder could not be
            // created the next choice is used.
            if (m_pPl2x != NULL && p->IsPl2xActive()) {
                RunPl2x();
                AddDenormalGuard();
            } else if (m_pNeo != NULL && p->IsNeoActive()) {
                if (m_NeoParams[0] != 0) {
                    m_pNeo->Process(m_Chan, m_ulFrames);
                }
                AddDenormalGuard();
            } else if (m_SpreadParams[0] == 0) {
                // The upstream filled only channels 0 and 1; the others would still carry what an
                // earlier block left there.
                for (ULONG c = 2; c < m_ulEngineChannels && c < MATRIX_CHANNELS; ++c) {
                    memset(m_Chan[c], 0, m_ulFrames * sizeof(FLOAT));
                    m_Chan[c][0] = kDenormalGuard;
                }
                const ULONG config = m_ulSpeakerConfig;
                // Layout 1 has its own pair of switches to check; other layouts use the second
                // pair.
                const BOOL virtualized = config == 1 ? FxLoad(p->DHEnable) != 0 || FxLoad(p->SpectralAEnable) != 0
                                                     : FxLoad(p->DVSEnable) != 0 || FxLoad(p->SpectralBEnable) != 0;
                // Makes up for a level of 0.376 by raising the front pair 1 / 0.376 times, about
                // 8.5 dB, for layouts 4 and 1 while neither of the switches above is on.
                if ((FxLoad(p->VirtualizerFlags) & 1) != 0 && (config == 4 || config == 1) && !virtualized &&
                    FxLoad(p->DecoderCompensation) != 0) {
                    Scale(0, kHeadphoneCompensation);
                    Scale(1, kHeadphoneCompensation);
                }
            } else {
                Spread();
            }
        } else if (p->IsPl2xActive() && m_ulSpeakerConfig == 7) {
            RunPl2x();
        } else if (!p->IsPl2xActive() && m_SpreadParams[0] != 0) {
            Spread();
        } else if ((p->IsVirtualizerActive() || p->IsVirtualizerBypassed()) && FxLoad(p->DecoderCompensation) != 0) {
            // Only the surround pair is raised, by 1 / 0.424, about 7.5 dB.
            Scale(2, kSurroundCompensation);
            Scale(3, kSurroundCompensation);
        }
    }
    if (m_pLink != NULL) {
        // Comes last, so that the channels are complete when the sink is told of the block.
        m_pLink->Write();
    }
}

VOID CMatrixDecoder::RunPl2x() {
    // Null here means the decoder could not be created; the block then goes on undecoded.
    if (m_pPl2x == NULL) {
        return;
    }
    if (m_ulSourceMode == 0) {
        // Works in place: channels 0 and 1 are the input and the same array takes the result.
        m_pPl2x->Process(m_Chan, m_Chan, m_ulFrames, 0);
        if (m_ulSpeakerConfig != 7) {
            // Only layout 7 uses the back pair, so it is silenced for the others.
            Zero(6, 8);
            if (m_pParams->IsVirtualizerActive() && FxLoad(m_pParams->DecoderCompensation) != 0) {
                Scale(2, kSurroundCompensation);
                Scale(3, kSurroundCompensation);
            }
        }
        return;
    }
    // The surround pair of the new block in; the decoded surround window and
    // the back window of the delay lines out.
    FLOAT* in[4] = {m_Chan[2], m_Chan[3], m_Chan[6], m_Chan[7]};
    // The output goes to the start of the delay lines, the part Emit sends next, not to the new
    // block. Decoded surrounds thus leave together with front samples that arrived 5 ms earlier
    // (240 frames at 48000 Hz).
    m_pPl2x->Process(in, m_Delayed, m_ulFrames, 1);
}

VOID CMatrixDecoder::SpreadPairs(FLOAT Front, FLOAT Centre, FLOAT Surround, BOOL WithCentre, BOOL Backs) {
    FLOAT* const* x = m_Chan;
    for (ULONG n = 0; n < m_ulFrames; ++n) {
        // Both inputs are read first because x[0] and x[1] are overwritten below; surround and
        // centre must come from the unscaled signal. With gains of 0.5, 0.707 and 0.707 and l = r
        // = 1, the fronts become 0.5, the centre 1.414 and the surrounds 0.707.
        const FLOAT l = x[0][n];
        const FLOAT r = x[1][n];
        x[2][n] = Surround * l;
        x[3][n] = Surround * r;
        if (WithCentre) {
            x[4][n] = (l + r) * Centre;
        }
        x[0][n] = Front * l;
        x[1][n] = Front * r;
        if (Backs) {
            // Copies the surround after scaling, so the backs carry the same reduced gain.
            x[6][n] = x[2][n];
            x[7][n] = x[3][n];
        }
    }
}

VOID CMatrixDecoder::Spread() {
    const ULONG word = m_pParams->GetKaraokeState(m_ulChangeMask);
    const BOOL eight = m_ulEngineChannels == 8;
    if (m_ulSourceMode == 1) {
        // A 5.1 source already has its surrounds, so only the back pair remains to be filled. That
        // needs an eight-channel engine and either layout 7 or a non-zero karaoke word.
        if (!eight || (m_ulSpeakerConfig != 7 && word == 0)) {
            return;
        }
        for (ULONG n = 0; n < m_ulFrames; ++n) {
            // Scaled before it is added, so side and back get the same reduced surround. The backs
            // are added to, not replaced, so any back signal pulled from upstream is kept.
            m_Chan[2][n] *= kSpreadBack;
            m_Chan[3][n] *= kSpreadBack;
            m_Chan[6][n] += m_Chan[2][n];
            m_Chan[7][n] += m_Chan[3][n];
        }
        return;
    }
    // A non-zero karaoke word overrides the speaker layout and fills every channel the engine has
    // except the LFE position that SpreadPairs doesn't write: 7 for an eight-channel engine,
    // otherwise 5.
    const ULONG out = word != 0 ? (eight ? 7 : 5) : m_ulOutChannels;
    switch (out) {
    case 4:
        SpreadPairs(m_QuadFront, 0, m_QuadRear, FALSE, FALSE);
        // Channels the spread doesn't write are cleared up to the engine's width, or they would
        // repeat old samples.
        Zero(4, eight ? 8 : 6);
        break;
    case 5:
        SpreadPairs(m_FiveFront, m_FiveCentre, m_FiveSurround, TRUE, FALSE);
        if (eight) {
            Zero(6, 8);
        }
        break;
    case 7:
        SpreadPairs(m_SevenFront, m_SevenCentre, m_SevenSurround, TRUE, TRUE);
        break;
    default:
        Zero(2, eight ? 8 : 6);
        break;
    }
}

// ---------------------------------------------------------------- bus side

// Pair k (buffers 2k, 2k + 1) adds into the caller's when the caller's
// pairs 1..k all hold data, else it is copied over them; the stage always
// delivers its own block length.
VOID CMatrixDecoder::Emit(PAIR* Pairs, ULONG Count) {
    // Only an eight-channel pull reads the delay lines, and only while Pro Logic is active; other
    // pulls take the current block without delay.
    const BOOL fromDelay = Count == 4 && Pl2xFromFiveOne() && m_pParams->IsPl2xActive();
    FLOAT* const* source = fromDelay ? m_Delayed : m_Chan;
    BOOL add = TRUE;
    for (ULONG k = 0; k < Count; ++k) {
        // Once one flag is zero, add stays false for the later pairs. With flags 1, 0, 1 the first
        // pair is mixed and the third is copied, even though its own flag is set.
        add = add && *Pairs[k].Flag != 0;
        FLOAT* out[2] = {Pairs[k].Left, Pairs[k].Right};
        for (ULONG i = 0; i < 2; ++i) {
            const FLOAT* in = source[2 * k + i];
            if (add) {
                for (ULONG n = 0; n < m_ulFrames; ++n) {
                    out[i][n] += in[n];
                }
            } else {
                memcpy(out[i], in, m_ulFrames * sizeof(FLOAT));
            }
        }
    }
    // The flags are set only after all of them have been read, so a flag shared by two pairs could
    // not turn a copy into a mix halfway.
    for (ULONG k = 0; k < Count; ++k) {
        *Pairs[k].Flag = 1;
    }
    if (fromDelay) {
        for (ULONG c = 0; c < MATRIX_CHANNELS; ++c) {
            // Moves the newest m_ulDelayFrames samples to the front, ready for the next pull to
            // write behind them. The ranges overlap when the delay exceeds a block (240 against
            // 128), hence memmove. Both reading and shifting belong to this path, so each delayed
            // window goes out once.
            memmove(m_Delayed[c], m_Delayed[c] + m_ulFrames, m_ulDelayFrames * sizeof(FLOAT));
        }
    }
}

NTSTATUS CMatrixDecoder::SetSink(IFxAudioSink* Link) {
    if (Link != NULL) {
        // The new sink is referenced before the old one is released, so passing the sink already
        // held can't drop its last reference in between.
        Link->AddRef();
        if (m_pLink != NULL) {
            m_pLink->Release();
        }
        m_pLink = Link;
    } else if (m_pLink != NULL) {
        m_pLink->Release();
        m_pLink = NULL;
    }
    return 0;
}

// The bus pulls every block once, in the pass of child elements; a block
// the upstream did not announce is decoded here.
NTSTATUS CMatrixDecoder::MixPair(FLOAT* Left, FLOAT* Right, PULONG Flag, ULONG Frames, ULONG Pass) {
    // The caller's frame count is ignored: m_ulFrames samples are written, so the buffers must
    // hold at least that many.
    UNREFERENCED_PARAMETER(Frames);
    if (Pass != 0) {
        return 0;
    }
    if (!m_bBlockReady) {
        ProcessBlock();
    }
    // Uses up the block: a second pull without a Write in between decodes a fresh one instead of
    // sending this one again.
    m_bBlockReady = FALSE;
    PAIR pairs[1] = {{Left, Right, Flag}};
    Emit(pairs, 1);
    return 0;
}

NTSTATUS CMatrixDecoder::MixQuad(FLOAT* Left, FLOAT* Right, PULONG Flag, FLOAT* Left2, FLOAT* Right2, PULONG Flag2,
                                 ULONG Frames, ULONG Pass) {
    UNREFERENCED_PARAMETER(Frames);
    if (Pass != 0) {
        return 0;
    }
    if (!m_bBlockReady) {
        ProcessBlock();
    }
    m_bBlockReady = FALSE;
    // Pairs are listed in buffer order, as Emit takes entry k from channels 2k and 2k + 1.
    PAIR pairs[2] = {{Left, Right, Flag}, {Left2, Right2, Flag2}};
    Emit(pairs, 2);
    return 0;
}

// The caller gives the third pair (buffers 4-5) before the second (2-3).
NTSTATUS CMatrixDecoder::MixSix(FLOAT* Left, FLOAT* Right, PULONG Flag, FLOAT* Left2, FLOAT* Right2, PULONG Flag2,
                                FLOAT* Left3, FLOAT* Right3, PULONG Flag3, ULONG Frames, ULONG Pass) {
    UNREFERENCED_PARAMETER(Frames);
    if (Pass != 0) {
        return 0;
    }
    if (!m_bBlockReady) {
        ProcessBlock();
    }
    m_bBlockReady = FALSE;
    // Putting the pairs back in buffer order also decides the mixing: channels 4-5 can be added
    // only if the flag for 2-3 was set as well.
    PAIR pairs[3] = {{Left, Right, Flag}, {Left3, Right3, Flag3}, {Left2, Right2, Flag2}};
    Emit(pairs, 3);
    return 0;
}

NTSTATUS CMatrixDecoder::MixEight(FLOAT* Left, FLOAT* Right, PULONG Flag, FLOAT* Left2, FLOAT* Right2, PULONG Flag2,
                                  FLOAT* Left3, FLOAT* Right3, PULONG Flag3, FLOAT* Left4, FLOAT* Right4, PULONG Flag4,
                                  ULONG Frames, ULONG Pass) {
    UNREFERENCED_PARAMETER(Frames);
    if (Pass != 0) {
        return 0;
    }
    if (!m_bBlockReady) {
        ProcessBlock();
    }
    m_bBlockReady = FALSE;
    // The second and third pairs swap places as in MixSix. Four entries are also what lets Emit
    // use the delay lines.
    PAIR pairs[4] = {{Left, Right, Flag}, {Left3, Right3, Flag3}, {Left2, Right2, Flag2}, {Left4, Right4, Flag4}};
    Emit(pairs, 4);
    return 0;
}

// ---------------------------------------------------------------- upstream side

NTSTATUS CMatrixDecoder::Start() {
    // Control calls go through to the sink; with none connected they fail.
    return m_pLink != NULL ? m_pLink->Start() : E_FAIL;
}

NTSTATUS CMatrixDecoder::Stop(ULONG Flags) {
    return m_pLink != NULL ? m_pLink->Stop(Flags) : E_FAIL;
}

NTSTATUS CMatrixDecoder::Write() {
    // Decodes as soon as the upstream announces a block; the flag then lets the next Mix call
    // deliver it without pulling again. A second Write before that pull replaces the waiting
    // block.
    ProcessBlock();
    m_bBlockReady = TRUE;
    return 0;
}

NTSTATUS CMatrixDecoder::SetFrequency(ULONG SampleRate) {
    UNREFERENCED_PARAMETER(SampleRate);
    // The rate can't be changed on a live stage, as block length and delay lines were sized for it
    // in Create.
    return E_NOTIMPL;
}

NTSTATUS CMatrixDecoder::SetValuePair(const ULONG* Pair) {
    UNREFERENCED_PARAMETER(Pair);
    return E_NOTIMPL;
}

NTSTATUS CMatrixDecoder::GetQueued(PULONG Frames) {
    UNREFERENCED_PARAMETER(Frames);
    return E_NOTIMPL;
}

NTSTATUS CMatrixDecoder::SetWritePosition(ULONG Frames) {
    UNREFERENCED_PARAMETER(Frames);
    return E_NOTIMPL;
}

NTSTATUS CMatrixDecoder::Hold() {
    return E_NOTIMPL;
}

NTSTATUS CMatrixDecoder::EndHold(IFxAudioSink* Other) {
    UNREFERENCED_PARAMETER(Other);
    return E_NOTIMPL;
}

BOOL CMatrixDecoder::HasRoom(ULONG Frames) {
    UNREFERENCED_PARAMETER(Frames);
    return 0;
}

// ---------------------------------------------------------------- engine factory

HRESULT FxCreateMatrixDecoder(CFxEngineCore* Engine, PFXMIXERNODE Node, ULONG Code, ULONG Rate, ULONG OutputChannels,
                              ULONG Source, PUNKNOWN* Decoder) {
    *Decoder = NULL;
    CMatrixDecoder* decoder = new CMatrixDecoder();
    if (decoder == NULL) {
        return E_OUTOFMEMORY;
    }
    // This reference is the one the caller receives through Decoder and must release. On failure
    // it is given back below, and Decoder stays null.
    decoder->NonDelegatingAddRef();
    const HRESULT status = decoder->Create(Engine, Node, UCHAR(Code), Rate, OutputChannels, Source);
    if (status != 0) {
        DbgPrint("[FxCreateMatrixDecoder] source %lu: 0x%08lX\n", Source, ULONG(status));
        decoder->NonDelegatingRelease();
        return status;
    }
    *Decoder = static_cast<IFxAudioSink*>(decoder);
    return 0;
}
