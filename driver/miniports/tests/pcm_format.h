// The data format a client hands a wave pin for plain PCM.
#pragma once

#include "ks.h"

inline KSDATAFORMAT_WAVEFORMATEX PcmFormat(ULONG rate, USHORT channels, USHORT bits) {
    KSDATAFORMAT_WAVEFORMATEX wave{};
    wave.DataFormat.FormatSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
    wave.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    wave.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    wave.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    wave.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
    wave.WaveFormatEx.nChannels = channels;
    wave.WaveFormatEx.nSamplesPerSec = rate;
    wave.WaveFormatEx.wBitsPerSample = bits;
    wave.WaveFormatEx.nBlockAlign = USHORT(channels * bits / 8);
    wave.WaveFormatEx.nAvgBytesPerSec = rate * wave.WaveFormatEx.nBlockAlign;
    wave.DataFormat.SampleSize = wave.WaveFormatEx.nBlockAlign;
    return wave;
}
