// CWaveInNodeParam: the parameter object of the wave-in volume and mute
// nodes. It answers the probe of the node's id and flags and keeps the
// stream's linear gain or mute flag of each channel live.
#include "waveinprivate.h"

#include "wavestream.h"

CWaveInNodeParam::CWaveInNodeParam(PUNKNOWN OuterUnknown, ULONG Node, PVOID Target)
    : CUnknown(OuterUnknown), m_ulNode(Node), m_ulFlags(FLAG_LISTENER), m_pTarget(Target) {}

STDMETHODIMP_(NTSTATUS) CWaveInNodeParam::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IFxParamNode)) {
        *Object = PVOID(static_cast<IFxParamNode*>(this));
        AddRef();
        return STATUS_SUCCESS;
    }
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) CWaveInNodeParam::GetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) {
    UNREFERENCED_PARAMETER(Request);
    auto words = static_cast<PULONG>(Value);
    if (ValueSize == 12 && words[0] == PROBE_MAGIC) {
        words[1] = m_ulNode;
        words[2] = m_ulFlags;
        return STATUS_SUCCESS;
    }
    if (!(m_ulFlags & FLAG_LISTENER) || ValueSize < 32) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlZeroMemory(words, 32);
    if (m_ulNode == NODE_VOLUME) {
        const ULONG answer[8] = {NODE_VOLUME, 2, 1, 0, ULONG(VOLUME_MIN), 0x30000, 0, 0};
        RtlCopyMemory(words, answer, sizeof(answer));
        return STATUS_SUCCESS;
    }
    if (m_ulNode == NODE_MUTE) {
        words[2] = 1;
    }
    return STATUS_UNSUCCESSFUL;
}

STDMETHODIMP_(NTSTATUS) CWaveInNodeParam::SetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) {
    UNREFERENCED_PARAMETER(Value);
    UNREFERENCED_PARAMETER(Request);
    return m_ulNode == NODE_VOLUME && (m_ulFlags & FLAG_LISTENER) && ValueSize >= 32 ? STATUS_SUCCESS
                                                                                     : STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CWaveInNodeParam::NotifyNodeValue(const ULONG* Left, const ULONG* Right, ULONG Index) {
    UNREFERENCED_PARAMETER(Index);
    if (!(m_ulFlags & FLAG_LISTENER)) {
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG* values[2] = {Left, Right};
    for (ULONG c = 0; c < 2; ++c) {
        if (values[c] == NULL) {
            continue;
        }
        if (m_ulNode == NODE_VOLUME) {
            static_cast<volatile FLOAT*>(m_pTarget)[c] = DbToLinearFloat(static_cast<LONG>(*values[c]));
        } else if (m_ulNode == NODE_MUTE) {
            static_cast<volatile ULONG*>(m_pTarget)[c] = *values[c];
        } else {
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CWaveInNodeParam::ProcessCapture(PVOID Buffer, ULONG Frames) {
    UNREFERENCED_PARAMETER(Buffer);
    UNREFERENCED_PARAMETER(Frames);
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CWaveInNodeParam::Reset() {
    return STATUS_NOT_IMPLEMENTED;
}
