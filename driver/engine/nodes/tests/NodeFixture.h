// What the parameter-node tests share: a device with a settings key, a
// miniport extension that records registrations and hands out an engine, and
// an engine whose Neo, bass and channel-volume interfaces record their calls
// (the channel gains go to a real engine's record).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FxEngine.h"
#include "FxNodeBase.h"
#include "driver_fixture.h"

struct FakeEngine : IFxNeo, IFxBassManagement, IFxChannelVolume {
    FakeEngine() { EXPECT_EQ(0, CreateFxEngine(&real, nullptr, nullptr)); }
    ~FakeEngine() { real->Release(); }

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Iid, PVOID* Object) override {
        if (IsEqualGUIDAligned(Iid, IID_IFxNeo) && offerNeo) {
            *Object = static_cast<IFxNeo*>(this);
        } else if (IsEqualGUIDAligned(Iid, IID_IFxBassManagement) && offerBass) {
            *Object = static_cast<IFxBassManagement*>(this);
        } else if (IsEqualGUIDAligned(Iid, IID_IFxChannelVolume) && offerChannelVolume) {
            *Object = static_cast<IFxChannelVolume*>(this);
        } else if (IsEqualGUIDAligned(Iid, IID_IFxEngine) || IsEqualGUIDAligned(Iid, IID_IUnknown)) {
            return real->QueryInterface(Iid, Object);
        } else {
            *Object = nullptr;
            return E_NOINTERFACE;
        }
        ++references;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references; }
    STDMETHODIMP_(ULONG) Release() override { return --references; }

    HRESULT Record(std::string call, std::vector<ULONG> args = {}) {
        calls.emplace_back(std::move(call), std::move(args));
        return refuse.count(calls.back().first) ? E_INVALIDARG : 0;
    }
    STDMETHODIMP_(HRESULT) SetNeoParams(const ULONG* Params) override {
        return Record("Neo", {Params[0], Params[1], Params[2], Params[3]});
    }
    STDMETHODIMP_(HRESULT) SetNeoDecodeMode(ULONG Mode) override { return Record("NeoMode", {Mode}); }
    STDMETHODIMP_(HRESULT) SetBassManagement(ULONG Enable, ULONG Value) override {
        return Record("Enable", {Enable, Value});
    }
    STDMETHODIMP_(HRESULT) SetBassCornerFrequency(ULONG Frequency) override { return Record("Corner", {Frequency}); }
    STDMETHODIMP_(HRESULT) SetSpeakerSize(ULONG Channel, ULONG Large) override {
        return Record("Size", {Channel, Large});
    }
    STDMETHODIMP_(HRESULT) SetSpeakerCompensation(ULONG Value) override { return Record("Compensation", {Value}); }
    STDMETHODIMP_(HRESULT) SetSpeakerLevelDelay(ULONG, FLOAT, FLOAT) override { return Record("LevelDelay"); }
    STDMETHODIMP_(HRESULT) SetBassDelays(ULONG Center, ULONG SidePair, ULONG BackPair) override {
        return Record("Delays", {Center, SidePair, BackPair});
    }
    STDMETHODIMP_(HRESULT) SetSmartVolume(ULONG Level) override { return Record("Smart", {Level}); }
    STDMETHODIMP_(HRESULT) SetChannelVolumeValue(ULONG Value) override { return Record("Master", {Value}); }

    const LONG* Gains() { return static_cast<CFxEngine*>(real)->Params()->ChannelLevels; }

    PFXENGINE real = nullptr;
    LONG references = 0;
    bool offerNeo = true;
    bool offerBass = true;
    bool offerChannelVolume = true;
    std::set<std::string> refuse;
    std::vector<std::pair<std::string, std::vector<ULONG>>> calls;
};

// The analog miniport's extension as the nodes use it.
// The analog miniport's node control as far as the nodes use it: the
// capture-tap modes it is given, in order.
struct FakeNodeControl : IAnalogNodeControl {
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID*) override { return STATUS_INVALID_PARAMETER; }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references; }
    STDMETHODIMP_(ULONG) Release() override { return --references; }
    STDMETHODIMP_(NTSTATUS) ApplyOutputFormat() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) ReapplyOutputFormat() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) RefreshMonitorTap() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(PKMUTEX) GetMutex() override { return nullptr; }
    STDMETHODIMP_(NTSTATUS) GetCapabilities(PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) GetParamNode(ULONG, IFxParamNode**) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SetRecordOverride(LONG, PWAVEFORMATEX) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) NotifyStreamFormat(ULONG, PWAVEFORMATEX) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) SetMonitorMode(ULONG Mode) override {
        modes.push_back(Mode);
        return STATUS_SUCCESS;
    }
    std::vector<ULONG> modes;
    LONG references = 0;  // taken and not given back
};

struct FakeExtension : IMiniportExt {
    ~FakeExtension() { ReleaseAll(); }
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Iid, PVOID* Object) override {
        if (control != nullptr && IsEqualGUIDAligned(Iid, IID_IAnalogNodeControl)) {
            control->AddRef();
            *Object = static_cast<IAnalogNodeControl*>(control);
            return STATUS_SUCCESS;
        }
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(NTSTATUS) GetBridgePins(PULONG, PULONG, PULONG, PULONG, PULONG, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) AttachNodeObject(ULONG Id, PUNKNOWN Object, ULONG Register) override {
        IFxParamNode* node = nullptr;
        if (Object == nullptr || !NT_SUCCESS(Object->QueryInterface(IID_IFxParamNode, (PVOID*)&node))) {
            return STATUS_UNSUCCESSFUL;
        }
        attached.push_back({Id, Register});
        held.push_back(node);
        if (Register != 0) {
            properties[Id] = node;
        } else {
            auto it = controls.find(Id);
            const std::pair<ULONG, ULONG> value = it != controls.end() ? it->second : std::make_pair(0u, 0u);
            node->NotifyNodeValue(&value.first, &value.second, Id);
        }
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetEffectEngine(PVOID* Engine) override {
        *Engine = engine != nullptr ? static_cast<PVOID>(static_cast<IFxNeo*>(engine)) : nullptr;
        return engine != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    STDMETHODIMP_(NTSTATUS) ValidateFormat(BOOLEAN, PKSDATAFORMAT, PWAVEFORMATEX*) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) OnStartComplete() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS)
    NewInternalStream(PUNKNOWN*, PDMACHANNEL*, PSERVICEGROUP*, PWAVEFORMATEX, BOOLEAN, ULONG, ULONG_PTR) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) NotifyServiceGroup(PSERVICEGROUP) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) GetSubdeviceNames(PWSTR, PWSTR) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) GetStreamState(PULONG, PULONG, PULONG) override { return STATUS_NOT_IMPLEMENTED; }

    VOID ReleaseAll() {
        for (IFxParamNode* node : held) {
            node->Release();
        }
        held.clear();
        properties.clear();
    }

    FakeEngine* engine = nullptr;
    FakeNodeControl* control = nullptr;                 // the miniport's node control, when it answers one
    std::map<ULONG, std::pair<ULONG, ULONG>> controls;  // topology node id → current values
    std::vector<std::pair<ULONG, ULONG>> attached;      // (id, kind) in call order
    std::vector<IFxParamNode*> held;
    std::map<ULONG, IFxParamNode*> properties;
};

class NodeTest : public DriverTest {
protected:
    void SetUp() override {
        AddCard();
        extension.engine = &engine;
    }
    void TearDown() override {
        extension.ReleaseAll();
        if (node != nullptr) {
            EXPECT_EQ(0u, node->Release()) << "the registrations and the creator's are all the references";
            node = nullptr;
        }
        DriverTest::TearDown();
    }

    template <typename T>
    void Store(PCWSTR name, const T& value) {
        UCHAR copy[sizeof(T)];
        std::memcpy(copy, &value, sizeof(T));
        ASSERT_EQ(STATUS_SUCCESS, RegAccessDeviceSettingBinary(fdo, REGACCESS_WRITE, copy, sizeof(T), name));
    }
    template <typename T>
    T Stored(PCWSTR name, T fallback) {
        T value = fallback;
        RegAccessDeviceSettingBinary(fdo, REGACCESS_READ, &value, sizeof(T), name);
        return value;
    }
    bool Exists(PCWSTR name) {
        UCHAR probe[64];
        return NT_SUCCESS(RegAccessDeviceSettingBinary(fdo, REGACCESS_READ, probe, sizeof(probe), name));
    }

    template <size_t N>
    NTSTATUS Set(const ULONG (&words)[N], ULONG bytes = N * sizeof(ULONG)) {
        std::vector<UCHAR> buffer(bytes > N * 4 ? bytes : N * 4);
        std::memcpy(buffer.data(), words, N * 4);
        return node->SetProperty(buffer.data(), bytes, nullptr);
    }
    std::vector<ULONG> Get(ULONG words, ULONG bytes = 0, NTSTATUS* status = nullptr) {
        std::vector<ULONG> buffer(words + 4, 0xEEEEEEEE);
        const NTSTATUS got = node->GetProperty(buffer.data(), bytes != 0 ? bytes : words * 4, nullptr);
        if (status != nullptr) {
            *status = got;
        }
        buffer.resize(words);
        return buffer;
    }

    FakeEngine engine;
    FakeExtension extension;
    IFxParamNode* node = nullptr;
};
