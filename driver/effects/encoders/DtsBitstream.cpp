// CDtsEncoder's second half: the frame header, the greedy bit allocation,
// quantisation, the audio part of the frame, the false-sync guard and the
// IEC 61937 burst.
#include "DtsEncoder.h"

#include <math.h>
#include <string.h>

namespace {

constexpr ULONG kFrameBits = DTS_FRAME_BYTES * 8;
constexpr ULONG kSideBits = 3 * ((6 * 32 - 30) * 5) + 37 + 72;  // side information and LFE
constexpr ULONG kTransientBits = 7;                             // the second scale index
constexpr ULONG kVectorBits = 12;                               // a predicted subband's codebook index

// Bits and weight factor of one allocation step up from each index; from 8
// on every step adds one bit to each of 16 samples and quarters the noise.
constexpr ULONG kStepBits[9] = {28, 12, 8, 4, 8, 8, 8, 4, 16};
constexpr double kStepFactor[9] = {0.088388, 0.353553, 0.5, 0.707107, 0.5, 0.5, 0.5, 0.707107, 0.25};
constexpr UCHAR kInitialAbits[4] = {9, 7, 6, 2};

ULONG SubbandBits(ULONG Abits) {
    if (Abits == 0) {
        return 0;
    }
    if (Abits <= DTS_BLOCK_ABITS) {
        return 4 * ULONG(g_DtsBlockBits[Abits]);
    }
    return (Abits - 3) * DTS_SUBBAND_SAMPLES;
}

}  // namespace

void CDtsEncoder::PutBits(ULONG Value, ULONG Bits) {
    while (Bits > 0) {
        const ULONG take = Bits < m_FreeBits ? Bits : m_FreeBits;
        const ULONG mask = take == 32 ? 0xFFFFFFFFu : (1u << take) - 1u;
        const ULONG part = (Value >> (Bits - take)) & mask;
        if (m_WordIndex < DTS_BURST_WORDS) {
            m_Frame[m_WordIndex] |= take == 32 ? part : part << (m_FreeBits - take);
        }
        m_FreeBits -= take;
        Bits -= take;
        if (m_FreeBits == 0) {
            ++m_WordIndex;
            m_FreeBits = 32;
        }
    }
}

void CDtsEncoder::WriteHeader() {
    m_WordIndex = 0;
    m_FreeBits = 32;
    PutBits(0x7FFE, 16);
    PutBits(0x8001, 16);
    PutBits(1, 1);                           // normal frame
    PutBits(31, 5);                          // no short frame
    PutBits(0, 1);                           // no CRCs
    PutBits(DTS_FRAME_SAMPLES / 32 - 1, 7);  // sample blocks
    PutBits(DTS_FRAME_BYTES - 1, 14);
    PutBits(9, 6);   // C, L, R, SL, SR
    PutBits(13, 4);  // 48 kHz
    PutBits(24, 5);
    PutBits(0, 5);  // mix, dynamics, time stamp, auxiliary data, HDCD
    PutBits(0, 3);  // extension id
    PutBits(0, 1);  // no extension
    PutBits(1, 1);  // a DSYNC after every subsubframe
    PutBits(2, 2);  // LFE, 64 times decimated
    PutBits(1, 1);  // predictor history carried across frames
    PutBits(0, 1);  // non-perfect-reconstruction filter bank
    PutBits(7, 4);  // version
    PutBits(1, 2);  // copy history
    PutBits(m_Pcmr, 3);
    PutBits(0, 2);  // front and surround sums
    PutBits(0, 4);  // dialogue normalisation
    // Primary audio coding header.
    PutBits(0, 4);  // one subframe
    PutBits(DTS_PRIMARY_CHANNELS - 1, 3);
    const ULONG perChannel[6][2] = {
        {DTS_SUBBANDS - 2, 5}, {DTS_CODED_SUBBANDS - 1, 5}, {0, 3}, {3, 2}, {6, 3}, {6, 3},
    };  // subbands, first VQ subband, joint coding, linear TMODE, 7-bit scales, 5-bit ABITS
    for (const auto& field : perChannel) {
        for (ULONG ch = 0; ch < DTS_PRIMARY_CHANNELS; ++ch) {
            PutBits(field[0], field[1]);
        }
    }
    // Code books of allocation indexes 1-10: all linear or block codes.
    for (ULONG abits = 1; abits <= 10; ++abits) {
        const ULONG bits = abits == 1 ? 1 : abits <= 5 ? 2 : 3;
        for (ULONG ch = 0; ch < DTS_PRIMARY_CHANNELS; ++ch) {
            PutBits((1u << bits) - 1u, bits);
        }
    }
    m_HeaderBits = m_WordIndex * 32 + (32 - m_FreeBits);
    m_HeaderWord = m_WordIndex;
    m_HeaderFree = m_FreeBits;
}

void CDtsEncoder::ResetWriter() {
    m_WordIndex = m_HeaderWord;
    m_FreeBits = m_HeaderFree;
    // Everything after the header is rewritten, so the stuffing is zero and
    // no earlier frame's bits survive.
    if (m_FreeBits < 32) {
        m_Frame[m_WordIndex] &= ~((1u << m_FreeBits) - 1u);
        memset(m_Frame + m_WordIndex + 1, 0, sizeof(m_Frame) - (m_WordIndex + 1) * sizeof(ULONG));
    } else {
        memset(m_Frame + m_WordIndex, 0, sizeof(m_Frame) - m_WordIndex * sizeof(ULONG));
    }
}

void CDtsEncoder::Allocate() {
    ULONG count = m_HeaderBits + kSideBits + kTransientBits * m_Transients + kVectorBits * m_PredictedCount;
    for (ULONG ch = 0; ch < DTS_PRIMARY_CHANNELS; ++ch) {
        for (ULONG sb = 0; sb < DTS_SUBBANDS; ++sb) {
            m_Abits[ch][sb] = sb >= DTS_CODED_SUBBANDS ? 0 : sb < 4 ? kInitialAbits[sb] : 1;
            count += SubbandBits(m_Abits[ch][sb]);
        }
    }
    // The channel with the largest weight in each subband, and the
    // subband whose best is largest.
    UCHAR best[DTS_CODED_SUBBANDS];
    for (ULONG sb = 0; sb < DTS_CODED_SUBBANDS; ++sb) {
        best[sb] = 0;
        for (ULONG ch = 1; ch < DTS_PRIMARY_CHANNELS; ++ch) {
            if (m_Weight[ch][sb] > m_Weight[best[sb]][sb]) {
                best[sb] = UCHAR(ch);
            }
        }
    }
    for (ULONG steps = 0; count < DTS_ALLOCATION_LIMIT && steps < DTS_MAX_ALLOCATION_STEPS; ++steps) {
        ULONG sb = 0;
        for (ULONG k = 1; k < DTS_CODED_SUBBANDS; ++k) {
            if (m_Weight[best[k]][k] > m_Weight[best[sb]][sb]) {
                sb = k;
            }
        }
        const ULONG ch = best[sb];
        if (m_Weight[ch][sb] < 0.0) {
            break;  // every subband at the top index
        }
        const ULONG raise = count < 10000 ? 4 : count < 12000 ? 3 : count < 14000 ? 2 : 1;
        UCHAR& abits = m_Abits[ch][sb];
        for (ULONG unit = 0; unit < raise && abits < DTS_ABITS_MAX; ++unit) {
            const ULONG from = abits < 8 ? abits : 8;
            count += kStepBits[from];
            m_Weight[ch][sb] *= kStepFactor[from];
            ++abits;
        }
        if (abits == DTS_ABITS_MAX) {
            m_Weight[ch][sb] = -1.0;
        }
        best[sb] = 0;
        for (ULONG k = 1; k < DTS_PRIMARY_CHANNELS; ++k) {
            if (m_Weight[k][sb] > m_Weight[best[sb]][sb]) {
                best[sb] = UCHAR(k);
            }
        }
    }
    m_AllocatedBits = count;
}

void CDtsEncoder::Quantise() {
    for (ULONG ch = 0; ch < DTS_PRIMARY_CHANNELS; ++ch) {
        for (ULONG sb = 0; sb < DTS_CODED_SUBBANDS; ++sb) {
            const ULONG abits = m_Abits[ch][sb];
            LONG* q = m_Quantised[ch][sb];
            // What the decoder reconstructs: the history it holds, then
            // this frame's samples.
            double x[DTS_PREDICTOR_ORDER + DTS_SUBBAND_SAMPLES] = {};
            if (sb < DTS_PREDICTED_SUBBANDS) {
                memcpy(x, m_AdpcmHistory[ch][sb], sizeof(m_AdpcmHistory[ch][sb]));
            }
            if (abits == 0) {
                memset(q, 0, sizeof(m_Quantised[ch][sb]));
            } else {
                LONG low, high;
                if (abits <= DTS_BLOCK_ABITS) {
                    high = (g_DtsBlockLevels[abits] - 1) / 2;
                    low = -high;
                } else {
                    high = (1 << (abits - 4)) - 1;
                    low = -(1 << (abits - 4));
                }
                const SHORT* vector = m_Predicted[ch][sb] ? g_DtsAdpcmCodebook[m_CodebookIndex[ch][sb]] : nullptr;
                for (ULONG n = 0; n < DTS_SUBBAND_SAMPLES; ++n) {
                    const double scale = m_Scale[ch][sb][m_Tmode[ch][sb] != 0 && n >= 8 ? 1 : 0];
                    const double step = double(g_DtsStepSizes[abits]) * scale * (1.0 / 4194304.0);
                    double* sample = x + DTS_PREDICTOR_ORDER + n;
                    const double prediction = vector != nullptr ? Prediction(vector, sample) : 0.0;
                    const double v = floor((m_Subband[ch][sb][n] - prediction) / step + 0.5);
                    q[n] = v < double(low) ? low : v > double(high) ? high : LONG(v);
                    *sample = double(q[n]) * step + prediction;
                }
            }
            if (sb < DTS_PREDICTED_SUBBANDS) {
                memcpy(m_NextHistory[ch][sb], x + DTS_SUBBAND_SAMPLES, sizeof(m_NextHistory[ch][sb]));
            }
        }
    }
}

void CDtsEncoder::WriteAudio() {
    PutBits(1, 2);  // two subsubframes
    PutBits(0, 3);  // no partial subsubframe
    for (ULONG ch = 0; ch < DTS_PRIMARY_CHANNELS; ++ch) {
        for (ULONG sb = 0; sb < DTS_SUBBANDS; ++sb) {
            PutBits(m_Predicted[ch][sb], 1);
        }
    }
    for (ULONG ch = 0; ch < DTS_PRIMARY_CHANNELS; ++ch) {
        for (ULONG sb = 0; sb < DTS_PREDICTED_SUBBANDS; ++sb) {
            if (m_Predicted[ch][sb]) {
                PutBits(m_CodebookIndex[ch][sb], kVectorBits);
            }
        }
    }
    for (ULONG ch = 0; ch < DTS_PRIMARY_CHANNELS; ++ch) {
        for (ULONG sb = 0; sb < DTS_CODED_SUBBANDS; ++sb) {
            PutBits(m_Abits[ch][sb], 5);
        }
    }
    for (ULONG ch = 0; ch < DTS_PRIMARY_CHANNELS; ++ch) {
        for (ULONG sb = 0; sb < DTS_CODED_SUBBANDS; ++sb) {
            if (m_Abits[ch][sb] != 0) {
                PutBits(m_Tmode[ch][sb], 2);
            }
        }
    }
    for (ULONG ch = 0; ch < DTS_PRIMARY_CHANNELS; ++ch) {
        for (ULONG sb = 0; sb < DTS_SUBBANDS; ++sb) {
            if (sb < DTS_CODED_SUBBANDS && m_Abits[ch][sb] == 0) {
                continue;
            }
            PutBits(m_ScaleIndex[ch][sb][0], 7);
            if (m_Tmode[ch][sb] != 0) {
                PutBits(m_ScaleIndex[ch][sb][1], 7);
            }
        }
    }
    for (ULONG ch = 0; ch < DTS_PRIMARY_CHANNELS; ++ch) {
        for (ULONG k = 0; k < DTS_SUBBANDS - DTS_CODED_SUBBANDS; ++k) {
            PutBits(m_VqIndexes[ch][k], 10);
        }
    }
    for (LONG sample : m_LfeSamples) {
        PutBits(ULONG(sample) & 0xFFu, 8);
    }
    PutBits(m_LfeScaleIndex, 8);
    for (ULONG half = 0; half < 2; ++half) {
        for (ULONG ch = 0; ch < DTS_PRIMARY_CHANNELS; ++ch) {
            for (ULONG sb = 0; sb < DTS_CODED_SUBBANDS; ++sb) {
                const ULONG abits = m_Abits[ch][sb];
                const LONG* q = m_Quantised[ch][sb] + 8 * half;
                if (abits == 0) {
                    continue;
                }
                if (abits <= DTS_BLOCK_ABITS) {
                    const LONG levels = g_DtsBlockLevels[abits];
                    const LONG h = (levels - 1) / 2;
                    for (ULONG block = 0; block < 2; ++block) {
                        const LONG* v = q + 4 * block;
                        const LONG code =
                            (((v[3] + h) * levels + (v[2] + h)) * levels + (v[1] + h)) * levels + (v[0] + h);
                        PutBits(ULONG(code), g_DtsBlockBits[abits]);
                    }
                } else {
                    const ULONG bits = abits - 3;
                    for (ULONG n = 0; n < 8; ++n) {
                        PutBits(ULONG(q[n]) & ((1u << bits) - 1u), bits);
                    }
                }
            }
        }
        PutBits(0xFFFF, 16);
    }
    m_AudioEndBit = m_WordIndex * 32 + (32 - m_FreeBits);
}

BOOLEAN CDtsEncoder::HasFalseSync() const {
    for (ULONG i = 0; i + 1 < DTS_BURST_WORDS; ++i) {
        if ((i > 0 && m_Frame[i] == DTS_SYNC_WORD) ||
            ((m_Frame[i] & 0xFFFFu) == (DTS_SYNC_WORD >> 16) && (m_Frame[i + 1] >> 16) == (DTS_SYNC_WORD & 0xFFFFu))) {
            return TRUE;
        }
    }
    return m_Frame[DTS_BURST_WORDS - 1] == DTS_SYNC_WORD;
}

BOOLEAN CDtsEncoder::MakeExtraTransient() {
    for (ULONG ch = 0; ch < DTS_PRIMARY_CHANNELS; ++ch) {
        for (ULONG sb = 0; sb < DTS_CODED_SUBBANDS; ++sb) {
            if (m_Tmode[ch][sb] != 0 || m_Predicted[ch][sb] || m_Abits[ch][sb] == 0) {
                continue;
            }
            m_Tmode[ch][sb] = 1;
            m_ScaleIndex[ch][sb][1] = m_ScaleIndex[ch][sb][0];
            m_Scale[ch][sb][1] = m_Scale[ch][sb][0];
            m_AllocatedBits += kTransientBits;
            // The second scale index must still fit the frame: take one
            // step back from the first subband that has one to give.
            for (ULONG c = 0; c < DTS_PRIMARY_CHANNELS && m_AllocatedBits > kFrameBits; ++c) {
                for (ULONG b = 0; b < DTS_CODED_SUBBANDS && m_AllocatedBits > kFrameBits; ++b) {
                    if (m_Abits[c][b] > 8) {
                        --m_Abits[c][b];
                        m_AllocatedBits -= DTS_SUBBAND_SAMPLES;
                    }
                }
            }
            return m_AllocatedBits <= kFrameBits;
        }
    }
    return FALSE;
}

void CDtsEncoder::WriteBurst(UCHAR* Burst) const {
    USHORT* out = reinterpret_cast<USHORT*>(Burst);
    out[0] = 0xF872;
    out[1] = 0x4E1F;
    out[2] = 11;  // DTS type I, 512 samples
    out[3] = USHORT(kFrameBits);
    for (ULONG i = 0; i < DTS_BURST_WORDS; ++i) {
        out[4 + 2 * i] = USHORT(m_Frame[i] >> 16);
        out[5 + 2 * i] = USHORT(m_Frame[i]);
    }
}

ULONG CDtsEncoder::NextVqIndex() {
    m_Random = m_Random * 1664525u + 1013904223u;
    return m_Random >> 22;
}
