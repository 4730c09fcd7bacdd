// COutputDspStatus and COutputDspStatusList: the DSP function states of each
// output, read and set through the DSP function rules.
#include "OutputDspStatus.h"

#include "DspFuncSupport.h"

namespace {

// Reads a function's state: the call's result is the valid flag.
template <typename Read>
void ReadState(Read read, BOOL* pValid, int* pState) {
    // Starts at 0, so a read that fails without writing leaves the state at 0.
    DWORD value = 0;
    *pValid = read(FALSE, &value);
    *pState = static_cast<int>(value);
}

// Sets a function to its stored state: the call's result is the valid flag.
template <typename Access>
void WriteState(Access access, BOOL* pValid, int nState) {
    // A local copy, so whatever the call writes through the pointer does not reach the stored
    // state.
    DWORD value = static_cast<DWORD>(nState);
    *pValid = access(TRUE, &value);
}

}  // namespace

// Type 0 gives 256 and type 4 gives 260; -1 or 5 gives 32, which IsValidOutputCode rejects.
int OutputTypeToCode(int nOutputType) {
    return nOutputType >= 0 && nOutputType <= 4 ? OUTPUT_CODE_HEADPHONE + nOutputType : OUTPUT_CODE_INVALID;
}

// The range also admits 258 and 259, which OutputTypeToCode yields for types 2 and 3 though they
// have no named constant.
BOOL IsValidOutputCode(int nCode) {
    return (nCode >= OUTPUT_CODE_HEADPHONE && nCode <= OUTPUT_CODE_EIGHT_CHANNELS) ||
           nCode == OUTPUT_CODE_SPDIF_DOLBY_DIGITAL || nCode == OUTPUT_CODE_SPDIF_DTS;
}

// Any unknown code is stored as OUTPUT_CODE_INVALID, which makes Save return FALSE and Restore set
// nothing.
COutputDspStatus::COutputDspStatus(int nCode) : m_nCode(IsValidOutputCode(nCode) ? nCode : OUTPUT_CODE_INVALID) {}

// Reads the live states into this record. The functions act on the current device state and take
// no output code, so the caller has to save while this output is the active one.
BOOL COutputDspStatus::Save() {
    if (!IsValidOutputCode(m_nCode)) {
        return FALSE;
    }
    ReadState(CDspFuncSupport::accessVirtualSpeakerEnable, &m_bVirtualSpeakerValid, &m_nVirtualSpeaker);
    m_bPLIIxValid = CDspFuncSupport::isPLIIxEnabled(&m_nPLIIx);
    m_bNeoPCValid = CDspFuncSupport::isDTSNeoPCEnabled(&m_nNeoPC);
    // Both flags are cleared first, so at most the one belonging to this output can become TRUE;
    // the stored state of the other is left as it was.
    m_bDolbyHeadphoneValid = FALSE;
    m_bDolbyVirtualSpeakerValid = FALSE;
    if (m_nCode == OUTPUT_CODE_HEADPHONE) {
        ReadState(CDspFuncSupport::accessDolbyHeadphoneEnable, &m_bDolbyHeadphoneValid, &m_nDolbyHeadphone);
    } else if (m_nCode == OUTPUT_CODE_TWO_CHANNELS) {
        ReadState(CDspFuncSupport::accessDolbyVirtualSpeakerEnable, &m_bDolbyVirtualSpeakerValid,
                  &m_nDolbyVirtualSpeaker);
    }
    return TRUE;
}

// Here the valid flags are results, rewritten from each call; only the virtual speaker's flag also
// decides whether its state is set. The return value does not tell success from failure.
int COutputDspStatus::Restore() {
    if (!IsValidOutputCode(m_nCode)) {
        return 0;
    }
    if (m_nCode == OUTPUT_CODE_HEADPHONE) {
        WriteState(CDspFuncSupport::accessDolbyHeadphoneEnable, &m_bDolbyHeadphoneValid, m_nDolbyHeadphone);
        m_bDolbyVirtualSpeakerValid = FALSE;
    } else if (m_nCode == OUTPUT_CODE_TWO_CHANNELS) {
        WriteState(CDspFuncSupport::accessDolbyVirtualSpeakerEnable, &m_bDolbyVirtualSpeakerValid,
                   m_nDolbyVirtualSpeaker);
        m_bDolbyHeadphoneValid = FALSE;
    } else {
        m_bDolbyHeadphoneValid = FALSE;
        m_bDolbyVirtualSpeakerValid = FALSE;
    }
    WriteState(CDspFuncSupport::accessPLIIxEnable, &m_bPLIIxValid, m_nPLIIx);
    WriteState(CDspFuncSupport::accessDTSNeoPCEnable, &m_bNeoPCValid, m_nNeoPC);
    // Save read the shifter too: a state it could read goes back as well.
    if (m_bVirtualSpeakerValid) {
        // A failed write clears the flag, so later restores skip this state until Save reads it
        // again.
        WriteState(CDspFuncSupport::accessVirtualSpeakerEnable, &m_bVirtualSpeakerValid, m_nVirtualSpeaker);
    }
    return 0;
}

// Leaves m_nCode alone because Find uses it as the key.
void COutputDspStatus::CopyStates(const COutputDspStatus& other) {
    m_bVirtualSpeakerValid = other.m_bVirtualSpeakerValid;
    m_nVirtualSpeaker = other.m_nVirtualSpeaker;
    m_bPLIIxValid = other.m_bPLIIxValid;
    m_nPLIIx = other.m_nPLIIx;
    m_bNeoPCValid = other.m_bNeoPCValid;
    m_nNeoPC = other.m_nNeoPC;
    m_bDolbyHeadphoneValid = other.m_bDolbyHeadphoneValid;
    m_nDolbyHeadphone = other.m_nDolbyHeadphone;
    m_bDolbyVirtualSpeakerValid = other.m_bDolbyVirtualSpeakerValid;
    m_nDolbyVirtualSpeaker = other.m_nDolbyVirtualSpeaker;
}

COutputDspStatusList::~COutputDspStatusList() = default;

// The list keeps ownership of the result. Records are allocated one by one, so the pointer
// survives growth of the vector.
COutputDspStatus* COutputDspStatusList::Find(int nCode) const {
    for (const std::unique_ptr<COutputDspStatus>& record : m_records) {
        if (record->m_nCode == nCode) {
            return record.get();
        }
    }
    return nullptr;
}

// p must not be null and must come from new, since a unique_ptr deletes it once the list has taken
// it. Updating the existing record keeps codes unique and earlier Find results usable.
BOOL COutputDspStatusList::Add(COutputDspStatus* p) {
    if (COutputDspStatus* existing = Find(p->m_nCode)) {
        existing->CopyStates(*p);
        return FALSE;
    }
    m_records.emplace_back(p);
    return TRUE;
}

BOOL COutputDspStatusList::Save(int nCode) {
    COutputDspStatus* record = Find(nCode);
    return record != nullptr && record->Save();
}

// TRUE means a record was found, not that its states were accepted.
BOOL COutputDspStatusList::Restore(int nCode) {
    COutputDspStatus* record = Find(nCode);
    if (record == nullptr) {
        return FALSE;
    }
    record->Restore();
    return TRUE;
}
