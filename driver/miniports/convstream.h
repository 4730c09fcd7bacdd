// CConvStream: a render stream of the converter's wave filter. Its buffer is
// its DMA channel; it moves no data itself: while it runs, the converter's DSP
// host pulls from its buffer at the hardware's pace, and each pull advances
// the position and notifies the port.
#pragma once

#include <ntddk.h>
#include <portcls.h>
#include <stdunk.h>

#include "convif.h"
#include "dmachannel.h"

#define CONV_STREAM_CHANNELS 8

class CConvStream : public IMiniportWaveCyclicStream,
                    public IDrmAudioStream,
                    public IStreamVolumeControl,
                    public IConvPullSource,
                    public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CConvStream(PUNKNOWN OuterUnknown);
    ~CConvStream() override;

    NTSTATUS Init(PMINIPORTEXT Extension, PPORTWAVECYCLIC Port, PSERVICEGROUP ServiceGroup, ULONG PinId,
                  BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDEVICE_OBJECT DeviceObject, PKMUTEX Mutex,
                  PCONVMANAGER Manager);

    IMP_IMiniportWaveCyclicStream;
    IMP_IDrmAudioStream;

    // ---- IStreamVolumeControl
    STDMETHODIMP_(NTSTATUS) ChannelVolume(ULONG Verb, LONG Channel, PLONG Value, ULONG Scale) override;
    STDMETHODIMP_(NTSTATUS) ChannelLevel(ULONG Verb, LONG Channel, PLONG Value) override;
    STDMETHODIMP_(NTSTATUS) SamplingRate(ULONG Verb, PULONG Value) override;

    // ---- IConvPullSource
    STDMETHODIMP_(NTSTATUS) ReadData(PVOID* Destination, PULONG ByteCount) override;

private:
    NTSTATUS Connect();
    VOID Disconnect();
    NTSTATUS ValidateFormat(PKSDATAFORMAT DataFormat, PWAVEFORMATEX* Format);
    VOID SendInputLevels();
    ULONG ChannelCount() const;
    // Stores Value at Channel of Table and mirrors the front pair onto the
    // other pairs; FALSE for a channel out of range.
    BOOLEAN StoreMirrored(LONG* Table, LONG Channel, LONG Value);
    KSSTATE CurrentState() { return static_cast<KSSTATE>(InterlockedCompareExchange(&m_lState, 0, 0)); }

    PMINIPORTEXT m_pExtension;
    PPORTWAVECYCLIC m_pPort;
    PSERVICEGROUP m_pServiceGroup;
    PCONVMANAGER m_pManager;
    PKMUTEX m_pMutex;
    PCONVSTAGE m_pConverter;
    ULONG m_ulPinId;
    BOOLEAN m_bCapture;
    volatile LONG m_lState;
    WAVEFORMATEX m_Format;        // notification and level arithmetic
    WAVEFORMATEX m_AttachFormat;  // handed to the converter
    WAVEFORMATEX m_RateFormat;    // read by the rate node

    // The stream's own buffer, handed to the port as its DMA channel. The
    // port transfers the size it sets, and every new buffer starts the
    // position again.
    class CChannel : public CDmaChannelBuffer {
    public:
        CChannel(PUNKNOWN OuterUnknown, CConvStream* Stream);
        STDMETHODIMP_(ULONG) TransferCount() override { return BufferSize(); }

    protected:
        VOID BufferChanged() override { m_pStream->m_ulPosition = 0; }

    private:
        CConvStream* m_pStream;
    };

    CChannel m_Channel;
    ULONG m_ulPosition;
    ULONG m_ulNotifyInterval;

    LONG m_Volume[CONV_STREAM_CHANNELS];
    ULONG m_Scale[CONV_STREAM_CHANNELS];
    LONG m_Level[CONV_STREAM_CHANNELS];
};
