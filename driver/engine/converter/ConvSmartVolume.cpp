// Smart volume: peak-limited channel levels and the loudness-weighted
// automatic gain, with per-sample gain ramps.
#include "ConvSmartVolume.h"

#include <ipp/kit.h>

namespace {

constexpr ULONG kPast = WEIGHTING_TAPS;  // samples of filter history kept
constexpr float kMaxGain = 8.0f;
constexpr float kSmallestStep = 1.1920929e-7f;

float PeakOf(const float* Samples, ULONG Count) {
    float peak = 0.0f;
    for (ULONG n = 0; n < Count; ++n) {
        const float v = Samples[n] < 0 ? -Samples[n] : Samples[n];
        if (v > peak) {
            peak = v;
        }
    }
    return peak;
}

float LargestOf(const float* Values, ULONG Count, float Start) {
    float largest = Start;
    for (ULONG i = 0; i < Count; ++i) {
        if (Values[i] > largest) {
            largest = Values[i];
        }
    }
    return largest;
}

}  // namespace

CConvSmartVolume* CConvSmartVolume::Create(ULONG Channels) {
    if (Channels == 0 || Channels > SMART_VOLUME_CHANNELS) {
        return NULL;
    }
    auto* self = static_cast<CConvSmartVolume*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(CConvSmartVolume), SMART_VOLUME_POOL_TAG));
    if (self == NULL) {
        return NULL;
    }
    RtlZeroMemory(self, sizeof(*self));
    self->m_ulChannels = Channels;
    for (Channel& channel : self->m_Channels) {
        channel.CurrentGain = 1.0f;
    }
    self->m_fPreviousMaster = 1.0f;
    self->m_bRestart = TRUE;
    self->m_bMasterChanged = TRUE;
    return self;
}

VOID CConvSmartVolume::Free(CConvSmartVolume* Stage) {
    if (Stage == NULL) {
        return;
    }
    for (Channel& channel : Stage->m_Channels) {
        float* buffers[3] = {channel.Input, channel.Weighted, channel.History};
        for (float* buffer : buffers) {
            if (buffer != NULL) {
                ExFreePoolWithTag(buffer, SMART_VOLUME_BUFFER_POOL_TAG);
            }
        }
    }
    ExFreePoolWithTag(Stage, SMART_VOLUME_POOL_TAG);
}

BOOLEAN CConvSmartVolume::Prepare(ULONG SampleRate) {
    PAGED_CODE();
    if (m_bPrepared) {
        return TRUE;
    }
    const float* table = SampleRate == 48000 ? g_WeightingTable48 : g_WeightingTable44;
    for (ULONG k = 0; k < WEIGHTING_TAPS; ++k) {
        m_Taps[k] = table[k] * 2.0f;
    }
    if (SampleRate == 48000) {
        m_Taps[0] = 1.0f;
    }
    for (ULONG c = 0; c < SMART_VOLUME_CHANNELS; ++c) {
        Channel& channel = m_Channels[c];
        const SIZE_T sizes[3] = {512, 512, (kPast + SMART_VOLUME_FRAMES) * sizeof(float)};
        float** buffers[3] = {&channel.Input, &channel.Weighted, &channel.History};
        for (ULONG b = 0; b < 3; ++b) {
            if (*buffers[b] == NULL) {
                *buffers[b] =
                    static_cast<float*>(ExAllocatePoolWithTag(NonPagedPool, sizes[b], SMART_VOLUME_BUFFER_POOL_TAG));
                if (*buffers[b] == NULL) {
                    return FALSE;
                }
            }
            RtlZeroMemory(*buffers[b], sizes[b]);
        }
        channel.InputPeak = channel.WeightedPeak = 0.0f;
        RtlZeroMemory(channel.InputHistory, sizeof(channel.InputHistory));
        RtlZeroMemory(channel.WeightedHistory, sizeof(channel.WeightedHistory));
        channel.PreviousTarget = kMaxGain;
    }
    m_ulHistoryPosition = 0;
    m_bPrepared = TRUE;
    m_bRestart = TRUE;
    return TRUE;
}

VOID CConvSmartVolume::SetSmartVolume(ULONG Value) {
    m_ulSmartVolume = Value;
    m_bRestart = TRUE;
}

VOID CConvSmartVolume::SetMasterLevel(float Level) {
    m_fMaster = Level;
    m_bMasterChanged = TRUE;
}

VOID CConvSmartVolume::SetChannelTargets(const float* Levels) {
    for (ULONG c = 0; c < m_ulChannels; ++c) {
        m_Channels[c].TargetLevel = Levels[c];
    }
    m_bRestart = TRUE;
}

VOID CConvSmartVolume::UpdateGain(ULONG Frames) {
    float ratio = 1.0f;
    if (m_bMasterChanged && m_fPreviousMaster != 0.0f) {
        ratio = m_fMaster / m_fPreviousMaster;
        m_fPreviousMaster = m_fMaster;
    }
    for (ULONG c = 0; c < m_ulChannels; ++c) {
        Channel& channel = m_Channels[c];
        // The full 101-tap sum: at 48 kHz the first tap is 1.0 and no longer
        // mirrors the last, so folding the taps into pairs would be wrong.
        RtlCopyMemory(channel.History + kPast, channel.Input, Frames * sizeof(float));
        for (ULONG i = 0; i < Frames; ++i) {
            const float* window = channel.History + i + 1;
            float sum = 0.0f;
            for (ULONG k = 0; k < WEIGHTING_TAPS; ++k) {
                sum += m_Taps[k] * window[k];
            }
            channel.Weighted[i] = sum;
        }
        RtlMoveMemory(channel.History, channel.History + Frames, kPast * sizeof(float));

        const float inputPeak = PeakOf(channel.Input, Frames);
        const float weightedPeak = PeakOf(channel.Weighted, Frames);
        channel.InputPeak = LargestOf(channel.InputHistory, SMART_VOLUME_HISTORY, inputPeak);
        channel.WeightedPeak = LargestOf(channel.WeightedHistory, SMART_VOLUME_HISTORY, weightedPeak);
        channel.InputHistory[m_ulHistoryPosition] = inputPeak;
        channel.WeightedHistory[m_ulHistoryPosition] = weightedPeak;

        float target;
        if (channel.WeightedPeak > 0.0f) {
            const float a = channel.InputPeak > 0.0f ? 32768.0f / channel.InputPeak : kMaxGain;
            float b = float(double(m_fMaster) * 32768.0 / double(channel.WeightedPeak));
            Sqrt32fInPlace(&b, 1);
            if (a >= b) {
                target = b;
                if (channel.PreviousTarget / 1.5f > b) {
                    m_bRestart = TRUE;
                }
            } else {
                target = a;
                if (channel.CurrentGain > a) {
                    m_bRestart = TRUE;
                }
            }
            if (target > kMaxGain) {
                target = kMaxGain;
            }
            if (ratio != 1.0f) {
                const float limit = ratio * channel.CurrentGain;
                if (target > limit) {
                    target = limit;
                }
                m_bRestart = TRUE;
            }
        } else {
            target = channel.TargetLevel;
        }
        channel.BlockTarget = target;
        channel.PreviousTarget = target;
    }
    m_ulHistoryPosition = m_ulHistoryPosition + 1 == SMART_VOLUME_HISTORY ? 0 : m_ulHistoryPosition + 1;
}

VOID CConvSmartVolume::Process(float* const* Channels, ULONG Frames) {
    if (!m_bPrepared || Frames == 0 || Frames > SMART_VOLUME_FRAMES) {
        return;
    }
    for (ULONG c = 0; c < m_ulChannels; ++c) {
        RtlCopyMemory(m_Channels[c].Input, Channels[c], Frames * sizeof(float));
    }
    if (m_ulSmartVolume == 0) {
        for (ULONG c = 0; c < m_ulChannels; ++c) {
            Channel& channel = m_Channels[c];
            const float peak = PeakOf(channel.Input, Frames);
            channel.InputHistory[m_ulHistoryPosition] = peak;
            channel.InputPeak = LargestOf(channel.InputHistory, SMART_VOLUME_HISTORY, 0.0f);
            float target = channel.TargetLevel;
            if (target * channel.InputPeak > 32768.0f) {
                target = 32767.0f / channel.InputPeak;
            }
            channel.BlockTarget = target;
            channel.PreviousTarget = target;
        }
        m_ulHistoryPosition = m_ulHistoryPosition + 1 == SMART_VOLUME_HISTORY ? 0 : m_ulHistoryPosition + 1;
    } else {
        UpdateGain(Frames);
    }

    for (ULONG c = 0; c < m_ulChannels; ++c) {
        Channel& channel = m_Channels[c];
        float g = channel.CurrentGain;
        const float t = channel.BlockTarget;
        float* samples = channel.Input;
        if (g == 1.0f && t == 1.0f) {
            continue;
        }
        if (t > g) {
            float step = m_bRestart ? (t - g) / float(Frames) : (t - g) / (m_ulSmartVolume ? 204800.0f : 10240.0f);
            if (step < g * kSmallestStep) {
                step = g * kSmallestStep;
            }
            for (ULONG n = 0; n < Frames; ++n) {
                samples[n] *= g;
                if (g < t) {
                    g += step;
                    if (g > t) {
                        g = t;
                    }
                }
            }
        } else if (t < g) {
            float step = m_bRestart ? (g - t) / float(Frames) : (g - t) / 1024.0f;
            if (step < g * kSmallestStep) {
                step = g * kSmallestStep;
            }
            for (ULONG n = 0; n < Frames; ++n) {
                samples[n] *= g;
                if (g > t) {
                    g -= step;
                    if (g < t) {
                        g = t;
                    }
                }
            }
        } else {
            for (ULONG n = 0; n < Frames; ++n) {
                samples[n] *= g;
            }
        }
        channel.CurrentGain = g;
        RtlCopyMemory(Channels[c], samples, Frames * sizeof(float));
    }
    m_bRestart = FALSE;
    m_bMasterChanged = FALSE;
}
