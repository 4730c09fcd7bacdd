/*
 * Turns the audio driver library's COM interfaces into plain calls on one shared object that
 * answer TRUE or FALSE. Initialize walks from the device object to its audio category, to instance
 * 0 and on to the audio interface, and keeps those pointers until ReleaseAll. Calls on kept
 * pointers go through helpers such as GetDirect, while features are queried by CallFeature for a
 * single call and released again. The karaoke effect chain also converts between the dialogs'
 * units and the DSP's words. Initialize or GetAudio has to succeed first, since a null pointer
 * yields FALSE without reaching the driver.
 */
#include "DriverInstance2.h"

#include "KaraokeConvert.h"
#include "LxLog.h"
#include "SharedStrings.h"
#include "VDeckFunc.h"
#include "KestroAudioCenter.h"

#include <cstring>

namespace {

// Owned by GetInstance and DestroyInstance; null means that no object exists and the next
// GetInstance will build one.
CDriverInstance2* g_pDriverInstance = nullptr;

// The board code on which the library's microphone-effect read is not asked.
constexpr int kBoardWithoutMicEffectRead = 152;

// The general template has no body on purpose: a feature interface that is not listed below breaks
// the build instead of querying with a wrong id.
template <class I>
constexpr const IID& Iid();
// Token pasting ties the id to the type name, so ILxSpeaker yields IID_ILxSpeaker and the two
// cannot drift apart.
#define LX_FEATURE_IID(I)           \
    template <>                     \
    constexpr const IID& Iid<I>() { \
        return IID_##I;             \
    }
// An interface must have an entry in this list before CallFeature, GetFeature or SetFeature can be
// used with it.
LX_FEATURE_IID(ILxSpeaker)
LX_FEATURE_IID(ILxKernLibHeadphone)
LX_FEATURE_IID(ILxKernLibVirtualSpeaker)
LX_FEATURE_IID(ILxFlexBass)
LX_FEATURE_IID(ILxKaraoke)
LX_FEATURE_IID(ILxDolbyHeadphone)
LX_FEATURE_IID(ILxDTSNeoPC)
LX_FEATURE_IID(ILxPrologicIIx)
LX_FEATURE_IID(ILxSmartVolume)
LX_FEATURE_IID(ILxDolbyVirtualSpeaker)
LX_FEATURE_IID(ILxVirtualSpeaker)
LX_FEATURE_IID(ILxRoomEffect)
LX_FEATURE_IID(ILxEqualizer)
LX_FEATURE_IID(ILxHifiMode)
LX_FEATURE_IID(ILxVocalFx)
LX_FEATURE_IID(ILxHDMICtrl)
LX_FEATURE_IID(ILxHPImpedance)
LX_FEATURE_IID(ILxFrontPanel)
LX_FEATURE_IID(ILxTiveoAudioEffect)
LX_FEATURE_IID(ILxPower)
LX_FEATURE_IID(ILxJackCtrl)
#undef LX_FEATURE_IID

// One feature interface from the source for one call.
template <class I, class Call>
BOOL CallFeature(IUnknown* pSource, Call call) {
    // The source is null before Initialize has succeeded and after ReleaseAll, so feature calls
    // made at those times end here with FALSE.
    if (pSource == nullptr) {
        return FALSE;
    }
    I* pFeature = nullptr;
    // A success code with a null pointer counts as a failure too, so the callback can use its
    // argument without testing it.
    if (FAILED(pSource->QueryInterface(Iid<I>(), reinterpret_cast<void**>(&pFeature))) || pFeature == nullptr) {
        return FALSE;
    }
    // The result is stored first so that the reference from QueryInterface is given back whether
    // the call worked or not. The callback must not keep the pointer beyond its own run.
    HRESULT hr = call(pFeature);
    pFeature->Release();
    // Any success code becomes TRUE, S_FALSE included; the exact HRESULT is lost to the caller.
    return SUCCEEDED(hr);
}

// The interface and the library's value type are both deduced from the method pointer, so callers
// name neither. The value is read into a local of the library's type and cast to the caller's type
// afterwards, which leaves *pOut untouched when the call fails.
template <class I, class U, class T>
BOOL GetFeature(IUnknown* pSource, HRESULT (STDMETHODCALLTYPE I::*method)(U*), T* pOut) {
    U value{};
    if (!CallFeature<I>(pSource, [&](I* p) { return (p->*method)(&value); })) {
        return FALSE;
    }
    *pOut = static_cast<T>(value);
    return TRUE;
}

// T is the caller's type and U the library's; the cast happens inside the callback, so an int flag
// can feed a ULONG parameter. Range checks are left to the library, whose refusal comes back as
// FALSE.
template <class I, class U, class T>
BOOL SetFeature(IUnknown* pSource, HRESULT (STDMETHODCALLTYPE I::*method)(U), T value) {
    return CallFeature<I>(pSource, [&](I* p) { return (p->*method)(static_cast<U>(value)); });
}

// Counterpart of GetFeature for an interface that Initialize already holds: there is no
// QueryInterface and no Release, and the member keeps its reference. Here too *pOut changes only
// on success.
template <class I, class U, class T>
BOOL GetDirect(I* pCached, HRESULT (STDMETHODCALLTYPE I::*method)(U*), T* pOut) {
    U value{};
    if (pCached == nullptr || FAILED((pCached->*method)(&value))) {
        return FALSE;
    }
    *pOut = static_cast<T>(value);
    return TRUE;
}

// A null cached pointer gives the same FALSE as a refusal by the library, so the caller cannot
// tell the two apart.
template <class I, class U, class T>
BOOL SetDirect(I* pCached, HRESULT (STDMETHODCALLTYPE I::*method)(U), T value) {
    return pCached != nullptr && SUCCEEDED((pCached->*method)(static_cast<U>(value)));
}

// The library's texts come in a zeroed 260-byte ANSI buffer.
template <class I>
BOOL GetText(I* pCached, HRESULT (STDMETHODCALLTYPE I::*method)(char*), CString* pText) {
    char buffer[260] = {};
    if (pCached == nullptr || FAILED((pCached->*method)(buffer))) {
        return FALSE;
    }
    // The last byte is forced to zero in case the library filled the buffer to the end; the text
    // then holds at most 259 characters.
    buffer[sizeof(buffer) - 1] = '\0';
    *pText = AnsiToCString(buffer);
    return TRUE;
}

// Enable flags of the karaoke chain travel as bypass = not enable.
ULONG BypassOf(int nEnable) {
    // Any nonzero enable counts as on: 1 and 5 both give bypass 0, and 0 gives bypass 1.
    return nEnable == 0 ? 1 : 0;
}
// Inverse of BypassOf for the values 0 and 1. An enable of 5 sent through BypassOf and read back
// through here returns as 1.
int EnableOf(ULONG bypass) {
    return bypass == 0 ? 1 : 0;
}

// A karaoke-chain word read and converted to the dialog's unit.
template <class T, class Convert>
BOOL GetChainWord(IUnknown* pAudio, HRESULT (STDMETHODCALLTYPE ILxTiveoAudioEffect::*method)(ULONG*), T* pOut,
                  Convert convert) {
    // The word is read as unsigned because the library's method takes a ULONG, but the converters
    // work on signed words. The cast below keeps the bits, so 0xFFFFFFFF reaches the converter as
    // -1.
    ULONG word = 0;
    if (!GetFeature<ILxTiveoAudioEffect>(pAudio, method, &word)) {
        return FALSE;
    }
    T value{};
    // A word that the converter refuses makes the whole read fail, and *pOut keeps its old value
    // just as it does when the library call fails.
    if (!convert(static_cast<LONG>(word), &value)) {
        LXLOG(L"CDriverInstance2::GetChainWord: the word 0x%08lX has no value in the dialog's unit\n", word);
        return FALSE;
    }
    *pOut = value;
    return TRUE;
}

// A dialog value converted and sent; a value with no word sends nothing.
template <class T, class Convert>
BOOL SetChainWord(IUnknown* pAudio, HRESULT (STDMETHODCALLTYPE ILxTiveoAudioEffect::*method)(ULONG), T value,
                  Convert convert) {
    LONG word = 0;
    // Conversion comes before the library call, so a value that cannot be expressed leaves the
    // driver's setting as it was.
    if (!convert(value, &word)) {
        // T is int for some callers and double for others. The cast to double is needed because %g
        // reads a double from the variable arguments and an int there would be misread.
        LXLOG(L"CDriverInstance2::SetChainWord: %g has no DSP word; nothing sent\n", static_cast<double>(value));
        return FALSE;
    }
    // The cast back to ULONG keeps the bit pattern, so a negative word such as -1 travels as
    // 0xFFFFFFFF and GetChainWord turns it back into -1.
    return SetFeature<ILxTiveoAudioEffect>(pAudio, method, static_cast<ULONG>(word));
}

// Float values of the reverb that the dialogs show as whole numbers.
BOOL GetReverbWhole(IUnknown* pAudio, HRESULT (STDMETHODCALLTYPE ILxTiveoAudioEffect::*method)(float*), int* pOut) {
    // The cast to int drops the fraction toward zero and does not round: 99.9 is shown as 99.
    float value = 0;
    if (!GetFeature<ILxTiveoAudioEffect>(pAudio, method, &value)) {
        return FALSE;
    }
    *pOut = static_cast<int>(value);
    return TRUE;
}

}  // namespace

// ---------------------------------------------------------------- life cycle

CDriverInstance2* CDriverInstance2::GetInstance() {
    // Creating the object does not run Initialize from here; a caller that goes straight to the
    // getters receives FALSE until Initialize or GetAudio has been called.
    if (g_pDriverInstance == nullptr) {
        g_pDriverInstance = new CDriverInstance2;
    }
    return g_pDriverInstance;
}

// The destructor releases the kept interfaces, and clearing the pointer lets a later GetInstance
// start afresh. Pointers handed out by GetInstance before this call must not be used afterwards.
// With no instance the delete does nothing.
void CDriverInstance2::DestroyInstance() {
    delete g_pDriverInstance;
    g_pDriverInstance = nullptr;
}

// The releases go through COM objects, so the instance has to be destroyed while COM is still
// initialized.
CDriverInstance2::~CDriverInstance2() {
    ReleaseAll();
}

// Returns the kept audio interface, or builds the chain when there is none. The returned pointer
// is borrowed: no reference is added for the caller, who must not release it. A failure part way
// returns null and leaves the pointers obtained so far in their members; GetAudio is the entry
// that cleans them up.
ILxAudio* CDriverInstance2::Initialize() {
    if (m_pAudio != nullptr) {
        return m_pAudio;
    }
    // COM must already be initialized on the calling thread, otherwise this call fails and nothing
    // further is tried.
    HRESULT hr = ::CoCreateInstance(CLSID_LxDevice, nullptr, CLSCTX_INPROC_SERVER, IID_ILxDevice,
                                    reinterpret_cast<void**>(&m_pDevice));
    if (FAILED(hr)) {
        LXLOG(L"CDriverInstance2::Initialize: CoCreateInstance failed 0x%08lX\n", static_cast<unsigned long>(hr));
        m_pDevice = nullptr;
        // m_pAudio is known to be null here, because a non-null one returned at the top; the same
        // holds for the other early returns of this member.
        return m_pAudio;
    }
    // The category is asked for with the category's own GUID in place of an ordinary interface id,
    // and the answer is used as an ILxDeviceCategory.
    if (FAILED(m_pDevice->QueryInterface(LXCATEGORY_LxAudio, reinterpret_cast<void**>(&m_pCategory))) ||
        m_pCategory == nullptr) {
        m_pCategory = nullptr;
        return nullptr;
    }
    int count = 0;
    if (FAILED(m_pCategory->GetInstanceCount(&count))) {
        return nullptr;
    }
    // Index 0 ties the whole object to the first instance in the category; further instances are
    // not looked at.
    if (FAILED(m_pCategory->GetInstance(0, &m_pInstance)) || m_pInstance == nullptr) {
        m_pInstance = nullptr;
        return m_pAudio;
    }
    // This pointer doubles as the mark that initialization is done: the test at the top of the
    // method looks at nothing else.
    if (FAILED(m_pInstance->QueryInterface(IID_ILxAudio, reinterpret_cast<void**>(&m_pAudio))) || m_pAudio == nullptr) {
        m_pAudio = nullptr;
        return m_pAudio;
    }
    // From here on the interfaces are optional. A failed query leaves a null member, and the
    // methods that depend on it return FALSE while the rest keep working.
    if (FAILED(m_pAudio->QueryInterface(IID_ILxMiscellaneous, reinterpret_cast<void**>(&m_pMisc)))) {
        m_pMisc = nullptr;
    }
    if (FAILED(m_pAudio->QueryInterface(IID_ILxSPDIF, reinterpret_cast<void**>(&m_pSPDIF)))) {
        m_pSPDIF = nullptr;
    }
    if (FAILED(m_pAudio->QueryInterface(IID_ILxMixer, reinterpret_cast<void**>(&m_pMixer)))) {
        m_pMixer = nullptr;
    }
    // The extra mixer interface is asked for only before Vista. On Vista and later the query is
    // skipped, so Open, Close and the master volume, mute and mixer name calls depend on a pointer
    // that this method does not fill.
    if (m_pMixer != nullptr && !IsOSVistaOrLater() &&
        FAILED(m_pMixer->QueryInterface(IID_ILxXPMixer, reinterpret_cast<void**>(&m_pXPMixer)))) {
        m_pXPMixer = nullptr;
    }
    return m_pAudio;
}

// Preferred way in for callers that want the audio interface: it initializes on demand and, when
// the chain could not be completed, drops the partial pointers so that the next call begins from
// the device again. Once initialized, it costs only a pointer test.
ILxAudio* CDriverInstance2::GetAudio() {
    Initialize();
    if (m_pAudio == nullptr) {
        ReleaseAll();
    }
    return m_pAudio;
}

// Brings the object back to its state before Initialize. One loop can serve the different types
// because each of them is a COM interface and so starts with the IUnknown methods. A held jack
// control is let go here as well, which ends its monitor.
void CDriverInstance2::ReleaseAll() {
    // Children before their parents: a child's last Release clears its
    // parent's cache.
    IUnknown** members[] = {reinterpret_cast<IUnknown**>(&m_pJackCtrl), reinterpret_cast<IUnknown**>(&m_pXPMixer),
                            reinterpret_cast<IUnknown**>(&m_pMixer),    reinterpret_cast<IUnknown**>(&m_pMisc),
                            reinterpret_cast<IUnknown**>(&m_pSPDIF),    reinterpret_cast<IUnknown**>(&m_pAudio),
                            reinterpret_cast<IUnknown**>(&m_pInstance), reinterpret_cast<IUnknown**>(&m_pCategory),
                            reinterpret_cast<IUnknown**>(&m_pDevice)};
    for (IUnknown** member : members) {
        // Null members are skipped and released ones are set to null, so the method works after a
        // partial Initialize and may run twice, for example from GetAudio and later from the
        // destructor.
        if (*member != nullptr) {
            (*member)->Release();
            *member = nullptr;
        }
    }
}

// Needs only m_pDevice, and fetches its own category and instance in place of the kept ones, so
// the references taken here are all given back before it returns.
BOOL CDriverInstance2::RegisterNotifyWindow(HWND hWnd) {
    if (m_pDevice == nullptr) {
        return FALSE;
    }
    ILxDeviceCategory* pCategory = nullptr;
    if (FAILED(m_pDevice->QueryInterface(LXCATEGORY_LxAudio, reinterpret_cast<void**>(&pCategory))) ||
        pCategory == nullptr) {
        return FALSE;
    }
    int count = 0;
    ILxDeviceInstance* pInstance = nullptr;
    // The tests run left to right, so GetInstance is asked only when the count was read and is
    // above zero. With a count of 0 the method gives up here, holding just the category.
    if (FAILED(pCategory->GetInstanceCount(&count)) || count <= 0 || FAILED(pCategory->GetInstance(0, &pInstance)) ||
        pInstance == nullptr) {
        pCategory->Release();
        return FALSE;
    }
    // TRUE from this method says that instance 0 was reached and handed the window; the result of
    // the registration itself is not passed on.
    pInstance->RegisterNotifyWindow(hWnd);
    // The instance goes before the category it came from, the same child-first order that
    // ReleaseAll follows.
    pInstance->Release();
    pCategory->Release();
    return TRUE;
}

// ---------------------------------------------------------------- direct calls

BOOL CDriverInstance2::GetSampleRate(DWORD* pRate) {
    // This group works on pointers kept by Initialize, so the cost is one library call and the
    // answer is FALSE as long as the pointer is null.
    return GetDirect(m_pAudio, &ILxAudio::GetSampleRate, pRate);
}
BOOL CDriverInstance2::SetSampleRate(DWORD dwRate) {
    return SetDirect(m_pAudio, &ILxAudio::SetSampleRate, dwRate);
}
BOOL CDriverInstance2::GetSupportedSampleRates(DWORD* pMask) {
    return GetDirect(m_pAudio, &ILxAudio::GetSupportedSampleRates, pMask);
}
// This question uses the setter helper because the format goes in and the answer is the HRESULT
// itself: a failure code means no. FALSE also results when the SPDIF interface was not obtained.
BOOL CDriverInstance2::IsOutputFormatSupported(int nFormat) {
    return SetDirect(m_pSPDIF, &ILxSPDIF::IsOutputFormatSupported, nFormat);
}
BOOL CDriverInstance2::GetOutputFormat(int* pFormat) {
    return GetDirect(m_pSPDIF, &ILxSPDIF::GetOutputFormat, pFormat);
}
BOOL CDriverInstance2::SetOutputFormat(int nFormat) {
    return SetDirect(m_pSPDIF, &ILxSPDIF::SetOutputFormat, nFormat);
}

// The name argument keeps this call from fitting GetDirect, so the same pattern is written out:
// test the pointer, read into a local, and store only on success.
BOOL CDriverInstance2::GetDriverValue(LPCSTR lpszName, DWORD* pValue) {
    ULONG value = 0;
    if (m_pMisc == nullptr || FAILED(m_pMisc->GetDriverValue(lpszName, &value))) {
        return FALSE;
    }
    *pValue = value;
    return TRUE;
}
BOOL CDriverInstance2::SetMiscSetting(int nValue) {
    return SetDirect(m_pMisc, &ILxMiscellaneous::SetMiscSetting, nValue);
}
// The library fills a raw 40-byte record, which is taken as ten 4-byte ints. The caller must
// provide room for all ten; on failure the array is left alone.
BOOL CDriverInstance2::GetMiscSettings(int values[10]) {
    BYTE record[40] = {};
    if (m_pMisc == nullptr || FAILED(m_pMisc->GetMiscSettings(record))) {
        return FALSE;
    }
    // The size comes from record because values is really a pointer here: sizeof(values) would
    // give 4 or 8 bytes and not 40.
    std::memcpy(values, record, sizeof(record));
    return TRUE;
}
// The text comes from the miscellaneous interface's GetDriverVersionText. GetDriverVersion further
// down asks the device instance, so the two need not agree.
BOOL CDriverInstance2::GetDriverKeyName(CString* pText) {
    return GetText(m_pMisc, &ILxMiscellaneous::GetDriverVersionText, pText);
}

// The library writes straight into the caller's record with no local in between, so after a
// failure its contents should not be relied on.
BOOL CDriverInstance2::GetDeviceInterfaceDetail(LxDevicePathRecord* pRecord) {
    if (m_pInstance == nullptr || FAILED(m_pInstance->GetDeviceInterfaceDetail(pRecord))) {
        return FALSE;
    }
    // Set after the call, so the field holds the size of the record as compiled here, whatever the
    // library stored in it.
    pRecord->cbSize = sizeof(LxDevicePathRecord);
    return TRUE;
}
BOOL CDriverInstance2::GetHardwareId(CString* pText) {
    return GetText(m_pInstance, &ILxDeviceInstance::GetHardwareId, pText);
}
BOOL CDriverInstance2::Get3DCapability(CString* pText) {
    return GetText(m_pInstance, &ILxDeviceInstance::Get3DCapability, pText);
}
BOOL CDriverInstance2::GetDriverVersion(CString* pText) {
    return GetText(m_pInstance, &ILxDeviceInstance::GetDriverVersion, pText);
}
BOOL CDriverInstance2::GetDriverFileName(CString* pText) {
    return GetText(m_pInstance, &ILxDeviceInstance::GetDriverFileName, pText);
}
// This text is read from the device object itself, the first link of the chain, while the four
// texts above come from the instance.
BOOL CDriverInstance2::GetDirectXVersion(CString* pText) {
    return GetText(m_pDevice, &ILxDevice::GetDirectXVersion, pText);
}

// Open and the methods down to GetMixerName use m_pXPMixer, which Initialize looks up only on
// systems before Vista; with a null pointer they return FALSE without a library call.
BOOL CDriverInstance2::Open(HWND hCallback, LPCSTR lpszMixerName) {
    return m_pXPMixer != nullptr && SUCCEEDED(m_pXPMixer->Open(hCallback, lpszMixerName));
}
BOOL CDriverInstance2::Close() {
    return m_pXPMixer != nullptr && SUCCEEDED(m_pXPMixer->Close());
}
// Volume and balance come from one library call and are stored together after it succeeded, so the
// caller does not see a new volume beside an old balance.
BOOL CDriverInstance2::GetMasterVolume(DWORD* pVolume, LONG* pBalance) {
    DWORD volume = 0;
    LONG balance = 0;
    if (m_pXPMixer == nullptr || FAILED(m_pXPMixer->GetMasterVolume(&volume, &balance))) {
        return FALSE;
    }
    *pVolume = volume;
    *pBalance = balance;
    return TRUE;
}
BOOL CDriverInstance2::SetMasterVolume(DWORD dwVolume, LONG nBalance) {
    return m_pXPMixer != nullptr && SUCCEEDED(m_pXPMixer->SetMasterVolume(dwVolume, nBalance));
}
BOOL CDriverInstance2::GetMasterMute(BOOL* pMute) {
    return GetDirect(m_pXPMixer, &ILxXPMixer::GetMasterMute, pMute);
}
BOOL CDriverInstance2::SetMasterMute(BOOL bMute) {
    return SetDirect(m_pXPMixer, &ILxXPMixer::SetMasterMute, bMute);
}
BOOL CDriverInstance2::GetMixerName(CString& strName) {
    return GetText(m_pXPMixer, &ILxXPMixer::GetMixerName, &strName);
}

// ---------------------------------------------------------------- speakers and bass

BOOL CDriverInstance2::GetSpeakerConfig(int* pConfig) {
    // The interface to query, here ILxSpeaker, is deduced from the method pointer. The feature
    // methods from here on need m_pAudio alone, apart from the power and jack calls, which start
    // from m_pInstance.
    return GetFeature(m_pAudio, &ILxSpeaker::GetSpeakerConfig, pConfig);
}
BOOL CDriverInstance2::SetSpeakerConfig(int nConfig) {
    return SetFeature(m_pAudio, &ILxSpeaker::SetSpeakerConfig, nConfig);
}
// Calls that take a channel or speaker number besides the value do not match GetFeature's
// one-argument method type, so they pass a lambda to CallFeature and keep the same rule: the
// output is stored only on success.
BOOL CDriverInstance2::GetChannelLevel(int nChannel, int* pLevel) {
    LONG level = 0;
    if (!CallFeature<ILxSpeaker>(m_pAudio, [&](ILxSpeaker* p) { return p->GetChannelLevel(nChannel, &level); })) {
        return FALSE;
    }
    *pLevel = level;
    return TRUE;
}
BOOL CDriverInstance2::SetChannelLevel(int nChannel, int nLevel) {
    return CallFeature<ILxSpeaker>(m_pAudio, [&](ILxSpeaker* p) { return p->SetChannelLevel(nChannel, nLevel); });
}
// A library call of its own, separate from SetSpeakerConfig; neither of the two methods invokes
// the other.
BOOL CDriverInstance2::ApplySpeakerConfig(int nConfig) {
    return SetFeature(m_pAudio, &ILxSpeaker::ApplySpeakerConfig, nConfig);
}

BOOL CDriverInstance2::GetKernLibHeadphoneEnable(DWORD* pEnable) {
    return GetFeature(m_pAudio, &ILxKernLibHeadphone::GetKernLibHeadphoneEnable, pEnable);
}
BOOL CDriverInstance2::SetKernLibHeadphoneEnable(DWORD dwEnable) {
    return SetFeature(m_pAudio, &ILxKernLibHeadphone::SetKernLibHeadphoneEnable, dwEnable);
}
BOOL CDriverInstance2::GetKernLibHeadphoneMode(int* pMode) {
    return GetFeature(m_pAudio, &ILxKernLibHeadphone::GetKernLibHeadphoneMode, pMode);
}
BOOL CDriverInstance2::SetKernLibHeadphoneMode(int nMode) {
    return SetFeature(m_pAudio, &ILxKernLibHeadphone::SetKernLibHeadphoneMode, nMode);
}
BOOL CDriverInstance2::GetKernLibVirtualSpeakerEnable(DWORD* pEnable) {
    return GetFeature(m_pAudio, &ILxKernLibVirtualSpeaker::GetKernLibVirtualSpeakerEnable, pEnable);
}
BOOL CDriverInstance2::SetKernLibVirtualSpeakerEnable(DWORD dwEnable) {
    return SetFeature(m_pAudio, &ILxKernLibVirtualSpeaker::SetKernLibVirtualSpeakerEnable, dwEnable);
}
BOOL CDriverInstance2::GetKernLibVirtualSpeakerMode(DWORD* pMode) {
    return GetFeature(m_pAudio, &ILxKernLibVirtualSpeaker::GetKernLibVirtualSpeakerMode, pMode);
}
BOOL CDriverInstance2::SetKernLibVirtualSpeakerMode(DWORD dwMode) {
    return SetFeature(m_pAudio, &ILxKernLibVirtualSpeaker::SetKernLibVirtualSpeakerMode, dwMode);
}

BOOL CDriverInstance2::GetFlexBassEnable(BOOL* pEnable) {
    return GetFeature(m_pAudio, &ILxFlexBass::GetFlexBassEnable, pEnable);
}
BOOL CDriverInstance2::SetFlexBassEnable(DWORD dwEnable) {
    return SetFeature(m_pAudio, &ILxFlexBass::SetFlexBassEnable, dwEnable);
}
BOOL CDriverInstance2::GetCrossoverFrequency(DWORD* pHertz) {
    return GetFeature(m_pAudio, &ILxFlexBass::GetCrossoverFrequency, pHertz);
}
// The frequency is forwarded without a range check, so a value the driver does not accept shows up
// only as FALSE.
BOOL CDriverInstance2::SetCrossoverFrequency(DWORD dwHertz) {
    return SetFeature(m_pAudio, &ILxFlexBass::SetCrossoverFrequency, dwHertz);
}
// The speaker number is passed on unchanged, unlike the band number in GetEQ, which is shifted by
// one.
BOOL CDriverInstance2::GetSpeakerSize(int nSpeaker, DWORD* pSize) {
    ULONG size = 0;
    if (!CallFeature<ILxFlexBass>(m_pAudio, [&](ILxFlexBass* p) { return p->GetSpeakerSize(nSpeaker, &size); })) {
        return FALSE;
    }
    *pSize = size;
    return TRUE;
}
BOOL CDriverInstance2::SetSpeakerSize(int nSpeaker, DWORD dwSize) {
    return CallFeature<ILxFlexBass>(m_pAudio, [&](ILxFlexBass* p) { return p->SetSpeakerSize(nSpeaker, dwSize); });
}

// ---------------------------------------------------------------- karaoke

BOOL CDriverInstance2::GetKaraokeEnable(BOOL* pEnable) {
    return GetFeature(m_pAudio, &ILxKaraoke::GetKaraokeEnable, pEnable);
}
BOOL CDriverInstance2::SetKaraokeEnable(BOOL bEnable) {
    return SetFeature(m_pAudio, &ILxKaraoke::SetKaraokeEnable, bEnable);
}
BOOL CDriverInstance2::GetKeyShiftEnable(int* pEnable) {
    return GetFeature(m_pAudio, &ILxKaraoke::GetKeyShiftEnable, pEnable);
}
BOOL CDriverInstance2::SetKeyShiftEnable(int nEnable) {
    return SetFeature(m_pAudio, &ILxKaraoke::SetKeyShiftEnable, nEnable);
}
BOOL CDriverInstance2::GetKeyShiftLevel(int* pLevel) {
    return GetFeature(m_pAudio, &ILxKaraoke::GetKeyShiftLevel, pLevel);
}
BOOL CDriverInstance2::SetKeyShiftLevel(int nLevel) {
    return SetFeature(m_pAudio, &ILxKaraoke::SetKeyShiftLevel, nLevel);
}
BOOL CDriverInstance2::GetVocalCancelEnable(int* pEnable) {
    return GetFeature(m_pAudio, &ILxKaraoke::GetVocalCancelEnable, pEnable);
}
BOOL CDriverInstance2::SetVocalCancelEnable(int nEnable) {
    return SetFeature(m_pAudio, &ILxKaraoke::SetVocalCancelEnable, nEnable);
}
BOOL CDriverInstance2::GetVocalCancelLevel(int* pLevel) {
    return GetFeature(m_pAudio, &ILxKaraoke::GetVocalCancelLevel, pLevel);
}
BOOL CDriverInstance2::SetVocalCancelLevel(int nLevel) {
    return SetFeature(m_pAudio, &ILxKaraoke::SetVocalCancelLevel, nLevel);
}
BOOL CDriverInstance2::GetMicEffectEnable(int* pEnable) {
    // The board is tested before the library is touched. On board 152 the output is set to 0 as
    // well as FALSE being returned, so a caller that ignores the result still sees the effect as
    // off; on other boards a failed read leaves *pEnable alone.
    if (GetBoardModelCode() == kBoardWithoutMicEffectRead) {
        *pEnable = 0;
        return FALSE;
    }
    return GetFeature(m_pAudio, &ILxKaraoke::GetMicEffectEnable, pEnable);
}
// Writes to the driver first and then to the copy held by CVistaKaraoakeFunc. When the driver
// refuses, the copy keeps its old value and does not claim a state that was not set.
BOOL CDriverInstance2::SetMicEffectEnable(int nEnable) {
    if (!SetFeature(m_pAudio, &ILxKaraoke::SetMicEffectEnable, nEnable)) {
        return FALSE;
    }
    // Code that reads this member depends on the microphone effect being switched through this
    // method; a direct call to the library would leave the copy behind.
    CVistaKaraoakeFunc::GetInstance()->m_nMicEffectEnable = nEnable;
    return TRUE;
}
BOOL CDriverInstance2::GetMicEchoLevel(int* pLevel) {
    return GetFeature(m_pAudio, &ILxKaraoke::GetMicEchoLevel, pLevel);
}
BOOL CDriverInstance2::SetMicEchoLevel(int nLevel) {
    return SetFeature(m_pAudio, &ILxKaraoke::SetMicEchoLevel, nLevel);
}
BOOL CDriverInstance2::GetMicEffectGain(int* pGain) {
    return GetFeature(m_pAudio, &ILxKaraoke::GetMicEffectGain, pGain);
}
BOOL CDriverInstance2::SetMicEffectGain(int nGain) {
    return SetFeature(m_pAudio, &ILxKaraoke::SetMicEffectGain, nGain);
}
BOOL CDriverInstance2::GetMagicVoiceType(int* pType) {
    return GetFeature(m_pAudio, &ILxKaraoke::GetMagicVoiceType, pType);
}
BOOL CDriverInstance2::SetMagicVoiceType(int nType) {
    return SetFeature(m_pAudio, &ILxKaraoke::SetMagicVoiceType, nType);
}

// ---------------------------------------------------------------- surround and virtualisers

BOOL CDriverInstance2::GetDolbyHeadphoneEnable(DWORD* pEnable) {
    return GetFeature(m_pAudio, &ILxDolbyHeadphone::GetDolbyHeadphoneEnable, pEnable);
}
BOOL CDriverInstance2::SetDolbyHeadphoneEnable(int nEnable) {
    // The broadcast below must come after this test, so that other windows hear about a change
    // only once the driver has accepted it. The message is posted, not sent, so this call does not
    // wait for the receivers; its WPARAM carries the new enable value.
    if (!SetFeature(m_pAudio, &ILxDolbyHeadphone::SetDolbyHeadphoneEnable, nEnable)) {
        return FALSE;
    }
    ::PostMessageW(HWND_BROADCAST, WM_QUORVEL_USB_DH, static_cast<WPARAM>(nEnable), 0);
    return TRUE;
}
BOOL CDriverInstance2::GetDolbyHeadphoneRoom(int* pRoom) {
    return GetFeature(m_pAudio, &ILxDolbyHeadphone::GetDolbyHeadphoneRoom, pRoom);
}
BOOL CDriverInstance2::SetDolbyHeadphoneRoom(int nRoom) {
    return SetFeature(m_pAudio, &ILxDolbyHeadphone::SetDolbyHeadphoneRoom, nRoom);
}
BOOL CDriverInstance2::GetNeoPCEnable(DWORD* pEnable) {
    return GetFeature(m_pAudio, &ILxDTSNeoPC::GetNeoPCEnable, pEnable);
}
BOOL CDriverInstance2::SetNeoPCEnable(DWORD dwEnable) {
    return SetFeature(m_pAudio, &ILxDTSNeoPC::SetNeoPCEnable, dwEnable);
}
BOOL CDriverInstance2::GetNeoPCMode(DWORD* pMode) {
    return GetFeature(m_pAudio, &ILxDTSNeoPC::GetNeoPCMode, pMode);
}
BOOL CDriverInstance2::SetNeoPCMode(DWORD dwMode) {
    return SetFeature(m_pAudio, &ILxDTSNeoPC::SetNeoPCMode, dwMode);
}
// The library's gain runs opposite to the caller's: a stored 0.25 is returned as 1.0 - 0.25 =
// 0.75.
BOOL CDriverInstance2::GetNeoPCCenterGain(float* pGain) {
    float gain = 0;
    if (!GetFeature(m_pAudio, &ILxDTSNeoPC::GetNeoPCCenterGain, &gain)) {
        return FALSE;
    }
    *pGain = 1.0f - gain;
    return TRUE;
}
// Mirrors GetNeoPCCenterGain: 0.75 from the caller is sent as 0.25. Both sides have to keep the
// inversion, or a value read and written back would jump to the other end of the scale.
BOOL CDriverInstance2::SetNeoPCCenterGain(float fGain) {
    return SetFeature(m_pAudio, &ILxDTSNeoPC::SetNeoPCCenterGain, 1.0f - fGain);
}
BOOL CDriverInstance2::GetNeoPCDimension(DWORD* pDimension) {
    return GetFeature(m_pAudio, &ILxDTSNeoPC::GetNeoPCDimension, pDimension);
}
BOOL CDriverInstance2::SetNeoPCDimension(DWORD dwDimension) {
    return SetFeature(m_pAudio, &ILxDTSNeoPC::SetNeoPCDimension, dwDimension);
}
BOOL CDriverInstance2::GetPrologicIIxEnable(DWORD* pEnable) {
    return GetFeature(m_pAudio, &ILxPrologicIIx::GetPrologicIIxEnable, pEnable);
}
BOOL CDriverInstance2::SetPrologicIIxEnable(DWORD dwEnable) {
    return SetFeature(m_pAudio, &ILxPrologicIIx::SetPrologicIIxEnable, dwEnable);
}
BOOL CDriverInstance2::GetPrologicIIxMode(DWORD* pMode) {
    return GetFeature(m_pAudio, &ILxPrologicIIx::GetPrologicIIxMode, pMode);
}
BOOL CDriverInstance2::SetPrologicIIxMode(DWORD dwMode) {
    return SetFeature(m_pAudio, &ILxPrologicIIx::SetPrologicIIxMode, dwMode);
}
BOOL CDriverInstance2::GetPrologicIIxParams(DWORD* pDimension, DWORD* pCenterWidth, DWORD* pPanorama) {
    // Three reads share one interface pointer. Each output is stored as soon as its own read
    // succeeds, so if the dimension fails, *pCenterWidth is already new while the other two are
    // unchanged. On FALSE the caller should not use the three values as a set.
    return CallFeature<ILxPrologicIIx>(m_pAudio, [&](ILxPrologicIIx* p) {
        ULONG width = 0, dimension = 0, panorama = 0;
        HRESULT hr = p->GetCenterWidth(&width);
        if (FAILED(hr)) {
            return hr;
        }
        *pCenterWidth = width;
        if (FAILED(hr = p->GetDimension(&dimension))) {
            return hr;
        }
        *pDimension = dimension;
        if (FAILED(hr = p->GetPanorama(&panorama))) {
            return hr;
        }
        *pPanorama = panorama;
        return hr;
    });
}
// The parameter order differs from the sending order: a call with (3, 5, 1) sends center width 5,
// then dimension 3, then panorama 1. The first failure ends the sequence, and values sent before
// it stay in force because nothing is rolled back.
BOOL CDriverInstance2::SetPrologicIIxParams(DWORD dwDimension, DWORD dwCenterWidth, DWORD dwPanorama) {
    return CallFeature<ILxPrologicIIx>(m_pAudio, [&](ILxPrologicIIx* p) {
        HRESULT hr = p->SetCenterWidth(dwCenterWidth);
        if (SUCCEEDED(hr)) {
            hr = p->SetDimension(dwDimension);
        }
        if (SUCCEEDED(hr)) {
            hr = p->SetPanorama(dwPanorama);
        }
        return hr;
    });
}
BOOL CDriverInstance2::GetSmartVolumeEnable(int* pEnable) {
    return GetFeature(m_pAudio, &ILxSmartVolume::GetSmartVolumeEnable, pEnable);
}
BOOL CDriverInstance2::SetSmartVolumeEnable(int nEnable) {
    return SetFeature(m_pAudio, &ILxSmartVolume::SetSmartVolumeEnable, nEnable);
}
BOOL CDriverInstance2::GetDVSEnable(DWORD* pEnable) {
    return GetFeature(m_pAudio, &ILxDolbyVirtualSpeaker::GetDVSEnable, pEnable);
}
BOOL CDriverInstance2::SetDVSEnable(DWORD dwEnable) {
    return SetFeature(m_pAudio, &ILxDolbyVirtualSpeaker::SetDVSEnable, dwEnable);
}
BOOL CDriverInstance2::GetDVSMode(DWORD* pMode) {
    return GetFeature(m_pAudio, &ILxDolbyVirtualSpeaker::GetDVSMode, pMode);
}
BOOL CDriverInstance2::SetDVSMode(DWORD dwMode) {
    return SetFeature(m_pAudio, &ILxDolbyVirtualSpeaker::SetDVSMode, dwMode);
}
BOOL CDriverInstance2::GetVirtualSpeakerEnable(DWORD* pEnable) {
    return GetFeature(m_pAudio, &ILxVirtualSpeaker::GetVirtualSpeakerEnable, pEnable);
}
BOOL CDriverInstance2::SetVirtualSpeakerEnable(DWORD dwEnable) {
    return SetFeature(m_pAudio, &ILxVirtualSpeaker::SetVirtualSpeakerEnable, dwEnable);
}
BOOL CDriverInstance2::GetSpeakerPosition(int nSpeaker, float* pX, float* pY, float* pZ) {
    // The library returns the three coordinates as one array in the order x, y, z; they are spread
    // over the caller's variables only after the call succeeded.
    float xyz[3] = {};
    if (!CallFeature<ILxVirtualSpeaker>(m_pAudio,
                                        [&](ILxVirtualSpeaker* p) { return p->GetSpeakerPosition(nSpeaker, xyz); })) {
        return FALSE;
    }
    *pX = xyz[0];
    *pY = xyz[1];
    *pZ = xyz[2];
    return TRUE;
}
// The caller's y is ignored and 0.05 is sent in its place: (1.0, 9.0, -1.0) goes out as (1.0,
// 0.05, -1.0). A later GetSpeakerPosition may therefore report a y that differs from the one
// passed here. SetHeadPosition has no such substitution.
BOOL CDriverInstance2::SetSpeakerPosition(int nSpeaker, float fX, float /*fY*/, float fZ) {
    return CallFeature<ILxVirtualSpeaker>(
        m_pAudio, [&](ILxVirtualSpeaker* p) { return p->SetSpeakerPosition(nSpeaker, fX, 0.05f, fZ); });
}
BOOL CDriverInstance2::GetHeadPosition(float* pX, float* pY, float* pZ) {
    float xyz[3] = {};
    if (!CallFeature<ILxVirtualSpeaker>(m_pAudio, [&](ILxVirtualSpeaker* p) { return p->GetHeadPosition(xyz); })) {
        return FALSE;
    }
    *pX = xyz[0];
    *pY = xyz[1];
    *pZ = xyz[2];
    return TRUE;
}
BOOL CDriverInstance2::SetHeadPosition(float fX, float fY, float fZ) {
    return CallFeature<ILxVirtualSpeaker>(m_pAudio,
                                          [&](ILxVirtualSpeaker* p) { return p->SetHeadPosition(fX, fY, fZ); });
}
BOOL CDriverInstance2::GetSpeakerParam(int nSpeaker, DWORD* pValue) {
    ULONG value = 0;
    if (!CallFeature<ILxVirtualSpeaker>(m_pAudio,
                                        [&](ILxVirtualSpeaker* p) { return p->GetSpeakerParam(nSpeaker, &value); })) {
        return FALSE;
    }
    *pValue = value;
    return TRUE;
}
BOOL CDriverInstance2::GetRoomEffectEnable(DWORD* pEnable) {
    return GetFeature(m_pAudio, &ILxRoomEffect::GetRoomEffectEnable, pEnable);
}
BOOL CDriverInstance2::SetRoomEffectEnable(DWORD dwEnable) {
    return SetFeature(m_pAudio, &ILxRoomEffect::SetRoomEffectEnable, dwEnable);
}
BOOL CDriverInstance2::GetEnvironment(DWORD* pEnvironment) {
    return GetFeature(m_pAudio, &ILxRoomEffect::GetEnvironment, pEnvironment);
}
BOOL CDriverInstance2::SetEnvironment(DWORD dwEnvironment) {
    return SetFeature(m_pAudio, &ILxRoomEffect::SetEnvironment, dwEnvironment);
}
BOOL CDriverInstance2::GetEnvironmentSize(DWORD* pSize) {
    return GetFeature(m_pAudio, &ILxRoomEffect::GetEnvironmentSize, pSize);
}
BOOL CDriverInstance2::SetEnvironmentSize(DWORD dwSize) {
    return SetFeature(m_pAudio, &ILxRoomEffect::SetEnvironmentSize, dwSize);
}
// The EQ enable, mode and bands in this group belong to ILxEqualizer. GetEQBypass, GetEQ and SetEQ
// further down talk to ILxTiveoAudioEffect and are separate calls.
BOOL CDriverInstance2::GetEQEnable(BOOL* pEnable) {
    return GetFeature(m_pAudio, &ILxEqualizer::GetEQEnable, pEnable);
}
BOOL CDriverInstance2::SetEQEnable(BOOL bEnable) {
    return SetFeature(m_pAudio, &ILxEqualizer::SetEQEnable, bEnable);
}
BOOL CDriverInstance2::GetEQMode(int* pMode) {
    return GetFeature(m_pAudio, &ILxEqualizer::GetEQMode, pMode);
}
BOOL CDriverInstance2::SetEQMode(int nMode) {
    return SetFeature(m_pAudio, &ILxEqualizer::SetEQMode, nMode);
}
BOOL CDriverInstance2::GetEQBands(int bands[10]) {
    // The library fills ten LONGs, so a local array takes them and the caller's ten ints change
    // only when the read succeeded.
    LONG values[10] = {};
    if (!CallFeature<ILxEqualizer>(m_pAudio, [&](ILxEqualizer* p) { return p->GetEQBands(values); })) {
        return FALSE;
    }
    // LONG and int have the same size on Windows but are distinct types, so the values are copied
    // one by one and the pointer is not cast.
    for (int i = 0; i < 10; ++i) {
        bands[i] = values[i];
    }
    return TRUE;
}
// The ten levels are copied into LONGs and handed over in a single call, so changing one band
// means passing the other nine as well.
BOOL CDriverInstance2::SetEQBands(const int bands[10]) {
    LONG values[10];
    for (int i = 0; i < 10; ++i) {
        values[i] = bands[i];
    }
    return CallFeature<ILxEqualizer>(m_pAudio, [&](ILxEqualizer* p) { return p->SetEQBands(values); });
}
BOOL CDriverInstance2::SetHifiMode(DWORD dwMode) {
    return SetFeature(m_pAudio, &ILxHifiMode::SetHifiMode, dwMode);
}

// ---------------------------------------------------------------- vocal effects and board

BOOL CDriverInstance2::GetVoiceExEnable(DWORD* pEnable) {
    return GetFeature(m_pAudio, &ILxVocalFx::GetVoiceExEnable, pEnable);
}
// The echo switch and echo gain are on ILxVocalFx, while GetMicEchoLevel and SetMicEchoLevel use
// ILxKaraoke; a driver that offers just one of the interfaces supports only that half.
BOOL CDriverInstance2::GetMicEchoEnable(int* pEnable) {
    return GetFeature(m_pAudio, &ILxVocalFx::GetMicEchoEnable, pEnable);
}
BOOL CDriverInstance2::SetMicEchoEnable(int nEnable) {
    return SetFeature(m_pAudio, &ILxVocalFx::SetMicEchoEnable, nEnable);
}
BOOL CDriverInstance2::GetMicEchoGain(int* pGain) {
    return GetFeature(m_pAudio, &ILxVocalFx::GetMicEchoGain, pGain);
}
BOOL CDriverInstance2::SetMicEchoGain(int nGain) {
    return SetFeature(m_pAudio, &ILxVocalFx::SetMicEchoGain, nGain);
}
BOOL CDriverInstance2::GetHDMIStatus4(DWORD* pStatus) {
    return GetFeature(m_pAudio, &ILxHDMICtrl::GetHDMIStatus4, pStatus);
}
BOOL CDriverInstance2::GetHPImpedance(DWORD* pImpedance) {
    return GetFeature(m_pAudio, &ILxHPImpedance::GetHPImpedance, pImpedance);
}
BOOL CDriverInstance2::SetHPImpedance(DWORD dwImpedance) {
    return SetFeature(m_pAudio, &ILxHPImpedance::SetHPImpedance, dwImpedance);
}
BOOL CDriverInstance2::GetFrontPanelEnable(int* pEnable) {
    return GetFeature(m_pAudio, &ILxFrontPanel::GetFrontPanelEnable, pEnable);
}
BOOL CDriverInstance2::SetFrontPanelEnable(int nEnable) {
    return SetFeature(m_pAudio, &ILxFrontPanel::SetFrontPanelEnable, nEnable);
}
// Power state is queried from the device instance and not from the audio interface, so m_pInstance
// is the pointer that has to be present.
BOOL CDriverInstance2::GetPowerState(DWORD* pState) {
    return GetFeature(m_pInstance, &ILxPower::GetPowerState, pState);
}
// The jack monitor runs as long as its control object lives, so the object
// is kept from enabling to disabling.
BOOL CDriverInstance2::EnableJackNotify(BOOL bEnable) {
    if (bEnable) {
        // A control object that is already held is reused, so enabling twice does not take a
        // second reference. Only without one is the instance tested and queried.
        if (m_pJackCtrl == nullptr &&
            (m_pInstance == nullptr ||
             FAILED(m_pInstance->QueryInterface(IID_ILxJackCtrl, reinterpret_cast<void**>(&m_pJackCtrl))))) {
            m_pJackCtrl = nullptr;
            return FALSE;
        }
        // The object stays in the member even if this call reports a failure; a later disable or
        // ReleaseAll gives it back.
        return SUCCEEDED(m_pJackCtrl->EnableJackNotify(TRUE));
    }
    // With no object held there is nothing of ours to stop, yet the library is still told through
    // a short-lived interface. Without an instance this gives FALSE.
    if (m_pJackCtrl == nullptr) {
        return SetFeature(m_pInstance, &ILxJackCtrl::EnableJackNotify, FALSE);
    }
    // The result is saved before the object is let go. The release happens even when the disabling
    // call fails, since dropping the object is what ends the monitor on this side.
    const HRESULT hr = m_pJackCtrl->EnableJackNotify(FALSE);
    m_pJackCtrl->Release();
    m_pJackCtrl = nullptr;
    return SUCCEEDED(hr);
}
BOOL CDriverInstance2::GetJackChange(BYTE* pBuffer, int nSize) {
    // Checked before the library is asked, so that the copy below fits the buffer. The cast to int
    // matters: compared as unsigned, an nSize of -1 would become a huge number and pass.
    if (nSize < static_cast<int>(sizeof(LxJackChangeInfo))) {
        return FALSE;
    }
    // The library fills a typed local first, so a failed call leaves the caller's buffer untouched
    // and pBuffer needs no particular alignment.
    LxJackChangeInfo info{};
    if (!CallFeature<ILxJackCtrl>(m_pInstance, [&](ILxJackCtrl* p) { return p->GetJackChange(&info); })) {
        return FALSE;
    }
    // Exactly one record is copied; bytes of a larger buffer beyond it keep their contents.
    std::memcpy(pBuffer, &info, sizeof(info));
    return TRUE;
}

// ---------------------------------------------------------------- karaoke effect chain

BOOL CDriverInstance2::GetHPFBypass(int* pEnable) {
    // Despite the method's name the caller receives an enable flag: a bypass of 1 in the library
    // comes out as 0. The other bypass getters of the chain, for LPF, EQ, dynamic boost and
    // compressor, do the same.
    ULONG bypass = 0;
    if (!GetFeature(m_pAudio, &ILxTiveoAudioEffect::GetHPFBypass, &bypass)) {
        return FALSE;
    }
    *pEnable = EnableOf(bypass);
    return TRUE;
}
// Takes an enable flag, not a bypass flag: passing 1 switches the filter on by sending bypass 0.
BOOL CDriverInstance2::SetHPFBypass(int nEnable) {
    return SetFeature(m_pAudio, &ILxTiveoAudioEffect::SetHPFBypass, BypassOf(nEnable));
}
// Frequencies of the two filters are passed as plain hertz, with no DSP word conversion, unlike
// the band frequencies in SetEQQFreq.
BOOL CDriverInstance2::GetHPFFrequency(int* pHertz) {
    return GetFeature(m_pAudio, &ILxTiveoAudioEffect::GetHPFFrequency, pHertz);
}
BOOL CDriverInstance2::SetHPFFrequency(int nHertz) {
    return SetFeature(m_pAudio, &ILxTiveoAudioEffect::SetHPFFrequency, nHertz);
}
BOOL CDriverInstance2::GetLPFBypass(int* pEnable) {
    ULONG bypass = 0;
    if (!GetFeature(m_pAudio, &ILxTiveoAudioEffect::GetLPFBypass, &bypass)) {
        return FALSE;
    }
    *pEnable = EnableOf(bypass);
    return TRUE;
}
BOOL CDriverInstance2::SetLPFBypass(int nEnable) {
    return SetFeature(m_pAudio, &ILxTiveoAudioEffect::SetLPFBypass, BypassOf(nEnable));
}
BOOL CDriverInstance2::GetLPFFrequency(int* pHertz) {
    return GetFeature(m_pAudio, &ILxTiveoAudioEffect::GetLPFFrequency, pHertz);
}
BOOL CDriverInstance2::SetLPFFrequency(int nHertz) {
    return SetFeature(m_pAudio, &ILxTiveoAudioEffect::SetLPFFrequency, nHertz);
}
BOOL CDriverInstance2::GetEQBypass(int* pEnable) {
    // The flag is held in a BYTE here, where the neighbouring getters use a ULONG; EnableOf takes
    // the wider type, so the test against zero is the same.
    BYTE bypass = 0;
    if (!GetFeature(m_pAudio, &ILxTiveoAudioEffect::GetEQBypass, &bypass)) {
        return FALSE;
    }
    *pEnable = EnableOf(bypass);
    return TRUE;
}
BOOL CDriverInstance2::SetEQBypass(int nEnable) {
    return SetFeature(m_pAudio, &ILxTiveoAudioEffect::SetEQBypass, BypassOf(nEnable));
}

namespace {
// SetEQ's kinds of band value.
constexpr ULONG kEqQ = 0;
// Values of this kind are sent as hertz times 4096.
constexpr ULONG kEqFrequency = 1;
// Values of this kind are words made from decibels by the Tiveo_PEQ_Gain converters; GetEQ and
// SetEQ handle this kind alone.
constexpr ULONG kEqGain = 2;
}  // namespace

// Callers count bands from 0 while the library counts from 1, so nBand 0 asks for band 1 and nBand
// 9 for band 10. The range is not checked here.
BOOL CDriverInstance2::GetEQ(float* pGain, int nBand) {
    ULONG word = 0;
    if (!CallFeature<ILxTiveoAudioEffect>(m_pAudio, [&](ILxTiveoAudioEffect* p) {
            return p->GetEQ(kEqGain, static_cast<ULONG>(nBand + 1), &word);
        })) {
        return FALSE;
    }
    double dB = 0;
    Tiveo_PEQ_Gain_SDKVal_To_UIVal(static_cast<LONG>(word), &dB);
    *pGain = static_cast<float>(dB);
    return TRUE;
}
BOOL CDriverInstance2::SetEQ(float fGain, int nBand) {
    LONG word = 0;
    // As in SetChainWord, the gain is converted before the interface is queried, and a gain
    // without a word leaves the band as it was.
    if (!Tiveo_PEQ_Gain_UIVal_To_SDKVal(fGain, &word)) {
        LXLOG(L"CDriverInstance2::SetEQ: %g dB has no DSP word; nothing sent\n", static_cast<double>(fGain));
        return FALSE;
    }
    return CallFeature<ILxTiveoAudioEffect>(m_pAudio, [&](ILxTiveoAudioEffect* p) {
        // The same shift by one as in GetEQ; both must agree, or a gain would be read back from
        // the neighbouring band.
        return p->SetEQ(kEqGain, static_cast<ULONG>(nBand + 1), static_cast<ULONG>(word));
    });
}
// Gives the ten bands their width and frequency and leaves the gains alone, which SetEQ sets. All
// twenty sends run on one interface pointer inside a single CallFeature.
BOOL CDriverInstance2::SetEQQFreq() {
    // 2.26 format means a scale of 2^26: 1.41 x 67,108,864 = 94,623,498.24, stored without its
    // fraction.
    static const ULONG kQ = 94623498;  // 1.41 in 2.26 fixed point
    static const ULONG kHertz[10] = {32, 63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
    return CallFeature<ILxTiveoAudioEffect>(m_pAudio, [&](ILxTiveoAudioEffect* p) {
        // Every band is sent even after a refusal; the first refusal is the result.
        HRESULT result = S_OK;
        // The loop counts as the library does, from 1 to 10, so the frequency table is indexed
        // with band - 1.
        for (ULONG band = 1; band <= 10; ++band) {
            HRESULT hr = p->SetEQ(kEqQ, band, kQ);
            // The test on result keeps the first failure: once it holds an error, later errors do
            // not replace it.
            if (FAILED(hr) && SUCCEEDED(result)) {
                result = hr;
            }
            // Multiplying by 4096 gives the frequency 12 fraction bits: 1000 Hz is sent as
            // 4,096,000. The highest entry, 16000 Hz, becomes 65,536,000 and still fits a 32-bit
            // ULONG.
            hr = p->SetEQ(kEqFrequency, band, kHertz[band - 1] * 4096);
            if (FAILED(hr) && SUCCEEDED(result)) {
                result = hr;
            }
        }
        return result;
    });
}

BOOL CDriverInstance2::GetDynamicBoostBypass(int* pEnable) {
    ULONG bypass = 0;
    if (!GetFeature(m_pAudio, &ILxTiveoAudioEffect::GetDynamicBoostBypass, &bypass)) {
        return FALSE;
    }
    *pEnable = EnableOf(bypass);
    return TRUE;
}
BOOL CDriverInstance2::SetDynamicBoostBypass(int nEnable) {
    return SetFeature(m_pAudio, &ILxTiveoAudioEffect::SetDynamicBoostBypass, BypassOf(nEnable));
}
// Dynamic boost and compressor have threshold converters of their own, whereas ratio, attack and
// release use the same converters in both. Exchanging the threshold pairs would still compile, so
// check the prefix when copying these methods.
BOOL CDriverInstance2::GetDynamicBoostThreshold(int* pDb) {
    return GetChainWord(m_pAudio, &ILxTiveoAudioEffect::GetDynamicBoostThreshold, pDb,
                        Tiveo_Dynamic_Threshold_SDKVal_To_UIVal);
}
BOOL CDriverInstance2::SetDynamicBoostThreshold(int nDb) {
    return SetChainWord(m_pAudio, &ILxTiveoAudioEffect::SetDynamicBoostThreshold, nDb,
                        Tiveo_Dynamic_Threshold_UIVal_To_SDKVal);
}
BOOL CDriverInstance2::GetDynamicBoostRatio(float* pRatio) {
    // The ratio converter works in double while the caller wants a float, so a small lambda adapts
    // it and passes a refusal on to GetChainWord.
    return GetChainWord(m_pAudio, &ILxTiveoAudioEffect::GetDynamicBoostRatio, pRatio, [](LONG word, float* pOut) {
        double ratio = 0;
        if (!Tiveo_Ratio_SDKVal_To_UIVal(word, &ratio)) {
            return FALSE;
        }
        *pOut = static_cast<float>(ratio);
        return TRUE;
    });
}
BOOL CDriverInstance2::SetDynamicBoostRatio(float fRatio) {
    // Widening to double makes the value match the converter's input and the %g in SetChainWord's
    // log line.
    return SetChainWord(m_pAudio, &ILxTiveoAudioEffect::SetDynamicBoostRatio, static_cast<double>(fRatio),
                        Tiveo_Ratio_UIVal_To_SDKVal);
}
// Attack and release times are whole milliseconds for the caller; the converters alone know how
// the words are built.
BOOL CDriverInstance2::GetDynamicBoostAttack(int* pMs) {
    return GetChainWord(m_pAudio, &ILxTiveoAudioEffect::GetDynamicBoostAttack, pMs, Tiveo_AttackTime_SDKVal_To_UIVal);
}
BOOL CDriverInstance2::SetDynamicBoostAttack(int nMs) {
    return SetChainWord(m_pAudio, &ILxTiveoAudioEffect::SetDynamicBoostAttack, nMs, Tiveo_AttackTime_UIVal_To_SDKVal);
}
BOOL CDriverInstance2::GetDynamicBoostRelease(int* pMs) {
    return GetChainWord(m_pAudio, &ILxTiveoAudioEffect::GetDynamicBoostRelease, pMs, Tiveo_ReleaseTime_SDKVal_To_UIVal);
}
BOOL CDriverInstance2::SetDynamicBoostRelease(int nMs) {
    return SetChainWord(m_pAudio, &ILxTiveoAudioEffect::SetDynamicBoostRelease, nMs, Tiveo_ReleaseTime_UIVal_To_SDKVal);
}

namespace {
// The soft knees: gains with 22 (dynamic boost) or 23 (compressor) fraction
// bits, shown as whole decibels.
template <int FractionBits>
BOOL KneeToWord(int dB, LONG* pWord) {
    // The number of fraction bits sets the scale of the word: a gain of 1.0 is 4,194,304 with 22
    // bits and 8,388,608 with 23. It is a template argument so that KneeToWord<22> has the plain
    // converter signature SetChainWord calls.
    return Tiveo_GainDb_UIVal_To_SDKVal(dB, FractionBits, pWord);
}
// Reads the word with the same scale that KneeToWord used and drops the fraction toward zero, so
// -3.9 dB is shown as -3.
template <int FractionBits>
BOOL KneeFromWord(LONG word, int* pDb) {
    double dB = 0;
    // Casting a double outside the int range is undefined, so such values are refused first. The
    // limits lie one beyond the range because the cast truncates: 2147483647.5 still becomes
    // 2147483647, while 2147483648.0 is rejected.
    if (!Tiveo_GainDb_SDKVal_To_UIVal(word, FractionBits, &dB) || dB <= INT32_MIN - 1.0 || dB >= INT32_MAX + 1.0) {
        return FALSE;
    }
    *pDb = static_cast<int>(dB);
    return TRUE;
}
}  // namespace

// Getter and setter must use the same bit count. Reading a 22-bit word as 23 bits would halve the
// gain, which is an error of about 6 dB.
BOOL CDriverInstance2::GetDynamicBoostSoftKnee(int* pDb) {
    return GetChainWord(m_pAudio, &ILxTiveoAudioEffect::GetDynamicBoostSoftKnee, pDb, KneeFromWord<22>);
}
BOOL CDriverInstance2::SetDynamicBoostSoftKnee(int nDb) {
    return SetChainWord(m_pAudio, &ILxTiveoAudioEffect::SetDynamicBoostSoftKnee, nDb, KneeToWord<22>);
}
BOOL CDriverInstance2::GetCompressorBypass(int* pEnable) {
    ULONG bypass = 0;
    if (!GetFeature(m_pAudio, &ILxTiveoAudioEffect::GetCompressorBypass, &bypass)) {
        return FALSE;
    }
    *pEnable = EnableOf(bypass);
    return TRUE;
}
BOOL CDriverInstance2::SetCompressorBypass(int nEnable) {
    return SetFeature(m_pAudio, &ILxTiveoAudioEffect::SetCompressorBypass, BypassOf(nEnable));
}
BOOL CDriverInstance2::GetCompressorThreshold(int* pDb) {
    return GetChainWord(m_pAudio, &ILxTiveoAudioEffect::GetCompressorThreshold, pDb,
                        Tiveo_Compressor_Threshold_SDKVal_To_UIVal);
}
BOOL CDriverInstance2::SetCompressorThreshold(int nDb) {
    return SetChainWord(m_pAudio, &ILxTiveoAudioEffect::SetCompressorThreshold, nDb,
                        Tiveo_Compressor_Threshold_UIVal_To_SDKVal);
}
// The caller sees a whole ratio: a stored 2.5 is reported as 2. Writing the reported value back
// therefore changes the setting.
BOOL CDriverInstance2::GetCompressorRatio(int* pRatio) {
    return GetChainWord(m_pAudio, &ILxTiveoAudioEffect::GetCompressorRatio, pRatio, [](LONG word, int* pOut) {
        double ratio = 0;
        // The converter has to run first, since ratio is meaningful only after it succeeded; the
        // range test then protects the cast to int with the same limits as KneeFromWord.
        if (!Tiveo_Ratio_SDKVal_To_UIVal(word, &ratio) || ratio >= INT32_MAX + 1.0 || ratio <= INT32_MIN - 1.0) {
            return FALSE;
        }
        *pOut = static_cast<int>(ratio);
        return TRUE;
    });
}
BOOL CDriverInstance2::SetCompressorRatio(int nRatio) {
    return SetChainWord(m_pAudio, &ILxTiveoAudioEffect::SetCompressorRatio, static_cast<double>(nRatio),
                        Tiveo_Ratio_UIVal_To_SDKVal);
}
BOOL CDriverInstance2::GetCompressorAttack(int* pMs) {
    return GetChainWord(m_pAudio, &ILxTiveoAudioEffect::GetCompressorAttack, pMs, Tiveo_AttackTime_SDKVal_To_UIVal);
}
BOOL CDriverInstance2::SetCompressorAttack(int nMs) {
    return SetChainWord(m_pAudio, &ILxTiveoAudioEffect::SetCompressorAttack, nMs, Tiveo_AttackTime_UIVal_To_SDKVal);
}
BOOL CDriverInstance2::GetCompressorRelease(int* pMs) {
    return GetChainWord(m_pAudio, &ILxTiveoAudioEffect::GetCompressorRelease, pMs, Tiveo_ReleaseTime_SDKVal_To_UIVal);
}
BOOL CDriverInstance2::SetCompressorRelease(int nMs) {
    return SetChainWord(m_pAudio, &ILxTiveoAudioEffect::SetCompressorRelease, nMs, Tiveo_ReleaseTime_UIVal_To_SDKVal);
}
// The compressor's knee word has 23 fraction bits where dynamic boost has 22, so these two methods
// must not be copied from their counterparts without changing the number.
BOOL CDriverInstance2::GetCompressorSoftKnee(int* pDb) {
    return GetChainWord(m_pAudio, &ILxTiveoAudioEffect::GetCompressorSoftKnee, pDb, KneeFromWord<23>);
}
BOOL CDriverInstance2::SetCompressorSoftKnee(int nDb) {
    return SetChainWord(m_pAudio, &ILxTiveoAudioEffect::SetCompressorSoftKnee, nDb, KneeToWord<23>);
}

// Reverb has a true enable flag in the library, so no inversion takes place, unlike in the bypass
// getters above.
BOOL CDriverInstance2::GetReverbEnable(int* pEnable) {
    return GetFeature(m_pAudio, &ILxTiveoAudioEffect::GetReverbEnable, pEnable);
}
BOOL CDriverInstance2::SetReverbEnable(int nEnable) {
    // Any nonzero value is reduced to 1 before it is sent: 5 goes out as 1.
    return SetFeature(m_pAudio, &ILxTiveoAudioEffect::SetReverbEnable, nEnable != 0 ? 1 : 0);
}
BOOL CDriverInstance2::GetReverbRoom(int* pValue) {
    return GetFeature(m_pAudio, &ILxTiveoAudioEffect::GetReverbRoom, pValue);
}
BOOL CDriverInstance2::SetReverbRoom(int nValue) {
    return SetFeature(m_pAudio, &ILxTiveoAudioEffect::SetReverbRoom, nValue);
}
BOOL CDriverInstance2::GetReverbRoomHF(int* pValue) {
    return GetFeature(m_pAudio, &ILxTiveoAudioEffect::GetReverbRoomHF, pValue);
}
BOOL CDriverInstance2::SetReverbRoomHF(int nValue) {
    return SetFeature(m_pAudio, &ILxTiveoAudioEffect::SetReverbRoomHF, nValue);
}
// The float settings of the reverb are passed through as they are, with no fixed-point words and
// no rounding on this side.
BOOL CDriverInstance2::GetReverbRoomRolloffFactor(float* pValue) {
    return GetFeature(m_pAudio, &ILxTiveoAudioEffect::GetReverbRoomRolloffFactor, pValue);
}
BOOL CDriverInstance2::SetReverbRoomRolloffFactor(float fValue) {
    return SetFeature(m_pAudio, &ILxTiveoAudioEffect::SetReverbRoomRolloffFactor, fValue);
}
BOOL CDriverInstance2::GetReverbDecayTime(float* pValue) {
    return GetFeature(m_pAudio, &ILxTiveoAudioEffect::GetReverbDecayTime, pValue);
}
BOOL CDriverInstance2::SetReverbDecayTime(float fValue) {
    return SetFeature(m_pAudio, &ILxTiveoAudioEffect::SetReverbDecayTime, fValue);
}
BOOL CDriverInstance2::GetReverbDecayHFRatio(float* pValue) {
    return GetFeature(m_pAudio, &ILxTiveoAudioEffect::GetReverbDecayHFRatio, pValue);
}
BOOL CDriverInstance2::SetReverbDecayHFRatio(float fValue) {
    return SetFeature(m_pAudio, &ILxTiveoAudioEffect::SetReverbDecayHFRatio, fValue);
}
BOOL CDriverInstance2::GetReverbReflections(int* pValue) {
    return GetFeature(m_pAudio, &ILxTiveoAudioEffect::GetReverbReflections, pValue);
}
BOOL CDriverInstance2::SetReverbReflections(int nValue) {
    return SetFeature(m_pAudio, &ILxTiveoAudioEffect::SetReverbReflections, nValue);
}
BOOL CDriverInstance2::GetReverbReflectionsDelay(float* pValue) {
    return GetFeature(m_pAudio, &ILxTiveoAudioEffect::GetReverbReflectionsDelay, pValue);
}
BOOL CDriverInstance2::SetReverbReflectionsDelay(float fValue) {
    return SetFeature(m_pAudio, &ILxTiveoAudioEffect::SetReverbReflectionsDelay, fValue);
}
BOOL CDriverInstance2::GetReverbReverb(int* pValue) {
    return GetFeature(m_pAudio, &ILxTiveoAudioEffect::GetReverbReverb, pValue);
}
BOOL CDriverInstance2::SetReverbReverb(int nValue) {
    return SetFeature(m_pAudio, &ILxTiveoAudioEffect::SetReverbReverb, nValue);
}
BOOL CDriverInstance2::GetReverbReverbDelay(float* pValue) {
    return GetFeature(m_pAudio, &ILxTiveoAudioEffect::GetReverbReverbDelay, pValue);
}
BOOL CDriverInstance2::SetReverbReverbDelay(float fValue) {
    return SetFeature(m_pAudio, &ILxTiveoAudioEffect::SetReverbReverbDelay, fValue);
}
// Diffusion, density and the HF reference are floats in the library but ints for the caller, so
// they are read through GetReverbWhole and lose any fraction.
BOOL CDriverInstance2::GetReverbDiffusion(int* pValue) {
    return GetReverbWhole(m_pAudio, &ILxTiveoAudioEffect::GetReverbDiffusion, pValue);
}
// Whole numbers up to 16,777,216 are exact in a float, so converting does not alter an ordinary
// setting: 100 is sent as 100.0.
BOOL CDriverInstance2::SetReverbDiffusion(int nValue) {
    return SetFeature(m_pAudio, &ILxTiveoAudioEffect::SetReverbDiffusion, static_cast<float>(nValue));
}
BOOL CDriverInstance2::GetReverbDensity(int* pValue) {
    return GetReverbWhole(m_pAudio, &ILxTiveoAudioEffect::GetReverbDensity, pValue);
}
BOOL CDriverInstance2::SetReverbDensity(int nValue) {
    return SetFeature(m_pAudio, &ILxTiveoAudioEffect::SetReverbDensity, static_cast<float>(nValue));
}
// A library value of 5000.0 is returned as 5000, but one of 4999.9 as 4999, since the fraction is
// cut off and not rounded.
BOOL CDriverInstance2::GetReverbHFReference(int* pHertz) {
    return GetReverbWhole(m_pAudio, &ILxTiveoAudioEffect::GetReverbHFReference, pHertz);
}
BOOL CDriverInstance2::SetReverbHFReference(int nHertz) {
    return SetFeature(m_pAudio, &ILxTiveoAudioEffect::SetReverbHFReference, static_cast<float>(nHertz));
}
