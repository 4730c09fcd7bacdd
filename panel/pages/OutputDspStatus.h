// The on/off states of the DSP functions an output allows, kept per output so
// that the DSP function page can put them back when the user returns to an
// output.
#pragma once

#include <afxwin.h>

#include <memory>
#include <vector>

// Output codes: the analog output types 0..4 and the two S/PDIF encoders.
enum : int {
    OUTPUT_CODE_INVALID = 32,
    OUTPUT_CODE_HEADPHONE = 256,
    OUTPUT_CODE_TWO_CHANNELS = 257,
    OUTPUT_CODE_EIGHT_CHANNELS = 260,
    OUTPUT_CODE_SPDIF_DOLBY_DIGITAL = 512,
    OUTPUT_CODE_SPDIF_DTS = 513,
};

// 256..260 for the analog output types 0..4, OUTPUT_CODE_INVALID otherwise.
int OutputTypeToCode(int nOutputType);
BOOL IsValidOutputCode(int nCode);

class COutputDspStatus {
public:
    explicit COutputDspStatus(int nCode);
    virtual ~COutputDspStatus() = default;

    // Reads the states the output allows; FALSE for an invalid code.
    BOOL Save();
    // Sets the stored states back; always 0.
    int Restore();
    // The five states, not the output code.
    void CopyStates(const COutputDspStatus& other);

    int m_nCode;
    BOOL m_bVirtualSpeakerValid = FALSE;
    int m_nVirtualSpeaker = 0;
    BOOL m_bPLIIxValid = FALSE;
    int m_nPLIIx = 0;
    BOOL m_bNeoPCValid = FALSE;
    int m_nNeoPC = 0;
    BOOL m_bDolbyHeadphoneValid = FALSE;
    int m_nDolbyHeadphone = 0;
    BOOL m_bDolbyVirtualSpeakerValid = FALSE;
    int m_nDolbyVirtualSpeaker = 0;
};

class COutputDspStatusList {
public:
    COutputDspStatusList() = default;
    virtual ~COutputDspStatusList();
    COutputDspStatusList(const COutputDspStatusList&) = delete;
    COutputDspStatusList& operator=(const COutputDspStatusList&) = delete;

    COutputDspStatus* Find(int nCode) const;
    // TRUE when the list took p; FALSE when a record of p's code took p's
    // states instead, and p stays the caller's.
    BOOL Add(COutputDspStatus* p);
    BOOL Save(int nCode);
    BOOL Restore(int nCode);
    int GetCount() const { return static_cast<int>(m_records.size()); }

private:
    std::vector<std::unique_ptr<COutputDspStatus>> m_records;
};
