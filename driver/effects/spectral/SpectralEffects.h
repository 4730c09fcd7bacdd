// The spectral effects: multichannel-to-stereo renderers for headphones
// (CFxSpectralA, a partitioned frequency-domain convolution with a diffusion
// reverb) and speakers (CFxSpectralB, short FIR filters with cross-feed), and
// their centre (CSpectralCore2) and harmonics (CSpectralCore1) sub-stages.
#pragma once

#include <ntddk.h>

#include "FxAlgorithms.h"
#include "SpectralDsp.h"

class CFxParams;

#define SPECTRAL_INIT_A     0x10001000u
#define SPECTRAL_INIT_B     0x20002000u
#define SPECTRAL_INIT_CORE1 0x30003000u
#define SPECTRAL_INIT_CORE2 0x40004000u

// Adds harmonics to a stereo block, then high-passes and limits it.
class CSpectralCore1 {
public:
    VOID Reset(ULONG Scale24);
    // Strengths clamped to 0..2; p1 drives the left side, p2 the right.
    VOID SetStrength(FLOAT P1, FLOAT P2);
    VOID Process(const float* InLeft, const float* InRight, float* OutLeft, float* OutRight);

    ULONG m_ulInitWord;

private:
    ULONG m_ulScale24;
    ULONG m_ulLimit;
    FLOAT m_fP[2];
    SPECTRAL_IIR m_LowPass4[2], m_HighPassB[2], m_LowPassB[2], m_HighPassOut[2];
    float m_History[2][SPECTRAL_HISTORY];
    SPECTRAL_LIMITER m_Limiter;
};

// Derives a centre signal from the common part of two inputs.
class CSpectralCore2 {
public:
    VOID Reset(ULONG Scale24);
    VOID SetStrength(FLOAT Strength);  // clamped to 0..2
    // A and B are consumed (band-limited in place); Out gets the centre.
    VOID Process(float* A, float* B, float* Out);

    ULONG m_ulInitWord;

private:
    ULONG m_ulLimit;
    FLOAT m_fStrength;
    SPECTRAL_IIR m_HighPass[2], m_LowPass[2], m_HighPassOut;
    double m_Measures[4];  // A, B, sum, difference
    double m_LrFollowers[4], m_CsFollowers[4];
    double m_GainA, m_GainB;
    SPECTRAL_LIMITER m_Limiter;
};

// The block framing both stages share: eight 512-frame input planes filled
// call by call, the sub-stages, and the stereo output read back in step.
class CFxSpectralStage : public CFxSpectral {
public:
    // Reads the engine's channels, writes channels 0 and 1.
    VOID Process(FLOAT* const* In, FLOAT* const* Out, ULONG Frames) override;

protected:
    CFxSpectralStage(CFxParams* Params, ULONG LevelTable);
    // One block of planes 0..4 (L, R, Ls, Rs, C) and 5 (LFE) into m_Output.
    virtual VOID RenderBlock() = 0;
    virtual VOID ReadParameters(ULONG* CentreOn, FLOAT* Centre, ULONG* HarmonicsOn, FLOAT* Harmonics) = 0;
    VOID ResetFraming();
    VOID RunBlock();

    CFxParams* m_pParams;
    ULONG m_ulLevelTable;
    ULONG m_ulScale24;
    float m_Planes[8][SPECTRAL_BLOCK];
    float* m_PlanePointers[8];
    ULONG m_ulFill;
    float m_Rendered[2][SPECTRAL_BLOCK];
    float m_Output[2][SPECTRAL_BLOCK];
    CSpectralCore2 m_Core2;
    CSpectralCore1 m_Core1;
};

class CFxSpectralA final : public CFxSpectralStage {
public:
    explicit CFxSpectralA(CFxParams* Params);
    ~CFxSpectralA() override;
    // 1 when the shared transform exists.
    ULONG Init();
    VOID SetupBuffers();

private:
    VOID RenderBlock() override;
    VOID ReadParameters(ULONG* CentreOn, FLOAT* Centre, ULONG* HarmonicsOn, FLOAT* Harmonics) override;
    VOID Diffuse(const float* const* Dry, float* const* Out);

    ULONG m_ulInitWord;
    BOOLEAN m_bTransform;
    ULONG m_ulLimit;
    Complex32f m_Spectra[5][SPECTRAL_BINS];
    float m_Overlap[2][SPECTRAL_POINTS];
    Complex32f m_Acc[2][SPECTRAL_BINS];
    float m_Reverb[2][2048];
    float m_Carried[2][20];
    SPECTRAL_IIR m_ReverbLowPass[2];
    SPECTRAL_LIMITER m_Limiter;
};

class CFxSpectralB final : public CFxSpectralStage {
public:
    explicit CFxSpectralB(CFxParams* Params);
    ULONG Init();
    VOID SetupBuffers();

private:
    VOID RenderBlock() override;
    VOID ReadParameters(ULONG* CentreOn, FLOAT* Centre, ULONG* HarmonicsOn, FLOAT* Harmonics) override;

    ULONG m_ulInitWord;
    ULONG m_ulLimit;
    ULONG m_ulCrossFeed;
    ULONG m_ulLfe;
    FLOAT m_fSpread;
    float m_Previous[5][SPECTRAL_BLOCK];  // L, R, Ls, Rs, C of the last block
    float m_CrossFeed[2][SPECTRAL_FIR_TAPS];
    float m_CrossHistory[2][SPECTRAL_FIR_TAPS - 1];
    SPECTRAL_LIMITER m_Limiter;
};
