// Codec47028: the karaoke DSP as a codec object. It owns the firmware images,
// the replay table of parameter words, the routing pairs of the record inputs
// and the last gains, downloads the firmware and replays the table.
#pragma once

#include "codecs.h"

#define DSP_REPLAY_SLOTS     386
#define DSP_COMPRESSOR_WORDS 7
#define DSP_IMAGE_COUNT      6  // boot, project, configurations 1..4
#define DSP_SILENCE_GAIN     5368u
#define DSP_UNITY_GAIN       0x20000000u

enum DspImage : ULONG {
    DspImageBoot = 0,
    DspImageProject = 1,
    DspImageConfig1 = 2,  // configuration i is DspImageConfig1 + i - 1
};

struct DSP_REPLAY_ENTRY {
    ULONG Address;
    ULONG Value;
};

// The firmware data block (pool tag 'CS47').
struct CS47028_FW_DATA {
    DSP_REPLAY_ENTRY Replay[DSP_REPLAY_SLOTS];
    ULONG Compressor[2][DSP_COMPRESSOR_WORDS];
    ULONG WordCount[DSP_IMAGE_COUNT];
    PULONG Image[DSP_IMAGE_COUNT];
    ULONG InputSelect[2];
    DSP_REPLAY_ENTRY Routing[8];
    ULONG Monitor[4];
};

// Built-in images, used when a firmware file cannot be read.
struct DSP_BUILTIN_IMAGE {
    const ULONG* Words;
    ULONG Count;
};
extern const DSP_BUILTIN_IMAGE g_DspBuiltinImages[DSP_IMAGE_COUNT];

class Codec47028 : public CCodec {
public:
    Codec47028(PUNKNOWN OuterUnknown, CHAL7319* Adapter, ULONG Variant);
    ~Codec47028() override;

    STDMETHODIMP_(NTSTATUS) SetControl(ULONG NodeId, ULONG Channel, LONG Level) override;
    STDMETHODIMP_(ULONG) DbToDspGain(LONG Level) override;
    STDMETHODIMP_(NTSTATUS) SetFormat(PWAVEFORMATEX Format, UCHAR Mode) override;
    STDMETHODIMP_(VOID) RestoreRegisters() override;
    STDMETHODIMP_(VOID) Initialize() override;

    // Downloads the firmware (Reload: the power path's form, without the
    // post-download parameters). Returns the download's or last send's status.
    NTSTATUS FWDownload(BOOLEAN Reload, ULONG State);
    NTSTATUS Restore();
    VOID UpdateMonitor(ULONG Mode);

    // Records a command sent with the replay flag clear (called by the mailbox
    // under its command lock).
    VOID RecordCommand(const ULONG* Words, ULONG Count);

    CS47028_FW_DATA* Data() const { return m_pData; }
    BOOLEAN DownloadPending() const { return m_ulDownloadPending != 0; }

    // Coarse gain conversion of the master volume.
    static ULONG CoarseGain(LONG Level);

protected:
    VOID OnPowerStateChange(ULONG State) override;

private:
    NTSTATUS Download(PBOOLEAN FromCache);
    const ULONG* GetImage(ULONG Index, PULONG Count, PBOOLEAN Cached);
    NTSTATUS SendPair(ULONG Address, ULONG Value);

    CHAL7319* m_pAdapter;
    UCHAR m_ucAddress;
    BOOLEAN m_bFormatDisabled;
    ULONG m_ulVariant;
    ULONG m_ulLastMaster[2];
    ULONG m_ulLastCombined;
    LONG m_lLastLevel[2];
    CS47028_FW_DATA* m_pData;
    ULONG m_ulDownloadPending;
};

NTSTATUS NewDspCodec(CHAL7319* Adapter, ULONG Variant, PCODEC* Codec);
