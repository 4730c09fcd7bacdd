// The data format a client hands a wave pin for plain PCM, and the ranges a
// filter's pin offers.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "ks.h"
#include "wdk/iomgr_sim.h"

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

// The highest rate of each audio range of a filter's pin, in the pin's order,
// as a client reads the ranges through the port.
inline std::vector<ULONG> MaximumRatesOfPin(wdk::iomgr::FileHandle filter, ULONG pin) {
    KSP_PIN request{};
    request.Property = {KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET};
    request.PinId = pin;
    std::vector<UCHAR> block(2048);
    ULONG returned = 0;
    EXPECT_EQ(wdk::iomgr::DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request, sizeof(request), block.data(),
                                          ULONG(block.size()), &returned),
              STATUS_SUCCESS);
    const auto* header = reinterpret_cast<const KSMULTIPLE_ITEM*>(block.data());
    std::vector<ULONG> rates;
    const UCHAR* item = block.data() + sizeof(KSMULTIPLE_ITEM);
    for (ULONG i = 0; i < header->Count; ++i) {
        const auto* range = reinterpret_cast<const KSDATARANGE_AUDIO*>(item);
        rates.push_back(range->MaximumSampleFrequency);
        item += (range->DataRange.FormatSize + 7) & ~7u;
    }
    return rates;
}
