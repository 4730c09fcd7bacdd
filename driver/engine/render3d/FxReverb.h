// The environment reverb: a four-line feedback-delay network with early
// reflections, driven by the 17-column reverb parameter block and its change
// bits, rendering four outputs (front left, front right, rear left, rear
// right).
#pragma once

#include <ntddk.h>

// One row of reverb parameters (68 bytes); column n changes with bit 1 << n.
typedef struct _FX_REVERB_PARAMS {
    LONG Room;                   // 0, millibels
    LONG RoomHF;                 // 1, millibels
    FLOAT RoomRolloffFactor;     // 2
    FLOAT DecayTime;             // 3, seconds
    FLOAT DecayHFRatio;          // 4
    FLOAT DecayHFLimit;          // 5
    LONG Reflections;            // 6, millibels
    FLOAT ReflectionsDelay;      // 7, seconds
    LONG Reverb;                 // 8, millibels
    FLOAT ReverbDelay;           // 9, seconds
    FLOAT EnvironmentSize;       // 10, metres
    FLOAT EnvironmentDiffusion;  // 11, 0..1
    FLOAT AirAbsorptionHF;       // 12, millibels
    FLOAT HFReference;           // 13, Hz
    FLOAT ModulationA;           // 14
    FLOAT ModulationB;           // 15
    ULONG Flags;                 // 16
} FX_REVERB_PARAMS, *PFX_REVERB_PARAMS;
static_assert(sizeof(FX_REVERB_PARAMS) == 68, "a reverb parameter row is 68 bytes");

#define FX_REVERB_COLUMN(n)      (1u << (n))
#define FX_REVERB_ALL_COLUMNS    0x1FFFFu
#define FX_REVERB_REINIT_TAPS    0x100000u  // re-place the early reflections
#define FX_REVERB_OUTPUT_GAINS   0x200000u  // recompute the line mix
#define FX_REVERB_CHANGE_DEFAULT 0x31FFFFu

#define FX_REVERB_LINES 4

// Init's failure when a buffer cannot be allocated.
#define FX_REVERB_NO_MEMORY 5

class CFxReverbCore {
public:
    CFxReverbCore();
    virtual ~CFxReverbCore();
    CFxReverbCore(const CFxReverbCore&) = delete;
    CFxReverbCore& operator=(const CFxReverbCore&) = delete;

    // Sizes the rings for Rate and Block and seeds the jitter from the
    // system time. 0, or FX_REVERB_NO_MEMORY with nothing kept.
    virtual ULONG Init(ULONG Rate, ULONG Mode, ULONG Block);
    virtual VOID Free();
    // Consumes the change bits it acts on and writes the rest back.
    virtual VOID SetParams(const FX_REVERB_PARAMS* Params, ULONG* ChangeBits);
    virtual VOID Reset();
    virtual VOID Write(const FLOAT* Left, const FLOAT* Right, BOOL HasInput);
    virtual VOID Inject();
    virtual VOID Decay();
    virtual VOID Fetch();
    virtual VOID ReadStereo(FLOAT* Left, FLOAT* Right);
    virtual VOID ReadQuad(FLOAT* Out1, FLOAT* Out2, FLOAT* Out3, FLOAT* Out4, BOOL Accumulate);

    // Replaces the time-based seed, so that a run's taps and gains repeat.
    VOID Seed(ULONG Value) { m_ulRandom = Value; }

    ULONG Rate() const { return m_ulRate; }
    ULONG Block() const { return m_ulBlock; }
    ULONG RingSize() const { return m_ulRingSize; }
    ULONG TailBlocks() const { return m_ulTailBlocks; }
    ULONG TailCountdown() const { return m_ulTailCountdown; }

    static PVOID operator new(size_t Size) noexcept;
    static VOID operator delete(PVOID Block);

protected:
    struct FX_REVERB_LINE {
        FLOAT* Buffer;
        FLOAT* Scratch;
        FLOAT EarlyGainLeft;
        FLOAT EarlyGainRight;
        FLOAT InjectionGain;
        FLOAT DecayGain;
    };

    // Jitter in [-0.05, 0.05].
    DOUBLE Jitter();

    ULONG m_ulFlagsSeen;
    ULONG m_ulRate;
    ULONG m_ulMode;
    ULONG m_ulBlock;
    LONG m_lLines;
    ULONG m_ulTailBlocks;
    ULONG m_ulTailCountdown;
    // Whether the block being processed renders (input, or a running tail).
    BOOL m_bActive;
    ULONG m_ulRingSize;
    ULONG m_ulWritePosition;
    ULONG m_ulLineSize;
    FLOAT* m_pRings;  // left ring, then right ring
    // One early reflection per line from each input ring.
    ULONG m_EarlyLeft[FX_REVERB_LINES];
    ULONG m_EarlyRight[FX_REVERB_LINES];
    ULONG m_LateTaps[FX_REVERB_LINES];
    ULONG m_ulLineWritePosition;
    ULONG m_LineReadPositions[FX_REVERB_LINES];
    FX_REVERB_LINE m_Lines[FX_REVERB_LINES];
    FLOAT m_MixGains[2];
    ULONG m_ulRandom;
};

class CFxReverb : public CFxReverbCore {
public:
    VOID SetParams(const FX_REVERB_PARAMS* Params, ULONG* ChangeBits) override;
    VOID Write(const FLOAT* Left, const FLOAT* Right, BOOL HasInput) override;
    VOID Inject() override;
    VOID Decay() override;
    VOID Fetch() override;
    VOID ReadStereo(FLOAT* Left, FLOAT* Right) override;
    VOID ReadQuad(FLOAT* Out1, FLOAT* Out2, FLOAT* Out3, FLOAT* Out4, BOOL Accumulate) override;

    // One block: the input (HasInput FALSE: silence), the four outputs
    // written or, with Accumulate, added. TRUE while the block rang.
    BOOL Process(const FLOAT* Left, const FLOAT* Right, BOOL HasInput, FLOAT* Out1, FLOAT* Out2, FLOAT* Out3,
                 FLOAT* Out4, BOOL Accumulate);
};
