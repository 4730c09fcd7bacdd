// CConvPropertyNode: one converter setting as an effect parameter node.
#include "convpropertynode.h"

#include "ConvDspEngine.h"
#include "pooltag.h"

// Adapts the converter's DSP controls to the effect parameter node interface, so that a caller
// reaches one setting by id without knowing the DSP call behind it. A node stores no setting
// itself: gets and sets go straight to the control it was created with. Property nodes serve
// SetProperty and GetProperty, listener nodes serve NotifyNodeValue, and the identity query works
// for both kinds. The factory hands the node out with one reference.
#define PROPERTY_NODE_TAG PoolTag("CvWg")

namespace {

// One converter setting as an effect parameter node: a property of the
// converter's private set (kind 1) or a listener of a topology node (kind 2).
class CConvPropertyNode : public IFxParamNode, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CConvPropertyNode(PCONVDSPCONTROL Target, ULONG Id, ULONG Kind)
        : CUnknown(NULL), m_pTarget(Target), m_ulId(Id), m_ulKind(Kind) {}

    // Refusals return STATUS_NOT_IMPLEMENTED here but STATUS_UNSUCCESSFUL in GetProperty. The size
    // is checked per id before the call because the control receives no length.
    STDMETHODIMP_(NTSTATUS) SetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) override {
        if (m_ulKind != NODE_KIND_PROPERTY || Value == NULL) {
            return STATUS_NOT_IMPLEMENTED;
        }
        switch (m_ulId) {
        case 29:
            return ValueSize >= sizeof(Pl2xParam) ? m_pTarget->Pl2xParams(CONV_OP_SET, Value) : STATUS_NOT_IMPLEMENTED;
        case 30:
            return ValueSize >= 8 ? m_pTarget->DolbyHeadphone(CONV_OP_SET, Value) : STATUS_NOT_IMPLEMENTED;
        case 31:
            return ValueSize >= 8 ? m_pTarget->DolbyVirtualSpeaker(CONV_OP_SET, Value) : STATUS_NOT_IMPLEMENTED;
        case 64:
            return ValueSize >= 4 ? m_pTarget->SmartVolume(CONV_OP_SET, Value) : STATUS_NOT_IMPLEMENTED;
        default:
            return STATUS_NOT_IMPLEMENTED;
        }
    }

    STDMETHODIMP_(NTSTATUS) GetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) override {
        if (Value == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        auto words = static_cast<PULONG>(Value);
        // Value is input as well as output: the magic in its first word, with room for three
        // words, asks for the node's identity. The test stands before the kind check so that
        // listeners answer too.
        if (ValueSize >= 12 && words[0] == NODE_ID_MAGIC) {
            words[1] = m_ulId;
            words[2] = m_ulKind;
            return STATUS_SUCCESS;
        }
        if (m_ulKind != NODE_KIND_PROPERTY) {
            return STATUS_UNSUCCESSFUL;
        }
        switch (m_ulId) {
        case 29:
            return ValueSize >= sizeof(Pl2xParam) ? m_pTarget->Pl2xParams(CONV_OP_GET, Value) : STATUS_UNSUCCESSFUL;
        case 30:
            return ValueSize >= 8 ? m_pTarget->DolbyHeadphone(CONV_OP_GET, Value) : STATUS_UNSUCCESSFUL;
        case 31:
            return ValueSize >= 8 ? m_pTarget->DolbyVirtualSpeaker(CONV_OP_GET, Value) : STATUS_UNSUCCESSFUL;
        case 64:
            return ValueSize >= 4 ? m_pTarget->SmartVolume(CONV_OP_GET, Value) : STATUS_UNSUCCESSFUL;
        default:
            return STATUS_UNSUCCESSFUL;
        }
    }

    STDMETHODIMP_(NTSTATUS) NotifyNodeValue(const ULONG* Left, const ULONG* Right, ULONG Index) override {
        if (m_ulKind != NODE_KIND_LISTENER || (m_ulId != 20 && m_ulId != 21)) {
            return STATUS_UNSUCCESSFUL;
        }
        ConvLevelBlock levels;
        RtlZeroMemory(&levels, sizeof(levels));
        levels.Selector = 0;
        // ChannelLevels is given the whole block, so the current levels are read first; a change
        // to one channel then carries the other channel's gain and mute along unchanged.
        m_pTarget->ChannelLevels(CONV_OP_GET, &levels);
        const ULONG* values[2] = {Left, Right};
        for (ULONG channel = 0; channel < 2; ++channel) {
            // A null side stays as read. Left alone causes one set; both sides cause two, the
            // first still carrying the old right value.
            if (values[channel] == NULL) {
                continue;
            }
            if (m_ulId == 20) {
                // The level is signed although it arrives as a ULONG: 0xFFD30000 must reach
                // DbToGain as -2949120, not as a large positive number.
                levels.Gain[channel] = DbToGain(static_cast<LONG>(*values[channel]));
            } else {
                levels.Mute[channel] = *values[channel];
            }
            m_pTarget->ChannelLevels(CONV_OP_SET, &levels);
        }
        return STATUS_SUCCESS;
    }

    STDMETHODIMP_(NTSTATUS) ProcessCapture(PVOID Buffer, ULONG Frames) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Reset() override { return STATUS_NOT_IMPLEMENTED; }

private:
    PCONVDSPCONTROL m_pTarget;  // not referenced: the manager owns this node
    ULONG m_ulId;
    ULONG m_ulKind;
};

STDMETHODIMP_(NTSTATUS) CConvPropertyNode::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IFxParamNode)) {
        *Object = PVOID(static_cast<IFxParamNode*>(this));
        AddRef();
        return STATUS_SUCCESS;
    }
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
}

}  // namespace

NTSTATUS CreateConvPropertyNode(PCONVDSPCONTROL Target, ULONG Id, ULONG Kind, IFxParamNode** Node) {
    auto node = new (NonPagedPool, PROPERTY_NODE_TAG) CConvPropertyNode(Target, Id, Kind);
    if (node == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A new CUnknown starts with a count of 0. This makes it 1, the query 2, and the release
    // leaves 1 for the caller; after a failed query the release would delete the node.
    node->NonDelegatingAddRef();
    NTSTATUS status = node->NonDelegatingQueryInterface(IID_IFxParamNode, reinterpret_cast<PVOID*>(Node));
    node->NonDelegatingRelease();
    return status;
}
