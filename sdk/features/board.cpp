// The output, input and board features: HDMI, headphone impedance, front
// panel and its mode, Hi-Fi mode, the capture-side voice switches, the
// miscellaneous driver values and raw records, and the jack-change feature.
#include "accessors/accessors.h"
#include "control/control.h"
#include "device/devicetree.h"
#include "features/hub.h"
#include "identification/identification.h"
#include "transport/ksrecord.h"
#include "transport/kswrappers.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

constexpr ULONG KSPROPERTY_LXAUDIO_OEM_FLAGS = 12;
constexpr ULONG KSPROPERTY_LXAUDIO_FEATURES = 17;
constexpr ULONG KSPROPERTY_LXAUDIO_MULTISTREAMING = 34;
constexpr ULONG KSPROPERTY_LXAUDIO_PANEL_CONFIG = 49;
constexpr ULONG KSPROPERTY_LXAUDIO_FXPARAM_100 = 100;
constexpr ULONG KSPROPERTY_LXAUDIO_MIC_ARRAY = 103;
constexpr ULONG KSPROPERTY_LXAUDIO_HIFI_MODE = 108;
constexpr ULONG KSPROPERTY_LXAUDIO_MIC_PROCESSING = 111;
constexpr ULONG KSPROPERTY_LXAUDIO_HDMI = 114;
constexpr ULONG KSPROPERTY_LXAUDIO_HP_IMPEDANCE = 118;
constexpr ULONG KSPROPERTY_LXAUDIO_FRONT_PANEL_TYPE = 129;

// The driver's record sizes of the raw properties: larger transfers are
// refused before anything is sent.
constexpr ULONG kOemFlagsBytes = 12;
constexpr ULONG kFeaturesBytes = 24;

constexpr ULONG kEchoEnableOffset = 8;
constexpr ULONG kFrontPanelRead = 1;
constexpr ULONG kFrontPanelWrite = 2;
constexpr ULONG kSelectorInfo4 = 4;
constexpr ULONG kSelectorInfo8 = 8;
constexpr size_t kDriverVersionBytes = 1024;

// The jack feature's monitor: key (1, 3), no pause between passes.
constexpr ULONG kClassAdapter = 1;
constexpr ULONG kCodeJack = 3;

BOOL GetDword(REFGUID set, const LxDevicePathRecord* record, ULONG id, ULONG* value) {
    KsRecord<4> r;
    if (value == nullptr || !r.Read(set, record, id)) {
        return FALSE;
    }
    *value = r.Get<ULONG>(0);
    return TRUE;
}

BOOL SetDword(REFGUID set, const LxDevicePathRecord* record, ULONG id, ULONG value) {
    KsRecord<4> r;
    r.Put<ULONG>(0, value);
    return r.Write(set, record, id);
}

// A one-value feature: GET and SET of one 32-bit property; the probe is the getter.
template <class Interface, const IID& Iid, ULONG Id>
class TLxDwordFeature : public TLxFeature<Interface, Iid> {
public:
    using TLxFeature<Interface, Iid>::TLxFeature;

protected:
    HRESULT Get(ULONG* value) { return HrFrom(GetDword(this->Set(), this->Record(), Id, value)); }
    HRESULT Put(ULONG value) { return HrFrom(SetDword(this->Set(), this->Record(), Id, value)); }
    BOOL Probe() override {
        ULONG value = 0;
        return GetDword(this->Set(), this->Record(), Id, &value);
    }
    // Posts to the feature's own window only, when it has one.
    void NotifyOwnWindow(UINT subCode) const {
        if (this->m_context.hwndNotify != nullptr) {
            PostMessageA(this->m_context.hwndNotify, WM_LXI_NOTIFY, subCode, 0);
        }
    }
};

class CLxHDMICtrl : public TLxFeature<ILxHDMICtrl, IID_ILxHDMICtrl> {
public:
    using TLxFeature::TLxFeature;

    HRESULT STDMETHODCALLTYPE GetHDMICtrlEnable(ULONG* value) override { return Field<ULONG>(0, value); }
    HRESULT STDMETHODCALLTYPE SetHDMICtrlEnable(ULONG value) override {
        KsRecord<12> r;
        r.Put<ULONG>(0, value);
        return HrFrom(r.Write(Set(), Record(), KSPROPERTY_LXAUDIO_HDMI));
    }
    HRESULT STDMETHODCALLTYPE GetHDMIStatus2(ULONG* value) override { return Field<USHORT>(4, value); }
    HRESULT STDMETHODCALLTYPE GetHDMIStatus3(ULONG* value) override { return Field<USHORT>(6, value); }
    HRESULT STDMETHODCALLTYPE GetHDMIStatus4(ULONG* value) override { return Field<USHORT>(8, value); }

private:
    template <typename T>
    HRESULT Field(ULONG offset, ULONG* value) {
        KsRecord<12> r;
        if (value == nullptr || !r.Read(Set(), Record(), KSPROPERTY_LXAUDIO_HDMI)) {
            return E_FAIL;
        }
        *value = r.Get<T>(offset);
        return S_OK;
    }
    BOOL Probe() override {
        ULONG value = 0;
        return GetHDMICtrlEnable(&value) == S_OK;
    }
};

class CLxHPImpedance : public TLxDwordFeature<ILxHPImpedance, IID_ILxHPImpedance, KSPROPERTY_LXAUDIO_HP_IMPEDANCE> {
public:
    using TLxDwordFeature::TLxDwordFeature;
    HRESULT STDMETHODCALLTYPE GetHPImpedance(ULONG* value) override { return Get(value); }
    HRESULT STDMETHODCALLTYPE SetHPImpedance(ULONG value) override { return Put(value); }
};

class CLxFrontPanel : public TLxFeature<ILxFrontPanel, IID_ILxFrontPanel> {
public:
    using TLxFeature::TLxFeature;

    HRESULT STDMETHODCALLTYPE GetFrontPanelEnable(ULONG* value) override {
        KsRecord<1> r;
        if (value == nullptr || !r.Read(Set(), Record(), KSPROPERTY_LXAUDIO_PANEL_CONFIG)) {
            return E_FAIL;
        }
        *value = r.bytes[0];
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetFrontPanelEnable(ULONG value) override {
        KsRecord<1> r;
        r.bytes[0] = static_cast<BYTE>(value);
        return HrFrom(r.Write(Set(), Record(), KSPROPERTY_LXAUDIO_PANEL_CONFIG));
    }

private:
    BOOL Probe() override {
        ULONG value = 0;
        return GetFrontPanelEnable(&value) == S_OK;
    }
};

class CLxFrontPanelSelect : public TLxFeature<ILxFrontPanelSelect, IID_ILxFrontPanelSelect> {
public:
    using TLxFeature::TLxFeature;

    HRESULT STDMETHODCALLTYPE GetFrontPanelMode(LxFrontPanelMode* record) override {
        KsRecord<8> r;
        r.Put<ULONG>(0, kFrontPanelRead);
        if (record == nullptr || !r.Read(Set(), Record(), KSPROPERTY_LXAUDIO_FRONT_PANEL_TYPE)) {
            return E_FAIL;
        }
        record->mode = r.bytes[4];
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetFrontPanelMode(LxFrontPanelMode record) override {
        KsRecord<8> r;
        r.Put<ULONG>(0, kFrontPanelWrite);
        r.bytes[4] = record.mode;
        return HrFrom(r.Write(Set(), Record(), KSPROPERTY_LXAUDIO_FRONT_PANEL_TYPE));
    }

private:
    BOOL Probe() override {
        LxFrontPanelMode mode{};
        return GetFrontPanelMode(&mode) == S_OK;
    }
};

class CLxHifiMode : public TLxDwordFeature<ILxHifiMode, IID_ILxHifiMode, KSPROPERTY_LXAUDIO_HIFI_MODE> {
public:
    using TLxDwordFeature::TLxDwordFeature;
    HRESULT STDMETHODCALLTYPE GetHifiMode(ULONG* value) override { return Get(value); }
    HRESULT STDMETHODCALLTYPE SetHifiMode(ULONG value) override {
        ULONG current = 0;
        if (Get(&current) != S_OK || Put(value) != S_OK) {
            return E_FAIL;
        }
        NotifyOwnWindow(MSG_HIFI_MODE_NOTIFICATION);
        return S_OK;
    }
};

class CLxNoiseReduction
    : public TLxDwordFeature<ILxNoiseReduction, IID_ILxNoiseReduction, KSPROPERTY_LXAUDIO_MIC_PROCESSING> {
public:
    using TLxDwordFeature::TLxDwordFeature;
    HRESULT STDMETHODCALLTYPE GetNoiseReductionEnable(ULONG* value) override { return Get(value); }
    HRESULT STDMETHODCALLTYPE SetNoiseReductionEnable(ULONG value) override { return Put(value); }
};

// Noise reduction follows echo cancellation and the microphone array: on
// with either, off only when every one of the two that answers is off.
void CoupleNoiseReduction(REFGUID set, const LxDevicePathRecord* record, ULONG value) {
    if (value != 0) {
        SetDword(set, record, KSPROPERTY_LXAUDIO_MIC_PROCESSING, value);
        return;
    }
    ULONG array = 0;
    const BOOL arrayRead = GetDword(set, record, KSPROPERTY_LXAUDIO_MIC_ARRAY, &array);
    ULONG echo = 0;
    const BOOL echoRead =
        KsAccessField<40>(set, record, KSPROPERTY_LXAUDIO_FXPARAM_100, kEchoEnableOffset, FALSE, &echo);
    if ((arrayRead || echoRead) && (!arrayRead || array == 0) && (!echoRead || echo == 0)) {
        SetDword(set, record, KSPROPERTY_LXAUDIO_MIC_PROCESSING, 0);
    }
}

class CLxAEC : public TLxDwordFeature<ILxAEC, IID_ILxAEC, KSPROPERTY_LXAUDIO_FXPARAM_100> {
public:
    using TLxDwordFeature::TLxDwordFeature;
    HRESULT STDMETHODCALLTYPE GetAECEnable(ULONG* value) override {
        return HrFrom(value != nullptr && KsAccessField<40>(Set(), Record(), KSPROPERTY_LXAUDIO_FXPARAM_100,
                                                            kEchoEnableOffset, FALSE, value));
    }
    HRESULT STDMETHODCALLTYPE SetAECEnable(ULONG value) override {
        if (!KsAccessField<40>(Set(), Record(), KSPROPERTY_LXAUDIO_FXPARAM_100, kEchoEnableOffset, TRUE, &value)) {
            return E_FAIL;
        }
        CoupleNoiseReduction(Set(), Record(), value);
        NotifyOwnWindow(MSG_AEC_NOTIFICATION);
        return S_OK;
    }

private:
    BOOL Probe() override {
        ULONG value = 0;
        return GetAECEnable(&value) == S_OK;
    }
};

class CLxMicrophoneArray
    : public TLxDwordFeature<ILxMicrophoneArray, IID_ILxMicrophoneArray, KSPROPERTY_LXAUDIO_MIC_ARRAY> {
public:
    using TLxDwordFeature::TLxDwordFeature;
    HRESULT STDMETHODCALLTYPE GetMicrophoneArrayEnable(ULONG* value) override { return Get(value); }
    HRESULT STDMETHODCALLTYPE SetMicrophoneArrayEnable(ULONG value) override {
        if (Put(value) != S_OK) {
            return E_FAIL;
        }
        CoupleNoiseReduction(Set(), Record(), value);
        NotifyOwnWindow(MSG_MIC_ARRAY_NOTIFICATION);
        return S_OK;
    }
};

class CLxMiscellaneous : public TLxFeature<ILxMiscellaneous, IID_ILxMiscellaneous> {
public:
    using TLxFeature::TLxFeature;

    HRESULT STDMETHODCALLTYPE GetDriverValue(const char* name, ULONG* value) override {
        return HrFrom(name != nullptr && value != nullptr && AccessDriverValue(Set(), Record(), FALSE, name, value));
    }
    HRESULT STDMETHODCALLTYPE SetDriverValue(const char* name, ULONG value) override {
        return HrFrom(name != nullptr && AccessDriverValue(Set(), Record(), TRUE, name, &value));
    }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Reserved6() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetMiscSetting(ULONG* value) override {
        return HrFrom(Access3DEngineFirstValue(Set(), Record(), FALSE, value));
    }
    HRESULT STDMETHODCALLTYPE SetMiscSetting(ULONG value) override {
        return HrFrom(Access3DEngineFirstValue(Set(), Record(), TRUE, &value));
    }
    HRESULT STDMETHODCALLTYPE GetMiscSettings(BYTE* record40) override {
        return HrFrom(record40 != nullptr && Get3DEngineRecord(Set(), Record(), record40));
    }
    HRESULT STDMETHODCALLTYPE GetInfoString4(char* buffer) override { return InfoString(kSelectorInfo4, buffer); }
    HRESULT STDMETHODCALLTYPE GetInfoString8(char* buffer) override { return InfoString(kSelectorInfo8, buffer); }

    // The "DriverVersion" of the driver key of the first present device
    // whose instance id contains this device's.
    HRESULT STDMETHODCALLTYPE GetDriverVersionText(char* buffer) override {
        if (buffer == nullptr || m_context.instanceId.empty()) {
            return E_FAIL;
        }
        for (const LxPresentDevice& device : LxListPresentDevices()) {
            if (device.instanceId.find(m_context.instanceId) == std::string::npos) {
                continue;
            }
            std::string key = device.driverKey;
            std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::toupper(c); });
            return HrFrom(!key.empty() && LxReadClassValue(key, "", "DriverVersion", buffer, kDriverVersionBytes));
        }
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE GetRawProperty12(BYTE* buffer, ULONG size) override {
        return Raw(KSPROPERTY_LXAUDIO_OEM_FLAGS, kOemFlagsBytes, buffer, size, FALSE);
    }
    // The driver answers id 12 only to GET; the request still goes out.
    HRESULT STDMETHODCALLTYPE SetRawProperty12(const BYTE* buffer, ULONG size) override {
        return Raw(KSPROPERTY_LXAUDIO_OEM_FLAGS, kOemFlagsBytes, const_cast<BYTE*>(buffer), size, TRUE);
    }
    HRESULT STDMETHODCALLTYPE GetProperty34(ULONG* value) override {
        return HrFrom(GetDword(Set(), Record(), KSPROPERTY_LXAUDIO_MULTISTREAMING, value));
    }
    HRESULT STDMETHODCALLTYPE SetProperty34(ULONG value) override {
        ULONG current = 0;
        return HrFrom(GetDword(Set(), Record(), KSPROPERTY_LXAUDIO_MULTISTREAMING, &current) &&
                      SetDword(Set(), Record(), KSPROPERTY_LXAUDIO_MULTISTREAMING, value));
    }
    HRESULT STDMETHODCALLTYPE GetRawProperty17(BYTE* buffer, ULONG size) override {
        return Raw(KSPROPERTY_LXAUDIO_FEATURES, kFeaturesBytes, buffer, size, FALSE);
    }

private:
    HRESULT InfoString(ULONG selector, char* buffer) {
        char text[64] = {};
        if (buffer == nullptr || !KsGetVersionText(Set(), Record(), selector, text)) {
            return E_FAIL;
        }
        CopyTextBounded(buffer, sizeof(text), text);
        return S_OK;
    }
    HRESULT Raw(ULONG id, ULONG recordBytes, BYTE* buffer, ULONG size, BOOL write) {
        if (buffer == nullptr || size == 0 || size > recordBytes) {
            return E_FAIL;
        }
        return HrFrom(write ? KsPropertySet(Set(), Record(), id, buffer, size)
                            : KsPropertyGet(Set(), Record(), id, buffer, size));
    }
};

// The hub's jack-change feature, as the instance's (control.h): the probe
// reads the jack status and starts the monitor that posts
// MSG_JACK_NOTIFICATION to the feature's window.
class CLxHubJack : public TLxFeature<ILxJack, IID_ILxJack> {
public:
    CLxHubJack(CLxAudio* hub, int row, const LxFeatureContext& context)
        : TLxFeature(hub, row, context), m_monitor(kClassAdapter, kCodeJack, MSG_JACK_NOTIFICATION, 0) {
        m_control.set = context.set;
        m_control.record = *context.path;
        m_control.hwndNotify = context.hwndNotify;
    }
    // Unregisters first, then ends and joins the thread.
    ~CLxHubJack() override { m_monitor.Stop(m_control); }

    HRESULT STDMETHODCALLTYPE GetJackChange(LxJackChangeInfo* info) override {
        return LxGetJackChange(Set(), Record(), info);
    }

private:
    BOOL Probe() override {
        LxJackChangeInfo scratch{};
        if (GetJackChange(&scratch) != S_OK) {
            return FALSE;
        }
        m_monitor.Start(m_control);  // once: a running monitor is kept
        return TRUE;
    }

    LxControlContext m_control;
    CLxControlMonitor m_monitor;
};

}  // namespace

LxFeatureFactory BoardFactory(REFIID riid) {
    struct Row {
        const IID* iid;
        LxFeatureFactory make;
    };
    static const Row kRows[] = {
        {&IID_ILxHDMICtrl, MakeFeature<CLxHDMICtrl>},
        {&IID_ILxHPImpedance, MakeFeature<CLxHPImpedance>},
        {&IID_ILxFrontPanel, MakeFeature<CLxFrontPanel>},
        {&IID_ILxFrontPanelSelect, MakeFeature<CLxFrontPanelSelect>},
        {&IID_ILxHifiMode, MakeFeature<CLxHifiMode>},
        {&IID_ILxNoiseReduction, MakeFeature<CLxNoiseReduction>},
        {&IID_ILxAEC, MakeFeature<CLxAEC>},
        {&IID_ILxMicrophoneArray, MakeFeature<CLxMicrophoneArray>},
        {&IID_ILxMiscellaneous, MakeFeature<CLxMiscellaneous>},
        {&IID_ILxJack, MakeFeature<CLxHubJack>},
    };
    for (const Row& row : kRows) {
        if (IsEqualIID16(&riid, row.iid)) {
            return row.make;
        }
    }
    return nullptr;
}
