// CAc3Encoder's bitstream half: masking curve, bit budget, SNR-offset search,
// mantissa quantisation, the sync frame and its two CRCs.
#include <limits.h>
#include <bit>
#include <emmintrin.h>
#include <math.h>

#include "Ac3Encoder.h"

namespace {

// Bit-allocation parameters: slow/fast decay, slow gain, dB per bit, floor
// and fast gain, with the codes the block header carries.
constexpr ULONG kSlowDecayCode = 2, kFastDecayCode = 1, kSlowGainCode = 1, kDbPerBitCode = 2, kFloorCode = 7;
constexpr ULONG kFastGainCode = 4;
constexpr int kSlowDecay = 0x13;
constexpr int kFastDecay = 0x53;
constexpr int kSlowGain = 0x4D8;
constexpr int kDbPerBit = 0x900;
constexpr int kFloor = -2048;  // 0xF800
constexpr int kFastGain = 0x280;

constexpr LONG kZeroAllocation = INT_MIN;
constexpr ULONG kFiveEighthsWords = AC3_FRAME_WORDS / 8 + AC3_FRAME_WORDS / 2;

// Dividing a CRC by x once per bit of words 1..799 is linear over GF(2):
// what it makes of each single bit, XORed over the bits that are set.
struct AC3_CRC1_DIVISION {
    USHORT Basis[16];
};

constexpr AC3_CRC1_DIVISION MakeCrc1Division() {
    AC3_CRC1_DIVISION t{};
    for (ULONG bit = 0; bit < 16; ++bit) {
        USHORT crc = USHORT(1u << bit);
        for (ULONG step = 0; step < 16 * (kFiveEighthsWords - 1); ++step) {
            crc = USHORT(crc & 1 ? ((crc ^ 0x8005) >> 1) | 0x8000 : crc >> 1);
        }
        t.Basis[bit] = crc;
    }
    return t;
}

constexpr AC3_CRC1_DIVISION kCrc1Division = MakeCrc1Division();

// Bits of a mantissa (or, for pointers 1, 2 and 4, of a whole group).
constexpr ULONG kMantissaBits[16] = {0, 5, 7, 3, 7, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16};
constexpr int kLevels[6] = {0, 3, 5, 7, 11, 15};

// The first bins of bands 1..49, a bit per bin in words of sixteen.
struct AC3_BAND_START_BITS {
    USHORT Bits[16];
};

constexpr AC3_BAND_START_BITS MakeBandStartBits() {
    AC3_BAND_START_BITS t{};
    for (ULONG band = 1; band < AC3_BANDS; ++band) {
        const ULONG bin = g_Ac3BandStart[band];
        t.Bits[bin / 16] = USHORT(t.Bits[bin / 16] | (1u << (bin % 16)));
    }
    return t;
}

constexpr AC3_BAND_START_BITS kBandStartBits = MakeBandStartBits();

// The addresses at which the pointer table steps up to pointers 1..15, and
// what each step adds to a mantissa's bits when its pointer codes it alone
// (pointers 1, 2 and 4 share grouped codes, rounded up over the whole block).
struct AC3_POINTER_STEPS {
    SHORT Address[15];
    SHORT UngroupedBits[15];
};

constexpr ULONG UngroupedBits(ULONG Pointer) {
    return Pointer == 1 || Pointer == 2 || Pointer == 4 ? 0 : kMantissaBits[Pointer];
}

constexpr AC3_POINTER_STEPS MakePointerSteps() {
    AC3_POINTER_STEPS t{};
    for (ULONG p = 1; p < 16; ++p) {
        int address = 0;
        while (g_Ac3PointerTable[address] < p) {
            ++address;
        }
        t.Address[p - 1] = SHORT(address);
        t.UngroupedBits[p - 1] = SHORT(int(UngroupedBits(p)) - int(UngroupedBits(p - 1)));
    }
    return t;
}

constexpr AC3_POINTER_STEPS kPointerSteps = MakePointerSteps();

// The table rises by one pointer at each step, so a pointer is the number of
// steps its address has reached.
constexpr bool PointerTableRisesByOne() {
    for (int address = 1; address < 64; ++address) {
        if (g_Ac3PointerTable[address] - g_Ac3PointerTable[address - 1] > 1) {
            return false;
        }
    }
    return g_Ac3PointerTable[0] == 0 && g_Ac3PointerTable[63] == 15;
}
static_assert(PointerTableRisesByOne());

// Pointers 6..13 start every 4 addresses and each adds one bit, so the steps
// an address has reached among them are (address - (first - 4)) / 4, held
// to 0..8.
constexpr ULONG kRegularFirst = 6;
constexpr ULONG kRegularLast = 13;
constexpr SHORT kRegularBase = SHORT(kPointerSteps.Address[kRegularFirst - 1] - 4);

constexpr bool RegularStepsAreEven() {
    for (ULONG p = kRegularFirst; p <= kRegularLast; ++p) {
        if (kPointerSteps.Address[p - 1] != kRegularBase + 4 * int(p - kRegularFirst + 1) ||
            kPointerSteps.UngroupedBits[p - 1] != 1) {
            return false;
        }
    }
    return true;
}
static_assert(RegularStepsAreEven());

// A trial's mantissa costs summed per vector lane in 16 bits (a block has at
// most 912 mantissas of at most 16 bits): the ungrouped bits, and the
// pointer-1, -2 and -4 mantissas counted.
struct AC3_TRIAL_SUMS {
    __m128i Bits = _mm_setzero_si128();
    __m128i Ones = _mm_setzero_si128();
    __m128i Twos = _mm_setzero_si128();
    __m128i Fours = _mm_setzero_si128();
};

// Adds the costs of a channel's runs at a trial offset, eight runs at a
// time, and with Pointers stores each run's pointer. A run's address is its
// PSD / 32 less its band's mask / 32 ((psd - mask) >> 5 is exact, both being
// multiples of 32); mask - snroffset - floor stays within 16 bits. Addresses
// below 0 reach no step and above 63 every step, which is the table's clamp.
// Padding runs have no bins and cost nothing.
void AddRunCosts(const SHORT* Psd, const SHORT* Mask, const SHORT* Bins, ULONG Count, LONG Offset, AC3_TRIAL_SUMS& Sums,
                 UCHAR* Pointers) {
    const __m128i shift = _mm_set1_epi16(SHORT(-int(Offset) * 4 - kFloor));
    const __m128i keep = _mm_set1_epi16(0x1FE0);
    const __m128i floor = _mm_set1_epi16(kFloor / 32);
    const __m128i zero = _mm_setzero_si128();
    for (ULONG r = 0; r < Count; r += 8) {
        __m128i level = _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Mask + r)), shift);
        level = _mm_add_epi16(_mm_srai_epi16(_mm_and_si128(_mm_max_epi16(level, zero), keep), 5), floor);
        const __m128i address = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Psd + r)), level);
        const __m128i bins = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Bins + r));

        // Steps 6..13 at once, then the irregular ones.
        const __m128i regular =
            _mm_min_epi16(_mm_max_epi16(_mm_srai_epi16(_mm_sub_epi16(address, _mm_set1_epi16(kRegularBase)), 2), zero),
                          _mm_set1_epi16(kRegularLast - kRegularFirst + 1));
        __m128i bits = regular;
        __m128i pointer = regular;
        // Each step reached adds its bits and one to the pointer.
        const auto reach = [&](ULONG step) {
            const __m128i reached = _mm_cmpgt_epi16(address, _mm_set1_epi16(SHORT(kPointerSteps.Address[step] - 1)));
            bits = _mm_add_epi16(bits, _mm_and_si128(reached, _mm_set1_epi16(kPointerSteps.UngroupedBits[step])));
            pointer = _mm_sub_epi16(pointer, reached);
            return reached;
        };
        const __m128i atLeast1 = reach(0);
        const __m128i atLeast2 = reach(1);
        const __m128i atLeast3 = reach(2);
        const __m128i atLeast4 = reach(3);
        const __m128i atLeast5 = reach(4);
        reach(13);
        reach(14);
        Sums.Bits = _mm_add_epi16(Sums.Bits, _mm_mullo_epi16(bits, bins));
        Sums.Ones = _mm_add_epi16(Sums.Ones, _mm_and_si128(_mm_andnot_si128(atLeast2, atLeast1), bins));
        Sums.Twos = _mm_add_epi16(Sums.Twos, _mm_and_si128(_mm_andnot_si128(atLeast3, atLeast2), bins));
        Sums.Fours = _mm_add_epi16(Sums.Fours, _mm_and_si128(_mm_andnot_si128(atLeast5, atLeast4), bins));
        if (Pointers) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(Pointers + r), _mm_packus_epi16(pointer, zero));
        }
    }
}

ULONG SumLanes(__m128i Sums) {
    Sums = _mm_madd_epi16(Sums, _mm_set1_epi16(1));
    Sums = _mm_add_epi32(Sums, _mm_shuffle_epi32(Sums, _MM_SHUFFLE(1, 0, 3, 2)));
    Sums = _mm_add_epi32(Sums, _mm_shuffle_epi32(Sums, _MM_SHUFFLE(2, 3, 0, 1)));
    return ULONG(_mm_cvtsi128_si32(Sums));
}

// 2^e for the exponents 0-24: scaling by them is exact.
struct AC3_POWERS {
    double Value[25];
};

constexpr AC3_POWERS MakePowers() {
    AC3_POWERS t{};
    for (int e = 0; e < 25; ++e) {
        t.Value[e] = double(1u << e);
    }
    return t;
}

constexpr AC3_POWERS kPowersOfTwo = MakePowers();

ULONG TrialBits(const AC3_TRIAL_SUMS& Sums) {
    const ULONG ones = SumLanes(Sums.Ones);
    const ULONG twos = SumLanes(Sums.Twos);
    const ULONG fours = SumLanes(Sums.Fours);
    return SumLanes(Sums.Bits) + (ones + 2) / 3 * 5 + (twos + 2) / 3 * 7 + (fours + 1) / 2 * 7;
}

// A mantissa as its value rounded to the nearest step of 2^-(Bits-1): the
// top Bits bits of floor((m + 2^-Bits) 32768) in 16-bit two's complement.
ULONG AsymmetricCode(double m, ULONG Bits) {
    const double scaled = (m + 1.0 / double(1u << Bits)) * 32768.0;
    int v = int(scaled);  // |scaled| < 2^16, so the truncation is exact
    v -= double(v) > scaled ? 1 : 0;
    v = v > 32767 ? 32767 : v < -32768 ? -32768 : v;
    return ULONG(v >> (16 - Bits)) & ((1u << Bits) - 1);
}

// The codes of Count mantissas c[k] * Scale of one width, two at a time
// with the scalar arithmetic in each lane; each code carries its width in
// bits 16 and up. Returns the next free code.
ULONG* AsymmetricCodes(const double* c, ULONG Count, double Scale, ULONG Bits, ULONG* Codes) {
    const __m128d scale = _mm_set1_pd(Scale);
    const __m128d step = _mm_set1_pd(1.0 / double(1u << Bits));
    const __m128d full = _mm_set1_pd(32768.0);
    const __m128i shift = _mm_cvtsi32_si128(int(16 - Bits));
    const __m128i keep = _mm_set1_epi16(SHORT((1u << Bits) - 1));
    const __m128i width = _mm_set1_epi16(SHORT(Bits));
    ULONG k = 0;
    for (; k + 2 <= Count; k += 2) {
        const __m128d scaled = _mm_mul_pd(_mm_add_pd(_mm_mul_pd(_mm_loadu_pd(c + k), scale), step), full);
        __m128i v = _mm_cvttpd_epi32(scaled);
        const __m128d above = _mm_cmpgt_pd(_mm_cvtepi32_pd(v), scaled);
        v = _mm_add_epi32(v, _mm_shuffle_epi32(_mm_castpd_si128(above), _MM_SHUFFLE(3, 3, 2, 0)));
        const __m128i code = _mm_and_si128(_mm_sra_epi16(_mm_packs_epi32(v, v), shift), keep);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(Codes), _mm_unpacklo_epi16(code, width));
        Codes += 2;
    }
    if (k < Count) {
        *Codes++ = Bits << 16 | AsymmetricCode(c[k] * Scale, Bits);
    }
    return Codes;
}

// The levels 0..Levels-1 of Count mantissas c[k] * Scale of a symmetric
// quantiser, two at a time with the scalar arithmetic in each lane.
void SymmetricLevels(const double* c, ULONG Count, double Scale, int Levels, SHORT* Level) {
    const __m128d scale = _mm_set1_pd(Scale);
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d levels = _mm_set1_pd(double(Levels));
    const __m128i top = _mm_set1_epi16(SHORT(Levels - 1));
    const __m128i zero = _mm_setzero_si128();
    for (ULONG k = 0; k < Count; k += 2) {
        const __m128d m = _mm_mul_pd(_mm_loadu_pd(c + k), scale);
        __m128i q = _mm_cvttpd_epi32(_mm_mul_pd(_mm_add_pd(_mm_mul_pd(m, half), half), levels));
        q = _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(q, q), zero), top);
        *reinterpret_cast<int*>(Level + k) = _mm_cvtsi128_si32(q);
    }
}

int LowCompensation(int a, int b0, int b1, ULONG bin) {
    if (bin < 7) {
        if (b0 + 256 == b1) {
            return 384;
        }
        return b0 > b1 ? (a - 64 > 0 ? a - 64 : 0) : a;
    }
    if (bin < 20) {
        if (b0 + 256 == b1) {
            return 320;
        }
        return b0 > b1 ? (a - 64 > 0 ? a - 64 : 0) : a;
    }
    return a - 128 > 0 ? a - 128 : 0;
}

inline int Max(int a, int b) {
    return a > b ? a : b;
}

}  // namespace

AC3_ENCODE_RESULT CAc3Encoder::EncodeAudioBlock(AC3_ENCODE_PARAMS* Params) {
    const ULONG block = m_BlockIndex;
    m_BlockIndex = (block + 1) % AC3_BLOCKS_PER_FRAME;
    if (block == 0) {
        if (!m_bInitialised) {
            ResetHistory();
            m_bInitialised = TRUE;
        }
        m_ulStatus = Configure(Params->ModeWord, Params->BsiWord);
        m_pFrame = Params->pOutput;
        m_BitPosition = 0;
        m_Accumulator = 0;
        m_AccumulatedBits = 0;
        m_Carry = 0;
    }
    if (m_ulStatus != AC3_STATUS_OK) {
        return {m_ulStatus, 0};
    }

    Analyse(*Params, block);
    IntegrateBands(m_FullChannelMap, m_FullChannels, m_EndMantissa);
    for (ULONG i = 0; i < m_FullChannels; ++i) {
        ComputeMask(m_FullChannelMap[i]);
    }
    if (m_bLfeOn) {
        const UCHAR lfe = AC3_ENCODER_CHANNELS - 1;
        IntegrateBands(&lfe, 1, AC3_LFE_END_MANTISSA);
        ComputeMask(lfe);
    }

    const LONG side = LONG(SideInformationBits(block));
    if (block == 0) {
        // Sync information (40 bits) and the BSI (25 bits, +2 per mix level or
        // surround mode field).
        m_HeaderBits =
            40 + 25 + ((m_Acmod & 1) && m_Acmod != 1 ? 2 : 0) + (m_Acmod & 4 ? 2 : 0) + (m_Acmod == 2 ? 2 : 0);
        const LONG audio = 16 * AC3_FRAME_WORDS - LONG(m_HeaderBits) - 18;
        const LONG share = (audio - 47) / 6;
        const LONG rest = audio - 6 * share - 47;
        for (LONG b = 0; b < AC3_BLOCKS_PER_FRAME; ++b) {
            m_BlockBudget[b] = share + (b < rest ? 1 : 0) + (b == 3 ? 47 : 0);
        }
        if (share <= side) {
            DbgPrint("[CAc3Encoder::EncodeAudioBlock] budget %ld cannot hold %ld side bits\n", share, side);
            m_ulStatus = AC3_STATUS_BUDGET_TOO_SMALL;
            return {m_ulStatus, 0};
        }
        WriteHeader();
    }

    WriteBlock(block, m_BlockBudget[block] + m_Carry - side);
    if (block == 3) {
        SetCrc1();
    }
    if (block == AC3_BLOCKS_PER_FRAME - 1) {
        FinishFrame();
    }
    Params->FrameWords = m_BitPosition / 16;
    return {AC3_STATUS_OK, m_BitPosition / 16};
}

void CAc3Encoder::IntegrateBands(const UCHAR* Channels, ULONG Count, ULONG End) {
    for (ULONG c = 0; c < Count; ++c) {
        const UCHAR* exps = m_State[Channels[c]].Exponents;
        SHORT* psd = m_Psd[Channels[c]];
        for (ULONG bin = 0; bin < End; ++bin) {
            psd[bin] = SHORT(3072 - (exps[bin] << 7));
        }
    }
    // Band PSD by log-addition of the bins of each band. Each step waits on
    // the one before, so the channels take their steps in turn.
    const ULONG bandEnd = g_Ac3BinBands.Band[End - 1] + 1;
    for (ULONG band = 0; band < bandEnd; ++band) {
        const ULONG first = g_Ac3BandStart[band];
        const ULONG last = g_Ac3BandStart[band + 1] < End ? g_Ac3BandStart[band + 1] : End;
        int sum[AC3_FULL_CHANNELS_MAX];
        for (ULONG c = 0; c < Count; ++c) {
            sum[c] = m_Psd[Channels[c]][first];
        }
        for (ULONG bin = first + 1; bin < last; ++bin) {
            for (ULONG c = 0; c < Count; ++c) {
                const int psd = m_Psd[Channels[c]][bin];
                const int difference = sum[c] - psd;
                const int address = (difference < 0 ? -difference : difference) >> 1;
                sum[c] = Max(sum[c], psd) + m_LogAdd[address > 255 ? 255 : address];
            }
        }
        for (ULONG c = 0; c < Count; ++c) {
            m_BandPsd[Channels[c]][band] = sum[c];
        }
    }
}

void CAc3Encoder::ComputeMask(ULONG Channel) {
    const bool lfe = Channel == AC3_ENCODER_CHANNELS - 1;
    const ULONG end = lfe ? AC3_LFE_END_MANTISSA : m_EndMantissa;
    const SHORT* psd = m_Psd[Channel];
    const int* bandPsd = m_BandPsd[Channel];
    const ULONG bandEnd = g_Ac3BinBands.Band[end - 1] + 1;

    // Excitation: fast and slow leaks with low-frequency compensation.
    int excite[AC3_BANDS];
    int lowComp = LowCompensation(0, bandPsd[0], bandPsd[1], 0);
    excite[0] = bandPsd[0] - kFastGain - lowComp;
    lowComp = LowCompensation(lowComp, bandPsd[1], bandPsd[2], 1);
    excite[1] = bandPsd[1] - kFastGain - lowComp;
    ULONG begin = 7;
    int fastLeak = 0;
    int slowLeak = 0;
    for (ULONG bin = 2; bin < 7; ++bin) {
        const bool lfeTop = bandEnd == 7 && bin == 6;
        if (!lfeTop) {
            lowComp = LowCompensation(lowComp, bandPsd[bin], bandPsd[bin + 1], bin);
        }
        fastLeak = bandPsd[bin] - kFastGain;
        slowLeak = bandPsd[bin] - kSlowGain;
        excite[bin] = fastLeak - lowComp;
        if (!lfeTop && bandPsd[bin] <= bandPsd[bin + 1]) {
            begin = bin + 1;
            break;
        }
    }
    const ULONG lowEnd = bandEnd < 22 ? bandEnd : 22;
    for (ULONG bin = begin; bin < lowEnd; ++bin) {
        if (!(bandEnd == 7 && bin == 6)) {
            lowComp = LowCompensation(lowComp, bandPsd[bin], bandPsd[bin + 1], bin);
        }
        fastLeak = Max(fastLeak - kFastDecay, bandPsd[bin] - kFastGain);
        slowLeak = Max(slowLeak - kSlowDecay, bandPsd[bin] - kSlowGain);
        excite[bin] = Max(fastLeak - lowComp, slowLeak);
    }
    for (ULONG bin = 22; bin < bandEnd; ++bin) {
        fastLeak = Max(fastLeak - kFastDecay, bandPsd[bin] - kFastGain);
        slowLeak = Max(slowLeak - kSlowDecay, bandPsd[bin] - kSlowGain);
        excite[bin] = Max(fastLeak, slowLeak);
    }

    SHORT mask[AC3_BANDS];
    for (ULONG band = 0; band < bandEnd; ++band) {
        int e = excite[band];
        if (bandPsd[band] < kDbPerBit) {
            e += (kDbPerBit - bandPsd[band]) >> 2;
        }
        mask[band] = SHORT(Max(e, g_Ac3HearingThreshold[band]));
    }

    // Runs of bins sharing band and exponent share their pointer in every
    // trial; the grouped exponent strategies make them long. A run starts at
    // bin 0, at each band's first bin and wherever the exponent changes,
    // found sixteen bins at a time (end <= 181 keeps the loads inside the
    // exponents).
    const UCHAR* exps = m_State[Channel].Exponents;
    USHORT starts[AC3_RUN_SLOTS + 1];
    ULONG count = 1;
    starts[0] = 0;
    __m128i previous = _mm_setzero_si128();
    for (ULONG base = 0; base < end; base += 16) {
        const __m128i current = _mm_loadu_si128(reinterpret_cast<const __m128i*>(exps + base));
        const __m128i before = _mm_or_si128(_mm_slli_si128(current, 1), _mm_srli_si128(previous, 15));
        previous = current;
        ULONG changed = ~ULONG(_mm_movemask_epi8(_mm_cmpeq_epi8(current, before))) & 0xFFFF;
        changed |= kBandStartBits.Bits[base / 16];
        changed &= end - base >= 16 ? 0xFFFF : (1u << (end - base)) - 1;
        changed &= base == 0 ? ~1u : ~0u;
        for (; changed; changed &= changed - 1) {
            starts[count++] = USHORT(base + ULONG(std::countr_zero(changed)));
        }
    }
    starts[count] = USHORT(end);
    SHORT* runPsd = m_RunPsd[Channel];
    SHORT* runMask = m_RunMask[Channel];
    SHORT* runBins = m_RunBins[Channel];
    for (ULONG r = 0; r < count; ++r) {
        const ULONG first = starts[r];
        runPsd[r] = SHORT(psd[first] >> 5);
        runMask[r] = mask[g_Ac3BinBands.Band[first]];
        runBins[r] = SHORT(starts[r + 1] - first);
    }
    m_RunCount[Channel] = count;
    for (; count % 8; ++count) {
        runPsd[count] = 0;
        runMask[count] = 0;
        runBins[count] = 0;
    }
}

ULONG CAc3Encoder::CountMantissaBits(LONG Offset) {
    AC3_TRIAL_SUMS sums;
    const ULONG channels = m_FullChannels + (m_bLfeOn ? 1 : 0);
    for (ULONG i = 0; i < channels; ++i) {
        const ULONG ch = i < m_FullChannels ? m_FullChannelMap[i] : AC3_ENCODER_CHANNELS - 1;
        AddRunCosts(m_RunPsd[ch], m_RunMask[ch], m_RunBins[ch], m_RunCount[ch], Offset, sums, nullptr);
    }
    return TrialBits(sums);
}

ULONG CAc3Encoder::ApplyPointers(LONG Offset) {
    AC3_TRIAL_SUMS sums;
    const ULONG channels = m_FullChannels + (m_bLfeOn ? 1 : 0);
    for (ULONG i = 0; i < channels; ++i) {
        const ULONG ch = i < m_FullChannels ? m_FullChannelMap[i] : AC3_ENCODER_CHANNELS - 1;
        if (Offset == kZeroAllocation) {
            RtlZeroMemory(m_RunPointer[ch], m_RunCount[ch]);
            continue;
        }
        AddRunCosts(m_RunPsd[ch], m_RunMask[ch], m_RunBins[ch], m_RunCount[ch], Offset, sums, m_RunPointer[ch]);
    }
    return TrialBits(sums);
}

LONG CAc3Encoder::SearchSnrOffset(LONG Budget) {
    LONG best = kZeroAllocation;
    LONG low;
    LONG high;
    LONG trial;
    if (LONG(CountMantissaBits(-112)) <= Budget) {
        best = low = -112;
        high = 16;
        trial = -48;
    } else {
        low = -240;
        high = -112;
        trial = -176;
    }
    for (int step = 0; step < 7; ++step) {
        if (LONG(CountMantissaBits(trial)) <= Budget) {
            best = low = trial;
        } else {
            high = trial;
        }
        if (high - low == 1) {
            break;
        }
        trial = (low + high) / 2;
        if (trial <= low) {
            trial = low + 1;
        } else if (trial >= high) {
            trial = high - 1;
        }
    }
    return best;
}

ULONG CAc3Encoder::SideInformationBits(ULONG Block) const {
    const ULONG n = m_FullChannels;
    const ULONG lfe = m_bLfeOn ? 1 : 0;
    ULONG bits = 2 * n + 2 + (Block == 0 ? 1 : 0);
    if (m_Acmod == 2) {
        bits += 1 + (Block == 0 ? 4 : 0);
    }
    bits += 2 * n + lfe + 6 * n;
    for (ULONG i = 0; i < n; ++i) {
        bits += 6 + 7 * ((m_GroupCount[m_FullChannelMap[i]] + 2) / 3);
    }
    bits += lfe * 18;
    bits += 1 + (Block == 0 ? 11 : 0);
    bits += 7 * n + 7 + 7 * lfe;
    return bits + 2;
}

void CAc3Encoder::PutBits(ULONG Value, ULONG Bits) {
    // Whole words leave the accumulator as soon as they fill; fewer than 16
    // bits stay in it between calls.
    m_Accumulator = (m_Accumulator << Bits) | (Value & ((1u << Bits) - 1));
    m_AccumulatedBits += Bits;
    m_BitPosition += Bits;
    if (m_AccumulatedBits >= 16) {
        m_AccumulatedBits -= 16;
        m_pFrame[(m_BitPosition - m_AccumulatedBits) / 16 - 1] = USHORT(m_Accumulator >> m_AccumulatedBits);
    }
}

void CAc3Encoder::WriteHeader() {
    PutBits(0x0B77, 16);
    PutBits(0, 16);  // crc1, set after block 3
    PutBits(0, 2);   // fscod: 48 kHz
    PutBits(36, 6);  // frmsizecod: 640 kbit/s
    PutBits(4, 5);   // bsid
    PutBits(0, 3);   // bsmod: complete main
    PutBits(m_Acmod, 3);
    if ((m_Acmod & 1) && m_Acmod != 1) {
        PutBits(0, 2);  // cmixlev
    }
    if (m_Acmod & 4) {
        PutBits(0, 2);  // surmixlev
    }
    if (m_Acmod == 2) {
        PutBits(m_Dsurmod, 2);
    }
    PutBits(m_bLfeOn, 1);
    PutBits(m_Dialnorm, 5);
    PutBits(0, 4);  // compre, langcode, audprodie, copyrightb
    PutBits(1, 1);  // origbs
    PutBits(0, 3);  // timecod1e, timecod2e, addbsie
}

void CAc3Encoder::WriteBlock(ULONG Block, LONG Budget) {
    m_lSnrOffset = SearchSnrOffset(Budget);
    const ULONG mantissaBits = ApplyPointers(m_lSnrOffset);
    const ULONG n = m_FullChannels;
    const ULONG lfeChannel = AC3_ENCODER_CHANNELS - 1;

    for (ULONG i = 0; i < n; ++i) {
        PutBits(m_State[m_FullChannelMap[i]].ShortBlock, 1);
    }
    for (ULONG i = 0; i < n; ++i) {
        PutBits(m_State[m_FullChannelMap[i]].Dither, 1);
    }
    PutBits(0, 1);  // dynrnge
    if (Block == 0) {
        PutBits(1, 1);  // cplstre
        PutBits(0, 1);  // cplinu
    } else {
        PutBits(0, 1);
    }
    if (m_Acmod == 2) {
        if (Block == 0) {
            PutBits(1, 1);  // rematstr
            PutBits(0, 4);  // rematflg of the four bands
        } else {
            PutBits(0, 1);
        }
    }
    for (ULONG i = 0; i < n; ++i) {
        PutBits(m_State[m_FullChannelMap[i]].ExponentStrategy, 2);
    }
    if (m_bLfeOn) {
        PutBits(1, 1);
    }
    for (ULONG i = 0; i < n; ++i) {
        PutBits(m_ChannelBandwidthCode, 6);
    }
    const ULONG channels = n + (m_bLfeOn ? 1 : 0);
    for (ULONG i = 0; i < channels; ++i) {
        const ULONG ch = i < n ? m_FullChannelMap[i] : lfeChannel;
        PutBits(m_State[ch].Exponents[0], 4);
        const UCHAR* d = m_Differences[ch];
        const ULONG groups = m_GroupCount[ch];
        for (ULONG g = 0; g < groups; g += 3) {
            const ULONG u = d[g];
            const ULONG v = g + 1 < groups ? d[g + 1] : 0;
            const ULONG w = g + 2 < groups ? d[g + 2] : 0;
            PutBits(25 * u + 5 * v + w, 7);
        }
        if (i < n) {
            PutBits(0, 2);  // gainrng
        }
    }
    if (Block == 0) {
        PutBits(1, 1);  // baie
        PutBits(kSlowDecayCode, 2);
        PutBits(kFastDecayCode, 2);
        PutBits(kSlowGainCode, 2);
        PutBits(kDbPerBitCode, 2);
        PutBits(kFloorCode, 3);
    } else {
        PutBits(0, 1);
    }
    ULONG coarse = 0;
    ULONG fine = 0;
    if (m_lSnrOffset != kZeroAllocation) {
        coarse = ULONG(m_lSnrOffset + 240) / 16;
        fine = ULONG(m_lSnrOffset + 240) % 16;
    }
    PutBits(1, 1);  // snroffste
    PutBits(coarse, 6);
    for (ULONG i = 0; i < channels; ++i) {
        PutBits(fine, 4);
        PutBits(kFastGainCode, 3);
    }
    PutBits(0, 1);  // deltbaie

    LONG left = Budget - LONG(mantissaBits);
    if (left >= 9) {
        ULONG skip = ULONG(left - 9) / 8;
        skip = skip > 511 ? 511 : skip;
        PutBits(1, 1);
        PutBits(skip, 9);
        for (ULONG i = 0; i < skip; ++i) {
            PutBits(0, 8);
        }
        left -= LONG(9 + 8 * skip);
    } else {
        PutBits(0, 1);
    }
    WriteMantissas();
    m_Carry = left;
}

void CAc3Encoder::WriteMantissas() {
    // Pointers 1, 2 and 4 pack 3, 3 and 2 mantissas into one code, sent where
    // the group's first mantissa falls; groups run across channels. The
    // codes (with their widths above bit 16) are made first, in transmission
    // order, then written in one pass.
    const ULONG members[5] = {0, 3, 3, 0, 2};
    ULONG open[5] = {};    // entry of each pointer's open group
    ULONG filled[5] = {};  // its members so far
    ULONG group[5] = {};   // and its code so far
    ULONG* codes = m_Codes;
    const ULONG channels = m_FullChannels + (m_bLfeOn ? 1 : 0);
    for (ULONG i = 0; i < channels; ++i) {
        const ULONG ch = i < m_FullChannels ? m_FullChannelMap[i] : AC3_ENCODER_CHANNELS - 1;
        const AC3_CHANNEL_STATE& state = m_State[ch];
        const double* c = m_Coefficients[ch];
        const ULONG runs = m_RunCount[ch];
        // A run's bins share pointer and exponent.
        for (ULONG r = 0, first = 0; r < runs; first += ULONG(m_RunBins[ch][r]), ++r) {
            const ULONG p = m_RunPointer[ch][r];
            if (p == 0) {
                continue;
            }
            const ULONG last = first + ULONG(m_RunBins[ch][r]);
            const double scale = kPowersOfTwo.Value[state.Exponents[first]];
            const ULONG bits = kMantissaBits[p];
            if (p > 5) {
                codes = AsymmetricCodes(c + first, last - first, scale, bits, codes);
                continue;
            }
            const int levels = kLevels[p];
            SHORT* level = m_Levels;
            SymmetricLevels(c + first, last - first, scale, levels, level);
            if (p == 3 || p == 5) {
                for (ULONG k = 0; k < last - first; ++k) {
                    *codes++ = bits << 16 | ULONG(level[k]);
                }
                continue;
            }
            // Finish the group left open, then whole groups, then open the
            // next with what remains.
            const ULONG n = last - first;
            ULONG k = 0;
            for (; filled[p] && k < n; ++k) {
                group[p] = group[p] * ULONG(levels) + ULONG(level[k]);
                if (++filled[p] == members[p]) {
                    m_Codes[open[p]] = bits << 16 | group[p];
                    filled[p] = 0;
                }
            }
            if (members[p] == 3) {
                for (; k + 3 <= n; k += 3) {
                    *codes++ = bits << 16 | ULONG((level[k] * levels + level[k + 1]) * levels + level[k + 2]);
                }
            } else {
                for (; k + 2 <= n; k += 2) {
                    *codes++ = bits << 16 | ULONG(level[k] * levels + level[k + 1]);
                }
            }
            if (k < n) {
                open[p] = ULONG(codes - m_Codes);
                *codes++ = 0;
                group[p] = 0;
                for (; k < n; ++k) {
                    group[p] = group[p] * ULONG(levels) + ULONG(level[k]);
                    ++filled[p];
                }
            }
        }
    }
    // A group left open takes the middle level for its missing members.
    const ULONG middle[5] = {0, 1, 2, 0, 5};
    const ULONG grouped[3] = {1, 2, 4};
    for (ULONG p : grouped) {
        if (filled[p]) {
            for (; filled[p] < members[p]; ++filled[p]) {
                group[p] = group[p] * ULONG(kLevels[p]) + middle[p];
            }
            m_Codes[open[p]] = kMantissaBits[p] << 16 | group[p];
        }
    }
    const ULONG count = ULONG(codes - m_Codes);

    // Without a branch on the fill: the word under way is stored after every
    // code and kept only once it is whole (a later store or PutBits
    // overwrites it; the frame's CRC words always follow the mantissas).
    ULONGLONG accumulator = m_Accumulator;
    ULONG accumulated = m_AccumulatedBits;
    ULONG word = (m_BitPosition - accumulated) / 16;
    ULONG written = 0;
    for (ULONG i = 0; i < count; ++i) {
        const ULONG bits = m_Codes[i] >> 16;
        accumulator = accumulator << bits | (m_Codes[i] & 0xFFFF);
        accumulated += bits;
        written += bits;
        const ULONG whole = accumulated >= 16 ? 16 : 0;
        accumulated -= whole;
        m_pFrame[word] = USHORT(accumulator >> accumulated);
        word += whole / 16;
    }
    m_Accumulator = accumulator;
    m_AccumulatedBits = accumulated;
    m_BitPosition += written;
}

void CAc3Encoder::FinishFrame() {
    // Block 5's leftover pads the frame; then auxdatae, crcrsv and crc2.
    for (LONG left = m_Carry; left > 0; left -= 16) {
        PutBits(0, left > 16 ? 16 : ULONG(left));
    }
    m_Carry = 0;
    PutBits(0, 2);
    USHORT crc = 0;
    for (ULONG w = kFiveEighthsWords; w < AC3_FRAME_WORDS - 1; ++w) {
        const USHORT word = m_pFrame[w];
        crc = USHORT((crc << 8) ^ m_CrcTable[((crc >> 8) ^ (word >> 8)) & 0xFF]);
        crc = USHORT((crc << 8) ^ m_CrcTable[((crc >> 8) ^ word) & 0xFF]);
    }
    PutBits(crc, 16);
}

void CAc3Encoder::SetCrc1() {
    // crc1 makes the CRC of words 1..799 zero. With R the CRC of words
    // 2..799, crc1 * x^(16 * 799) = R (mod the generator), so crc1 is R
    // divided by x once per bit of those 799 words.
    USHORT crc = 0;
    for (ULONG w = 2; w < kFiveEighthsWords; ++w) {
        const USHORT word = m_pFrame[w];
        crc = USHORT((crc << 8) ^ m_CrcTable[((crc >> 8) ^ (word >> 8)) & 0xFF]);
        crc = USHORT((crc << 8) ^ m_CrcTable[((crc >> 8) ^ word) & 0xFF]);
    }
    USHORT crc1 = 0;
    for (ULONG bit = 0; bit < 16; ++bit) {
        crc1 ^= crc >> bit & 1 ? kCrc1Division.Basis[bit] : 0;
    }
    m_pFrame[1] = crc1;
}
