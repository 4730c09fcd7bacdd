// CConvDspEngine: the converter device's effect engine. It takes interleaved
// 16-bit stereo in 128-frame blocks through the Pro Logic IIx decoder, the
// headphone or virtual-speaker virtualizer and smart volume, and returns each
// block while the next one gathers: the audio is 128 frames late. No lock of
// its own: the caller serialises every operation.
#pragma once

#include <ntddk.h>

#include <ksmedia.h>

#include "ConvMatrixDecoder.h"
#include "ConvSmartVolume.h"
#include "ConvVirtualizer.h"
#include "FilterBlocks.h"
#include "pooltag.h"

#define CONV_ENGINE_POOL_TAG PoolTag("Dsp_")
#define CONV_ENGINE_FRAMES   128
#define CONV_ENGINE_CHANNELS 8

struct Pl2xParam {
    ULONG Enable;
    ULONG Mode;
    ULONG CenterWidth;
    ULONG Dimension;
    ULONG Panorama;
};

// The 8-byte payload of the headphone and virtual-speaker settings.
struct ConvVirtualSetting {
    UCHAR Enable;
    UCHAR Reserved[3];
    ULONG Mode;  // room or speaker mode
};

struct ConvLevelBlock {
    ULONG Selector;  // 0 output, 1 input
    float Gain[CONV_ENGINE_CHANNELS];
    ULONG Mute[CONV_ENGINE_CHANNELS];
};
static_assert(sizeof(ConvLevelBlock) == 68, "the level block keeps its size");

class CConvDspEngine {
public:
    // Loads the filter file; PASSIVE_LEVEL.
    CConvDspEngine();
    virtual ~CConvDspEngine();

    CConvDspEngine(const CConvDspEngine&) = delete;
    CConvDspEngine& operator=(const CConvDspEngine&) = delete;

    static PVOID operator new(size_t Size) noexcept;
    static VOID operator delete(PVOID Block);

    // 0 on success, 1 on failure. Only 2-channel input is taken: Process
    // counts 4 bytes a frame.
    ULONG Init(const WAVEFORMATEX* InputFormat, const WAVEFORMATEX* OutputFormat, ULONG Size, BOOLEAN Boost);
    VOID Free();
    VOID Process(PVOID Input, PVOID Output, ULONG ByteCount);

    // Setters: Get copies the stored value into Buffer; 0 on success, 1 on failure.
    ULONG DolbyHeadphone(PVOID Buffer, BOOLEAN Get);
    ULONG DolbyVirtualSpeaker(PVOID Buffer, BOOLEAN Get);
    ULONG Pl2xParams(PVOID Buffer, BOOLEAN Get);
    ULONG SmartVolume(PVOID Buffer, BOOLEAN Get);
    ULONG ChannelLevels(PVOID Buffer, BOOLEAN Get);

    BOOLEAN IsReady() const { return m_bReady; }
    BOOLEAN HasFilters() const { return m_pBlockTable != NULL; }
    BOOLEAN HeadphoneMode() const { return m_bHeadphoneMode; }

private:
    VOID ConvertInputBlock();
    VOID RunBlock();
    VOID ApplyOutputLevels();
    VOID ApplyVirtualSetting(const ConvVirtualSetting& Setting);

    BOOLEAN m_bBusy;
    BOOLEAN m_bReady;
    UCHAR m_bZero;
    BOOLEAN m_bHeadphoneMode;
    WAVEFORMATEX m_InputFormat;
    WAVEFORMATEX m_OutputFormat;
    Pl2xParam m_Pl2x;
    ConvVirtualSetting m_Headphone;
    ConvVirtualSetting m_VirtualSpeaker;
    ULONG m_ulSmartVolume;
    ConvLevelBlock m_OutputLevels;
    ConvLevelBlock m_InputLevels;
    FILTER_BLOCK_TABLE* m_pBlockTable;
    CConvMatrixDecoder* m_pDecoder;
    CConvVirtualizer* m_pVirtualizer;
    CConvSmartVolume* m_pSmartVolume;
    SHORT m_InputBlock[2048 * 2];
    SHORT m_OutputBlock[2048 * 2];
    float* m_pChannels[CONV_ENGINE_CHANNELS];
    ULONG m_ulPosition;
};
