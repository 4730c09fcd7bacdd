// Codec objects: one per converter chip on the board, each speaking its chip's
// register protocol over the adapter's serial buses and answering ICodec.
#pragma once

#include <ntddk.h>
#include <portcls.h>
#include <stdunk.h>

#include "interfaces.h"

class CHAL7319;

// Base of every codec object: the slots a class leaves alone do nothing,
// the power state is kept, and register values are shadowed per object so
// that two cards (or two links) never restore each other's values.
class CCodec : public ICodec, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CCodec(PUNKNOWN OuterUnknown, PHALREGISTERS Registers);

    STDMETHODIMP_(NTSTATUS) SetControl(ULONG NodeId, ULONG Channel, LONG Level) override;
    STDMETHODIMP_(VOID) Reserved4() override;
    STDMETHODIMP_(VOID) SetNodeValue(ULONG NodeId, ULONG Channel, UCHAR Value) override;
    STDMETHODIMP_(UCHAR) DbToGainIndex(LONG Level, ULONG Unused1, ULONG Unused2, ULONG Unused3) override;
    STDMETHODIMP_(ULONG) DbToDspGain(LONG Level) override;
    STDMETHODIMP_(NTSTATUS) SetFormat(PWAVEFORMATEX Format, UCHAR Mode) override;
    STDMETHODIMP_(UCHAR) GetRateFlags(ULONG SampleRate) override;
    STDMETHODIMP_(VOID) RestoreRegisters() override;
    STDMETHODIMP_(VOID) SetShadowRegister(ULONG Register, ULONG Value) override;
    STDMETHODIMP_(VOID) Initialize() override;
    STDMETHODIMP_(VOID) SetLinearOutput(UCHAR Pcm) override;
    STDMETHODIMP_(VOID) SetPowerState(ULONG State) override;
    STDMETHODIMP_(VOID) SetGainOffset(LONG Steps) override;

    static const ULONG kShadowSize = 128;

    ULONG PowerState() const { return m_ulPowerState; }
    USHORT Shadow(ULONG Register) const { return Register < kShadowSize ? m_Shadow[Register] : 0; }

protected:
    // Runs after a change of the stored power state.
    virtual VOID OnPowerStateChange(ULONG State);

    PHALREGISTERS m_pRegisters;
    ULONG m_ulPowerState;
    USHORT m_Shadow[kShadowSize];
};

// Kinds the creator builds; the pool tag follows the kind.
enum CodecKind : ULONG {
    CodecKind8785,
    CodecKind4396A,
    CodecKind5381,
    CodecKind5385,  // the 5381 as the adapter builds it itself
    CodecKind4396,
    CodecKind4396Ext,
    CodecKind4245,
    CodecKind4398,
    CodecKind4362,
    CodecKind1796,
    CodecKindAC97,
};

// Creates a codec object with one reference. Address is the bus address or
// control byte base; Option is the class's extra argument (4245: side,
// 4362: bus selector, 1796: bus mode, AC'97: codec index). Adapter is needed
// by the AC'97 codec only.
NTSTATUS NewCodec(CodecKind Kind, PHALREGISTERS Registers, UCHAR Address, ULONG Option, CHAL7319* Adapter,
                  PCODEC* Codec);

// Register value of the 4396 DACs for a level in 16.16 dB.
UCHAR Cs4396GainIndex(LONG Level);
