/*
 * Holds one karaoke preset and carries its values between callers, its own m_groups and the driver
 * facade. An accessor takes bGet to choose direction: TRUE copies the field out, FALSE stores the
 * caller's value and, for the six chain stages' switches and values, sends it to the driver at
 * once. Profile indexes and special effects are stored without a driver call. ApplyToDevice sends
 * the whole chain, taking each enabled stage's values from the preset when its index is manual and
 * from the profile store otherwise. ReadFromDevice goes the other way and fills a preset from the
 * driver.
 */
#include "TiveoData.h"

#include "DriverInstance2.h"
#include "LxLog.h"
#include "TiveoProfileStore.h"

namespace {

CDriverInstance2* Facade() {
    return CDriverInstance2::GetInstance();
}

// Enable setters store first and then send; value setters send first and
// then store. The driver's answer never stops the store.
template <class T, class Send>
BOOL AccessValue(T& field, T* pValue, BOOL bGet, Send send) {
    // pValue is dereferenced in both directions, so the caller must pass a real pointer. A get
    // neither calls send nor changes the field.
    if (bGet) {
        *pValue = field;
        return TRUE;
    }
    // send receives its own copy and its result is dropped, so the caller gets TRUE even if the
    // driver refused the value.
    send(*pValue);
    field = *pValue;
    return TRUE;
}

// A separate template because the field is an int32_t while callers hold a BOOL. The flag is kept
// as given: a nonzero value other than 1 is stored and sent unchanged.
template <class Send>
BOOL AccessEnable(int32_t& field, BOOL* pValue, BOOL bGet, Send send) {
    if (bGet) {
        *pValue = field;
        return TRUE;
    }
    field = *pValue;
    send(*pValue);
    return TRUE;
}

// For fields the driver is not told about. The empty sender lets them share AccessValue's get and
// set paths, so a set changes only the preset in memory.
template <class T>
BOOL AccessField(T& field, T* pValue, BOOL bGet) {
    return AccessValue(field, pValue, bGet, [](T) {});
}

// High-pass and low-pass share one value struct, so the caller passes the facade setter as a
// member pointer to say which filter is meant.
void SendFilter(const TiveoFilterValues& v, BOOL (CDriverInstance2::*set)(int)) {
    (Facade()->*set)(v.nCentreFrequency);
}

// The block goes out as five separate driver calls whose results are not looked at; a refused
// value does not hold back those after it.
void SendCompressor(const TiveoCompressorValues& v) {
    CDriverInstance2* f = Facade();
    f->SetCompressorThreshold(v.nThreshold);
    f->SetCompressorRatio(v.nRatio);
    f->SetCompressorAttack(v.nAttack);
    f->SetCompressorRelease(v.nRelease);
    f->SetCompressorSoftKnee(v.nSoftKnee);
}

// Same shape as the compressor, but the ratio is a float here and an int there, so the two structs
// cannot be swapped.
void SendDynamicBoost(const TiveoDynamicBoostValues& v) {
    CDriverInstance2* f = Facade();
    f->SetDynamicBoostThreshold(v.nThreshold);
    f->SetDynamicBoostRatio(v.fRatio);
    f->SetDynamicBoostAttack(v.nAttack);
    f->SetDynamicBoostRelease(v.nRelease);
    f->SetDynamicBoostSoftKnee(v.nSoftKnee);
}

// SetEQ takes the gain first and the band second. Bands run from 0 to TIVEO_EQ_BANDS - 1.
void SendEQ(const TiveoEQValues& v) {
    for (int band = 0; band < TIVEO_EQ_BANDS; ++band) {
        Facade()->SetEQ(v.fGain[band], band);
    }
}

// Sends the twelve reverb values but not the reverb switch, which ApplyToDevice sends beforehand.
// fDecayRatio is the field that pairs with the facade's DecayHFRatio calls.
void SendReverb(const TiveoReverbValues& v) {
    CDriverInstance2* f = Facade();
    f->SetReverbReverb(v.nReverb);
    f->SetReverbReverbDelay(v.fReverbDelay);
    f->SetReverbReflections(v.nReflections);
    f->SetReverbReflectionsDelay(v.fReflectionsDelay);
    f->SetReverbDecayTime(v.fDecayTime);
    f->SetReverbDecayHFRatio(v.fDecayRatio);
    f->SetReverbHFReference(v.nHFReference);
    f->SetReverbDiffusion(v.nDiffusion);
    f->SetReverbDensity(v.nDensity);
    f->SetReverbRoom(v.nRoom);
    f->SetReverbRoomHF(v.nRoomHF);
    f->SetReverbRoomRolloffFactor(v.fRoomRolloffFactor);
}

// The values a stage sends: its own when manual, else its factory profile's;
// NULL (logged) when the store has no profile of that id.
template <class V, class P>
const V* StageValues(const TiveoGroup<V>& group, const std::vector<std::unique_ptr<P>>& profiles, int type) {
    // A manual index means the preset's own values count. With a factory index those values stay
    // in the preset but are ignored here.
    if (IsManualProfileIndex(group.nIndex)) {
        return &group.values;
    }
    // Find returns a position, not an id, and that position is used to index profiles. The type
    // and the vector passed in must therefore belong to the same effect, or another effect's list
    // would be indexed.
    int position = CTiveoProfileStore::GetInstance()->m_lists.Find(type, group.nIndex);
    // The position is tested before the vector is touched, and an empty slot counts as a missing
    // profile.
    if (position < 0 || !profiles[position]) {
        LXLOG(L"CTiveoData::ApplyToDevice: no %s profile %d; its values are not sent\n",
              FromU16(kTiveoEffectNames[type]).GetString(), group.nIndex);
        return nullptr;
    }
    // The pointer leads into the store's profile, not to a copy. Callers use it at once and must
    // not keep or free it.
    return &profiles[position]->values;
}

}  // namespace

// The cast relies on wchar_t being 16 bits wide, as it is on Windows. Passing the length keeps
// embedded nulls, and empty text gives an empty string.
std::u16string ToU16(const CString& text) {
    return std::u16string(reinterpret_cast<const char16_t*>(text.GetString()), text.GetLength());
}

// Reverse of ToU16 with the same reliance on 16-bit wchar_t. The explicit size means the text is
// not cut at an embedded null.
CString FromU16(const std::u16string& text) {
    return CString(reinterpret_cast<const wchar_t*>(text.c_str()), static_cast<int>(text.size()));
}

// The flag reaches SetHPFBypass exactly as stored, and ReadFromDevice fills the same field from
// GetHPFBypass. Keep the two directions alike if either is changed.
BOOL CTiveoData::AccessHPEnable(BOOL* pValue, BOOL bGet) {
    return AccessEnable(m_groups.hp.nEnable, pValue, bGet, [](BOOL b) { Facade()->SetHPFBypass(b); });
}
// Choosing a profile only records its id. The driver keeps its current values until ApplyToDevice
// looks the profile up and sends it.
BOOL CTiveoData::AccessHPProfileIndex(int* pValue, BOOL bGet) {
    return AccessField(m_groups.hp.nIndex, pValue, bGet);
}
// This writes the manual values whatever the profile index is. With a factory index the driver
// gets the new frequency now, but the next ApplyToDevice sends the profile's instead, so a caller
// that wants the edit to last must also select a manual index.
BOOL CTiveoData::AccessHPCentreFrequency(int* pValue, BOOL bGet) {
    return AccessValue(m_groups.hp.values.nCentreFrequency, pValue, bGet, [](int v) { Facade()->SetHPFFrequency(v); });
}
BOOL CTiveoData::AccessLPEnable(BOOL* pValue, BOOL bGet) {
    return AccessEnable(m_groups.lp.nEnable, pValue, bGet, [](BOOL b) { Facade()->SetLPFBypass(b); });
}
BOOL CTiveoData::AccessLPProfileIndex(int* pValue, BOOL bGet) {
    return AccessField(m_groups.lp.nIndex, pValue, bGet);
}
BOOL CTiveoData::AccessLPCentreFrequency(int* pValue, BOOL bGet) {
    return AccessValue(m_groups.lp.values.nCentreFrequency, pValue, bGet, [](int v) { Facade()->SetLPFFrequency(v); });
}
// Only the switch is sent. Turning the stage on here does not resend its threshold, ratio or other
// values, whereas ApplyToDevice sends both.
BOOL CTiveoData::AccessCompressorEnable(BOOL* pValue, BOOL bGet) {
    return AccessEnable(m_groups.compressor.nEnable, pValue, bGet, [](BOOL b) { Facade()->SetCompressorBypass(b); });
}
BOOL CTiveoData::AccessCompressorProfileIndex(int* pValue, BOOL bGet) {
    return AccessField(m_groups.compressor.nIndex, pValue, bGet);
}
BOOL CTiveoData::AccessCompressorThreshold(int* pValue, BOOL bGet) {
    return AccessValue(m_groups.compressor.values.nThreshold, pValue, bGet,
                       [](int v) { Facade()->SetCompressorThreshold(v); });
}
BOOL CTiveoData::AccessCompressorRatio(int* pValue, BOOL bGet) {
    return AccessValue(m_groups.compressor.values.nRatio, pValue, bGet, [](int v) { Facade()->SetCompressorRatio(v); });
}
BOOL CTiveoData::AccessCompressorAttack(int* pValue, BOOL bGet) {
    return AccessValue(m_groups.compressor.values.nAttack, pValue, bGet,
                       [](int v) { Facade()->SetCompressorAttack(v); });
}
BOOL CTiveoData::AccessCompressorRelease(int* pValue, BOOL bGet) {
    return AccessValue(m_groups.compressor.values.nRelease, pValue, bGet,
                       [](int v) { Facade()->SetCompressorRelease(v); });
}
BOOL CTiveoData::AccessCompressorSoftKnee(int* pValue, BOOL bGet) {
    return AccessValue(m_groups.compressor.values.nSoftKnee, pValue, bGet,
                       [](int v) { Facade()->SetCompressorSoftKnee(v); });
}
BOOL CTiveoData::AccessDynamicBoostEnable(BOOL* pValue, BOOL bGet) {
    return AccessEnable(m_groups.dynamicBoost.nEnable, pValue, bGet,
                        [](BOOL b) { Facade()->SetDynamicBoostBypass(b); });
}
BOOL CTiveoData::AccessDynamicBoostProfileIndex(int* pValue, BOOL bGet) {
    return AccessField(m_groups.dynamicBoost.nIndex, pValue, bGet);
}
BOOL CTiveoData::AccessDynamicBoostThreshold(int* pValue, BOOL bGet) {
    return AccessValue(m_groups.dynamicBoost.values.nThreshold, pValue, bGet,
                       [](int v) { Facade()->SetDynamicBoostThreshold(v); });
}
// The type of pValue must match the field because AccessValue deduces one T from both, which is
// why this accessor takes a float.
BOOL CTiveoData::AccessDynamicBoostRatio(float* pValue, BOOL bGet) {
    return AccessValue(m_groups.dynamicBoost.values.fRatio, pValue, bGet,
                       [](float v) { Facade()->SetDynamicBoostRatio(v); });
}
BOOL CTiveoData::AccessDynamicBoostAttack(int* pValue, BOOL bGet) {
    return AccessValue(m_groups.dynamicBoost.values.nAttack, pValue, bGet,
                       [](int v) { Facade()->SetDynamicBoostAttack(v); });
}
BOOL CTiveoData::AccessDynamicBoostRelease(int* pValue, BOOL bGet) {
    return AccessValue(m_groups.dynamicBoost.values.nRelease, pValue, bGet,
                       [](int v) { Facade()->SetDynamicBoostRelease(v); });
}
BOOL CTiveoData::AccessDynamicBoostSoftKnee(int* pValue, BOOL bGet) {
    return AccessValue(m_groups.dynamicBoost.values.nSoftKnee, pValue, bGet,
                       [](int v) { Facade()->SetDynamicBoostSoftKnee(v); });
}
BOOL CTiveoData::AccessEQEnable(BOOL* pValue, BOOL bGet) {
    return AccessEnable(m_groups.eq.nEnable, pValue, bGet, [](BOOL b) { Facade()->SetEQBypass(b); });
}
BOOL CTiveoData::AccessEQProfileIndex(int* pValue, BOOL bGet) {
    return AccessField(m_groups.eq.nIndex, pValue, bGet);
}
BOOL CTiveoData::AccessEQBand(float* pValue, UINT nBand, BOOL bGet) {
    // nBand is unsigned, so a caller's -1 arrives as 4294967295 and is refused by this one test.
    // It must come before fGain is indexed.
    if (nBand >= static_cast<UINT>(TIVEO_EQ_BANDS)) {
        return FALSE;
    }
    // The lambda captures nBand because AccessValue hands the sender only the value.
    return AccessValue(m_groups.eq.values.fGain[nBand], pValue, bGet,
                       [nBand](float v) { Facade()->SetEQ(v, static_cast<int>(nBand)); });
}
BOOL CTiveoData::AccessReverbEnable(BOOL* pValue, BOOL bGet) {
    return AccessEnable(m_groups.reverb.nEnable, pValue, bGet, [](BOOL b) { Facade()->SetReverbEnable(b); });
}
BOOL CTiveoData::AccessReverbProfileIndex(int* pValue, BOOL bGet) {
    return AccessField(m_groups.reverb.nIndex, pValue, bGet);
}
BOOL CTiveoData::AccessReverbReverb(int* pValue, BOOL bGet) {
    return AccessValue(m_groups.reverb.values.nReverb, pValue, bGet, [](int v) { Facade()->SetReverbReverb(v); });
}
BOOL CTiveoData::AccessReverbReverbDelay(float* pValue, BOOL bGet) {
    return AccessValue(m_groups.reverb.values.fReverbDelay, pValue, bGet,
                       [](float v) { Facade()->SetReverbReverbDelay(v); });
}
BOOL CTiveoData::AccessReverbReflections(int* pValue, BOOL bGet) {
    return AccessValue(m_groups.reverb.values.nReflections, pValue, bGet,
                       [](int v) { Facade()->SetReverbReflections(v); });
}
BOOL CTiveoData::AccessReverbReflectionsDelay(float* pValue, BOOL bGet) {
    return AccessValue(m_groups.reverb.values.fReflectionsDelay, pValue, bGet,
                       [](float v) { Facade()->SetReverbReflectionsDelay(v); });
}
BOOL CTiveoData::AccessReverbDecayTime(float* pValue, BOOL bGet) {
    return AccessValue(m_groups.reverb.values.fDecayTime, pValue, bGet,
                       [](float v) { Facade()->SetReverbDecayTime(v); });
}
BOOL CTiveoData::AccessReverbDecayRatio(float* pValue, BOOL bGet) {
    return AccessValue(m_groups.reverb.values.fDecayRatio, pValue, bGet,
                       [](float v) { Facade()->SetReverbDecayHFRatio(v); });
}
BOOL CTiveoData::AccessReverbHFReference(int* pValue, BOOL bGet) {
    return AccessValue(m_groups.reverb.values.nHFReference, pValue, bGet,
                       [](int v) { Facade()->SetReverbHFReference(v); });
}
BOOL CTiveoData::AccessReverbDiffusion(int* pValue, BOOL bGet) {
    return AccessValue(m_groups.reverb.values.nDiffusion, pValue, bGet, [](int v) { Facade()->SetReverbDiffusion(v); });
}
BOOL CTiveoData::AccessReverbDensity(int* pValue, BOOL bGet) {
    return AccessValue(m_groups.reverb.values.nDensity, pValue, bGet, [](int v) { Facade()->SetReverbDensity(v); });
}
BOOL CTiveoData::AccessReverbRoom(int* pValue, BOOL bGet) {
    return AccessValue(m_groups.reverb.values.nRoom, pValue, bGet, [](int v) { Facade()->SetReverbRoom(v); });
}
BOOL CTiveoData::AccessReverbRoomHF(int* pValue, BOOL bGet) {
    return AccessValue(m_groups.reverb.values.nRoomHF, pValue, bGet, [](int v) { Facade()->SetReverbRoomHF(v); });
}
BOOL CTiveoData::AccessReverbRoomRolloffFactor(float* pValue, BOOL bGet) {
    return AccessValue(m_groups.reverb.values.fRoomRolloffFactor, pValue, bGet,
                       [](float v) { Facade()->SetReverbRoomRolloffFactor(v); });
}
// The empty sender keeps this switch inside the preset; ApplyToDevice does not send the special
// group either.
BOOL CTiveoData::AccessSpecialEnable(BOOL* pValue, BOOL bGet) {
    return AccessEnable(m_groups.special.nEnable, pValue, bGet, [](BOOL) {});
}
BOOL CTiveoData::AccessSpecialIndex(int* pValue, BOOL bGet) {
    int& index = m_groups.special.nIndex;
    // The stored selector is repaired before either direction is served, so even a get can change
    // the preset: a stored 7 becomes 0 and 0 is returned.
    if (index < 0 || index > 3) {
        index = 0;
    }
    if (bGet) {
        *pValue = index;
        return TRUE;
    }
    // Out-of-range input falls back to 0 rather than to the nearest limit: 3 is kept, 4 and -1
    // both become 0. The caller's own variable is not corrected, so it must read back to see what
    // was stored.
    index = (*pValue < 0 || *pValue > 3) ? 0 : *pValue;
    return TRUE;
}
// The tremolo, clip, expander and special low-pass accessors from here on store what they are
// given, with no range check and no driver call.
BOOL CTiveoData::AccessTremoloSpeed(int* pValue, BOOL bGet) {
    return AccessField(m_groups.special.values.nTremoloSpeed, pValue, bGet);
}
BOOL CTiveoData::AccessTremoloTremble(int* pValue, BOOL bGet) {
    return AccessField(m_groups.special.values.nTremoloTremble, pValue, bGet);
}
BOOL CTiveoData::AccessAsymmetricClipGain(int* pValue, BOOL bGet) {
    return AccessField(m_groups.special.values.nAsymmetricClipGain, pValue, bGet);
}
BOOL CTiveoData::AccessAsymmetricClipDCOffset(int* pValue, BOOL bGet) {
    return AccessField(m_groups.special.values.nAsymmetricClipDCOffset, pValue, bGet);
}
BOOL CTiveoData::AccessExpanderThreshold(int* pValue, BOOL bGet) {
    return AccessField(m_groups.special.values.nExpanderThreshold, pValue, bGet);
}
BOOL CTiveoData::AccessExpanderRatio(int* pValue, BOOL bGet) {
    return AccessField(m_groups.special.values.nExpanderRatio, pValue, bGet);
}
BOOL CTiveoData::AccessExpanderAttack(int* pValue, BOOL bGet) {
    return AccessField(m_groups.special.values.nExpanderAttack, pValue, bGet);
}
BOOL CTiveoData::AccessExpanderRelease(int* pValue, BOOL bGet) {
    return AccessField(m_groups.special.values.nExpanderRelease, pValue, bGet);
}
BOOL CTiveoData::AccessExpanderSoftKnee(int* pValue, BOOL bGet) {
    return AccessField(m_groups.special.values.nExpanderSoftKnee, pValue, bGet);
}
BOOL CTiveoData::AccessSpecialLPCentreFrequency(int* pValue, BOOL bGet) {
    return AccessField(m_groups.special.values.nLPCentreFrequency, pValue, bGet);
}
BOOL CTiveoData::AccessSpecialLPQ(int* pValue, BOOL bGet) {
    return AccessField(m_groups.special.values.nLPQ, pValue, bGet);
}

// The null test must stay on the left: && stops there, so the field's address is not formed from a
// null block.
BOOL CTiveoData::AccessHPParams(TiveoFilterValues* pBlock, BOOL bGet) {
    return pBlock != nullptr && AccessHPCentreFrequency(&pBlock->nCentreFrequency, bGet);
}
BOOL CTiveoData::AccessLPParams(TiveoFilterValues* pBlock, BOOL bGet) {
    return pBlock != nullptr && AccessLPCentreFrequency(&pBlock->nCentreFrequency, bGet);
}
// Built on the single-value accessors, so a set sends and stores one value before moving to the
// next. The values are sent even while the stage is switched off, because AccessValue does not
// look at nEnable.
BOOL CTiveoData::AccessCompressorParams(TiveoCompressorValues* pBlock, BOOL bGet) {
    if (pBlock == nullptr) {
        return FALSE;
    }
    AccessCompressorThreshold(&pBlock->nThreshold, bGet);
    AccessCompressorRatio(&pBlock->nRatio, bGet);
    AccessCompressorAttack(&pBlock->nAttack, bGet);
    AccessCompressorRelease(&pBlock->nRelease, bGet);
    AccessCompressorSoftKnee(&pBlock->nSoftKnee, bGet);
    return TRUE;
}
BOOL CTiveoData::AccessDynamicBoostParams(TiveoDynamicBoostValues* pBlock, BOOL bGet) {
    if (pBlock == nullptr) {
        return FALSE;
    }
    AccessDynamicBoostThreshold(&pBlock->nThreshold, bGet);
    AccessDynamicBoostRatio(&pBlock->fRatio, bGet);
    AccessDynamicBoostAttack(&pBlock->nAttack, bGet);
    AccessDynamicBoostRelease(&pBlock->nRelease, bGet);
    AccessDynamicBoostSoftKnee(&pBlock->nSoftKnee, bGet);
    return TRUE;
}
BOOL CTiveoData::AccessEQBands(TiveoEQValues* pBlock, BOOL bGet) {
    if (pBlock == nullptr) {
        return FALSE;
    }
    // The loop has the same bound as AccessEQBand's own check, so its FALSE cannot occur here and
    // the result need not be tested.
    for (UINT band = 0; band < static_cast<UINT>(TIVEO_EQ_BANDS); ++band) {
        AccessEQBand(&pBlock->fGain[band], band, bGet);
    }
    return TRUE;
}
// A set makes twelve driver calls, one for each value; neither the reverb switch nor its profile
// index is touched.
BOOL CTiveoData::AccessReverbParams(TiveoReverbValues* pBlock, BOOL bGet) {
    if (pBlock == nullptr) {
        return FALSE;
    }
    AccessReverbReverb(&pBlock->nReverb, bGet);
    AccessReverbReverbDelay(&pBlock->fReverbDelay, bGet);
    AccessReverbReflections(&pBlock->nReflections, bGet);
    AccessReverbReflectionsDelay(&pBlock->fReflectionsDelay, bGet);
    AccessReverbDecayTime(&pBlock->fDecayTime, bGet);
    AccessReverbDecayRatio(&pBlock->fDecayRatio, bGet);
    AccessReverbHFReference(&pBlock->nHFReference, bGet);
    AccessReverbDiffusion(&pBlock->nDiffusion, bGet);
    AccessReverbDensity(&pBlock->nDensity, bGet);
    AccessReverbRoom(&pBlock->nRoom, bGet);
    AccessReverbRoomHF(&pBlock->nRoomHF, bGet);
    AccessReverbRoomRolloffFactor(&pBlock->fRoomRolloffFactor, bGet);
    return TRUE;
}

// Not const because it trims the stored name itself. m_strName is public and CopyFrom assigns it
// directly, so it may hold outer blanks that SetName would have removed.
CString CTiveoData::GetName() {
    m_strName.Trim();
    return m_strName;
}

void CTiveoData::SetName(const CString& name) {
    m_strName = name;
    m_strName.Trim();
}

void CTiveoData::ClearStageTouched() {
    // The loop variable has to be a reference; by value it would clear copies and leave the marks
    // set.
    for (BOOL& touched : m_bStageTouched) {
        touched = FALSE;
    }
}

// Copies the path, name and groups only. The target keeps its own m_bMaster, m_bModified and stage
// marks, so a caller that wants those reset must do it separately.
BOOL CTiveoData::CopyFrom(const CTiveoData* pSource) {
    if (pSource == nullptr) {
        return FALSE;
    }
    // Set to TRUE whatever the source's own flag says.
    m_bLoaded = TRUE;
    m_strFilePath = pSource->m_strFilePath;
    m_strName = pSource->m_strName;
    m_groups = pSource->m_groups;
    return TRUE;
}

// Only the groups are compared, so two presets with different names or paths can be the same. NULL
// is never the same.
BOOL CTiveoData::IsSameAs(const CTiveoData* pOther) const {
    return pOther != nullptr && TiveoGroupsSame(m_groups, pOther->m_groups);
}

BOOL CTiveoData::ApplyToDevice() const {
    CDriverInstance2* f = Facade();
    const TiveoProfileLists& lists = CTiveoProfileStore::GetInstance()->m_lists;

    // Each stage's switch is sent whether on or off, so a stage left on by an earlier preset is
    // told its new state. Its values follow only when it is on.
    f->SetHPFBypass(m_groups.hp.nEnable);
    if (m_groups.hp.nEnable) {
        // A null result means the profile was not found and has been logged. The stage's switch
        // has already been sent by then, and the driver gets no new values for it.
        if (const TiveoFilterValues* v = StageValues(m_groups.hp, lists.hp, TIVEO_EFFECT_HP)) {
            SendFilter(*v, &CDriverInstance2::SetHPFFrequency);
        }
    }
    f->SetLPFBypass(m_groups.lp.nEnable);
    if (m_groups.lp.nEnable) {
        if (const TiveoFilterValues* v = StageValues(m_groups.lp, lists.lp, TIVEO_EFFECT_LP)) {
            SendFilter(*v, &CDriverInstance2::SetLPFFrequency);
        }
    }
    f->SetCompressorBypass(m_groups.compressor.nEnable);
    if (m_groups.compressor.nEnable) {
        if (const auto* v = StageValues(m_groups.compressor, lists.compressor, TIVEO_EFFECT_COMPRESSOR)) {
            SendCompressor(*v);
        }
    }
    f->SetDynamicBoostBypass(m_groups.dynamicBoost.nEnable);
    if (m_groups.dynamicBoost.nEnable) {
        if (const auto* v = StageValues(m_groups.dynamicBoost, lists.dynamicBoost, TIVEO_EFFECT_DYNAMIC_BOOST)) {
            SendDynamicBoost(*v);
        }
    }
    // The fixed Q and band frequencies go before the EQ switch, on or off.
    f->SetEQQFreq();
    f->SetEQBypass(m_groups.eq.nEnable);
    if (m_groups.eq.nEnable) {
        if (const auto* v = StageValues(m_groups.eq, lists.eq, TIVEO_EFFECT_EQ)) {
            SendEQ(*v);
        }
    }
    f->SetReverbEnable(m_groups.reverb.nEnable);
    if (m_groups.reverb.nEnable) {
        if (const auto* v = StageValues(m_groups.reverb, lists.reverb, TIVEO_EFFECT_REVERB)) {
            SendReverb(*v);
        }
    }
    return FALSE;
}

// Fills only the switches and values of the six stages. The profile indexes, special group, name
// and path stay as the target had them. If an index still names a factory profile, a later
// ApplyToDevice sends that profile and not the values read here, so the caller has to settle the
// indexes.
BOOL CTiveoData::ReadFromDevice(CTiveoData* pTarget) {
    if (pTarget == nullptr) {
        return FALSE;
    }
    CDriverInstance2* f = Facade();
    TiveoPresetGroups& g = pTarget->m_groups;
    // The getters write straight into the target's fields and their results are not checked; TRUE
    // at the end means only that a target was given.
    f->GetHPFBypass(&g.hp.nEnable);
    f->GetHPFFrequency(&g.hp.values.nCentreFrequency);
    f->GetLPFBypass(&g.lp.nEnable);
    f->GetLPFFrequency(&g.lp.values.nCentreFrequency);
    f->GetCompressorBypass(&g.compressor.nEnable);
    f->GetCompressorThreshold(&g.compressor.values.nThreshold);
    f->GetCompressorRatio(&g.compressor.values.nRatio);
    f->GetCompressorAttack(&g.compressor.values.nAttack);
    f->GetCompressorRelease(&g.compressor.values.nRelease);
    f->GetCompressorSoftKnee(&g.compressor.values.nSoftKnee);
    f->GetDynamicBoostBypass(&g.dynamicBoost.nEnable);
    f->GetDynamicBoostThreshold(&g.dynamicBoost.values.nThreshold);
    f->GetDynamicBoostRatio(&g.dynamicBoost.values.fRatio);
    f->GetDynamicBoostAttack(&g.dynamicBoost.values.nAttack);
    f->GetDynamicBoostRelease(&g.dynamicBoost.values.nRelease);
    f->GetDynamicBoostSoftKnee(&g.dynamicBoost.values.nSoftKnee);
    f->GetEQBypass(&g.eq.nEnable);
    // As with SetEQ, the band number is the second argument.
    for (int band = 0; band < TIVEO_EQ_BANDS; ++band) {
        f->GetEQ(&g.eq.values.fGain[band], band);
    }
    f->GetReverbEnable(&g.reverb.nEnable);
    f->GetReverbReverb(&g.reverb.values.nReverb);
    f->GetReverbReverbDelay(&g.reverb.values.fReverbDelay);
    f->GetReverbReflections(&g.reverb.values.nReflections);
    f->GetReverbReflectionsDelay(&g.reverb.values.fReflectionsDelay);
    f->GetReverbDecayTime(&g.reverb.values.fDecayTime);
    f->GetReverbDecayHFRatio(&g.reverb.values.fDecayRatio);
    f->GetReverbHFReference(&g.reverb.values.nHFReference);
    f->GetReverbDiffusion(&g.reverb.values.nDiffusion);
    f->GetReverbDensity(&g.reverb.values.nDensity);
    f->GetReverbRoom(&g.reverb.values.nRoom);
    f->GetReverbRoomHF(&g.reverb.values.nRoomHF);
    f->GetReverbRoomRolloffFactor(&g.reverb.values.fRoomRolloffFactor);
    return TRUE;
}
